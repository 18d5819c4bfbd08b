// Protocol selection: made in the driver, T=1 preferred, nothing changed by a request the card
// cannot serve.
#include <string>

#include "card/card_fixture.hpp"

namespace cardtest {
namespace {

const Bytes kHistory = {'P', 'R', 'O', 'T'};
constexpr ULONG kT0 = SCARD_PROTOCOL_T0;
constexpr ULONG kT1 = SCARD_PROTOCOL_T1;
constexpr ULONG kNone = 0;

struct SelectionCase {
    const char* name;
    sim::Protocols card;
    ULONG requested;
    NTSTATUS status;
    ULONG selected;  // Protocol.Selected afterwards, and the reply on success
    ULONG state;     // card state afterwards
};

const SelectionCase kSelections[] = {
    {.name = "BothOfferedBothAllowedSelectsT1",
     .card = sim::Protocols::Both,
     .requested = kT0 | kT1,
     .status = STATUS_SUCCESS,
     .selected = kT1,
     .state = SCARD_SPECIFIC},
    {.name = "BothOfferedT0AllowedSelectsT0",
     .card = sim::Protocols::Both,
     .requested = kT0,
     .status = STATUS_SUCCESS,
     .selected = kT0,
     .state = SCARD_SPECIFIC},
    {.name = "T0OfferedBothAllowedSelectsT0",
     .card = sim::Protocols::T0,
     .requested = kT0 | kT1,
     .status = STATUS_SUCCESS,
     .selected = kT0,
     .state = SCARD_SPECIFIC},
    {.name = "T1OnlyCardAskedForT0IsRefused",
     .card = sim::Protocols::T1,
     .requested = kT0,
     .status = STATUS_INVALID_DEVICE_REQUEST,
     .selected = kNone,
     .state = SCARD_NEGOTIABLE},
    {.name = "RawAloneIsRefused",
     .card = sim::Protocols::Both,
     .requested = SCARD_PROTOCOL_RAW,
     .status = STATUS_INVALID_DEVICE_REQUEST,
     .selected = kNone,
     .state = SCARD_NEGOTIABLE},
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.name;
}

class Selection : public CardTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, ReplyAndRecords) {
    const SelectionCase& c = GetParam();
    Insert(std::make_shared<sim::EchoCard>(sim::BuildAtr(c.card, kHistory)));
    ASSERT_EQ(Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    machine().ClearTrace();

    const sim::IoResult r = SelectProtocol(c.requested);
    EXPECT_EQ(r.status, c.status);
    if (NT_SUCCESS(c.status)) {
        EXPECT_EQ(r.information, 4u);
        EXPECT_EQ(ToUlong(r.output), c.selected);
    } else {
        EXPECT_EQ(r.information, 0u);
    }
    EXPECT_EQ(Selected(), c.selected);
    EXPECT_EQ(CardState(), c.state);
    EXPECT_EQ(StateSeen(), c.state);
    EXPECT_TRUE(OutPackets().empty()) << "the selection is made in the driver";
}

INSTANTIATE_TEST_SUITE_P(Table, Selection, ::testing::ValuesIn(kSelections),
                         [](const auto& info) { return std::string(info.param.name); });

class ProtocolTest : public CardTest {};

// A requested protocol already in force is confirmed in the reply, without a new selection.
TEST_F(ProtocolTest, ProtocolAlreadyInForceIsConfirmed) {
    Insert(std::make_shared<sim::IsoCard>());
    ResetAndSelect(kT0);
    ASSERT_EQ(Selected(), kT0);
    const sim::IoResult r = SelectProtocol(kT0 | kT1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(ToUlong(r.output), kT0);
    EXPECT_EQ(Selected(), kT0) << "T=0 stays in force although T=1 would be preferred";
}

// A refused request leaves the card as it was: still usable in the protocol in force.
TEST_F(ProtocolTest, RefusedRequestLeavesTheProtocolInForce) {
    Insert(std::make_shared<sim::EchoCard>(sim::BuildAtr(sim::Protocols::T1, kHistory)));
    ResetAndSelect(kT1);
    ASSERT_EQ(SelectProtocol(kT0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Selected(), kT1);
    EXPECT_EQ(CardState(), ULONG{SCARD_SPECIFIC});
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x01}).status, STATUS_SUCCESS);
}

TEST_F(ProtocolTest, ReplyBufferShorterThanFourBytesIsRefused) {
    Insert(std::make_shared<sim::IsoCard>());
    ASSERT_EQ(Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    const sim::IoResult r = SelectProtocol(kT1, 3);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(CardState(), ULONG{SCARD_NEGOTIABLE});
}

// The library admits no request without room for the reply; called on its own, the reader
// function refuses it too, and writes nothing.
TEST_F(ProtocolTest, ReaderFunctionNeverWritesPastAShortReplyBuffer) {
    UCHAR reply[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    ULONG information = 0xEEEE;
    PSMARTCARD_EXTENSION ext = sc();
    ext->CardCapabilities.Protocol.Supported = kT1;
    ext->MinorIoControlCode = kT1;
    ext->IoRequest.ReplyBuffer = reply;
    ext->IoRequest.ReplyBufferLength = 3;
    ext->IoRequest.Information = &information;
    EXPECT_EQ(SetProtocol(ext), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reply[3], 0xCC);
    EXPECT_EQ(information, 0xEEEEu);
    EXPECT_EQ(Selected(), kNone);
    ext->IoRequest = {};
}

}  // namespace
}  // namespace cardtest
