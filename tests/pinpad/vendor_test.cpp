// The vendor requests, feature discovery and PIN properties, as an application sees them.
#include <gtest/gtest.h>
#include "common/link_state.hpp"

#include <string>
#include <tuple>

#include "pinpad/pinpad_fixture.hpp"

namespace pinpadtest {
namespace {

using sim::ReaderFault;
using sim::proto::Packet;

// The reader's answer to the next `code` command: a reply header with `status` and the data in
// chunks of 6.
ReaderFault Answer(uint8_t code, uint8_t status, const Bytes& data) {
    ReaderFault fault;
    fault.kind = ReaderFault::Kind::Script;
    fault.code = code;
    Packet header{};
    header[0] = PKT_REPLY;
    header[1] = 3;
    header[2] = status;
    header[3] = uint8_t(data.size());
    header[4] = uint8_t(data.size() >> 8);
    fault.packets.push_back(header);
    for (size_t at = 0; at < data.size(); at += CHUNK_DATA_MAX) {
        Packet chunk{};
        const size_t n = std::min<size_t>(CHUNK_DATA_MAX, data.size() - at);
        chunk[1] = uint8_t(n);
        std::copy_n(data.begin() + long(at), n, chunk.begin() + 2);
        fault.packets.push_back(chunk);
    }
    return fault;
}

ReaderFault Silence(uint8_t code) {
    ReaderFault fault;
    fault.kind = ReaderFault::Kind::Silence;
    fault.code = code;
    return fault;
}

using VendorRequests = PinpadTest;

TEST_F(VendorRequests, FeatureListIsTheSixEntriesInOrder) {
    const Bytes expected = {
        0x01, 0x04, 0x00, 0x31, 0x36, 0xB0,  // verify PIN start
        0x02, 0x04, 0x00, 0x31, 0x36, 0xB4,  // verify PIN finish
        0x05, 0x04, 0x00, 0x31, 0x36, 0xC0,  // get key pressed
        0x06, 0x04, 0x00, 0x31, 0x36, 0xC4,  // verify PIN direct
        0x0A, 0x04, 0x00, 0x31, 0x36, 0xD0,  // PIN properties
        0x0B, 0x04, 0x00, 0x31, 0x36, 0xCC,  // abort
    };
    const sim::IoResult r = Control(IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 64);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 36u);
    EXPECT_EQ(Hex(r.output), Hex(expected));
    EXPECT_EQ(Commands(), Bytes{CMD_GET_PIN_INFO});
}

TEST_F(VendorRequests, RepliesThatDoNotFitAreRefusedWithNothingReturned) {
    struct Case {
        const char* name;
        ULONG code;
        ULONG outputLength;
        bool readerAsked;  // the length is known only from the reader's reply
    };
    const Case cases[] = {
        {.name = "feature list",
         .code = IOCTL_SMARTCARD_GET_FEATURE_REQUEST,
         .outputLength = 35,
         .readerAsked = false},
        {.name = "PIN properties",
         .code = IOCTL_FEATURE_IFD_PIN_PROPERTIES,
         .outputLength = 3,
         .readerAsked = false},
        // "RKR 2.10" and "01.10\0": 14 bytes.
        {.name = "version",
         .code = IOCTL_VENDOR_GET_VERSION,
         .outputLength = 13,
         .readerAsked = true},
    };
    for (const Case& c : cases) {
        ClearTraffic();
        const sim::IoResult r = Control(c.code, {}, c.outputLength);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL) << c.name;
        EXPECT_EQ(r.information, 0u) << c.name;
        EXPECT_EQ(Commands().size(), c.readerAsked ? 1u : 0u) << c.name;
    }
    const sim::IoResult fits = Control(IOCTL_VENDOR_GET_VERSION, {}, 14);
    EXPECT_EQ(fits.status, STATUS_SUCCESS);
    EXPECT_EQ(fits.information, 14u);
}

TEST_F(VendorRequests, VersionIsTheReadersReplyFollowedByTheDriverVersion) {
    // Without a card: the version command does not need one.
    firmware().Arm(Answer(CMD_GET_VERSION, REPLY_STATUS_SUCCESS,
                          {'R', 'K', 'R', ' ', '3', '.', '0', '4', 'b'}));
    const sim::IoResult r = Control(IOCTL_VENDOR_GET_VERSION, {}, 64);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 15u);
    EXPECT_EQ(Hex(r.output), "52 4B 52 20 33 2E 30 34 62 30 31 2E 31 30 00");
    EXPECT_TRUE(linkstate::Now(sc()).RequireCard);
}

// Each row of both status tables, as the version request meets them in the reader's reply.
TEST_F(VendorRequests, VersionFailsWithTheMappedReplyStatus) {
    struct Case {
        uint8_t status;
        Bytes data;
        ULONG result;
    };
    std::vector<Case> cases = {
        {.status = REPLY_STATUS_TIMEOUT, .data = {}, .result = 0xA010000A},
        {.status = REPLY_STATUS_CANCELLED, .data = {}, .result = 0xA010006E},
        {.status = REPLY_STATUS_ERROR, .data = {}, .result = 0xE0100000},
        {.status = 0, .data = {}, .result = 0xE0100000},
        {.status = 3, .data = {0x00}, .result = 0xE0100000},
        {.status = 4, .data = {}, .result = 0xE0100000},
        {.status = 9, .data = {0x24}, .result = 0xE0100000},
        {.status = 255, .data = {}, .result = 0xE0100000},
    };
    struct Range {
        uint8_t first;
        uint8_t last;
        ULONG result;
    };
    const Range details[] = {
        {0x00, 0x00, 0xA0100014}, {0x01, 0x09, 0xA010001C}, {0x0A, 0x0F, 0xA0100014},
        {0x10, 0x18, 0xA010001C}, {0x19, 0x19, 0xE0100003}, {0x1A, 0x1F, 0xA0100014},
        {0x20, 0x20, 0xA010001C}, {0x21, 0x21, 0xE0100003}, {0x22, 0x23, 0xA010001C},
        {0x24, 0x24, 0xE0100002}, {0x25, 0x25, 0xE0100003}, {0x26, 0x27, 0xA010001C},
        {0x28, 0x28, 0xE0100003}, {0x29, 0x29, 0xA010001C}, {0x2A, 0x2F, 0xA0100014},
        {0x30, 0x34, 0xA0100013}, {0x35, 0x3F, 0xA0100014}, {0x40, 0x48, 0xA0100013},
        {0x49, 0x71, 0xA0100014}, {0x72, 0x72, 0xA0100013}, {0x73, 0x7F, 0xA0100014},
        {0x80, 0x81, 0xE0100001}, {0x82, 0x82, 0xA010006C}, {0x83, 0x83, 0xA0100001},
        {0x84, 0x84, 0xE0100001}, {0x85, 0x85, 0xA0100001}, {0x86, 0x89, 0xE0100001},
        {0x8A, 0xFF, 0xA0100014},
    };
    for (const Range& range : details) {
        cases.push_back({.status = REPLY_STATUS_ERROR,
                         .data = {range.first, 0x6B, 0x80},
                         .result = range.result});
        if (range.last != range.first) {
            cases.push_back(
                {.status = REPLY_STATUS_ERROR, .data = {range.last}, .result = range.result});
        }
    }
    for (const Case& c : cases) {
        const std::string name = "status " + std::to_string(c.status) + " data " + Hex(c.data);
        firmware().Arm(Answer(CMD_GET_VERSION, c.status, c.data));
        const sim::IoResult r = Control(IOCTL_VENDOR_GET_VERSION, {}, 64);
        EXPECT_EQ(ULONG(r.status), c.result) << name;
        EXPECT_EQ(r.information, 0u) << name;
    }
}

TEST_F(VendorRequests, PinPropertiesComeFromTheReadersPinInfo) {
    struct Case {
        const char* name;
        Bytes pinInfo;
        Bytes expected;
    };
    const Case cases[] = {
        {.name = "full", .pinInfo = {0x01, 0x12, 0x34, 0x1E}, .expected = {0x12, 0x34, 0x07, 0x1E}},
        {.name = "validation fixed",
         .pinInfo = {0x01, 0x00, 0x00, 0x00, 0x55},
         .expected = {0x00, 0x00, 0x07, 0x00}},
        // Bytes the reader did not send are given as 0.
        {.name = "short", .pinInfo = {0x01, 0x12}, .expected = {0x12, 0x00, 0x07, 0x00}},
        {.name = "empty", .pinInfo = {}, .expected = {0x00, 0x00, 0x07, 0x00}},
    };
    for (const Case& c : cases) {
        firmware().Arm(Answer(CMD_GET_PIN_INFO, REPLY_STATUS_SUCCESS, c.pinInfo));
        const sim::IoResult r = Control(IOCTL_FEATURE_IFD_PIN_PROPERTIES, {}, 8);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(r.information, 4u) << c.name;
        EXPECT_EQ(Hex(r.output), Hex(c.expected)) << c.name;
    }
}

TEST_F(VendorRequests, PassThroughCommandsReachTheReaderWithoutACard) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const sim::IoResult write = Control(IOCTL_VENDOR_WRITE, data, 16);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.information, 0u);
    EXPECT_EQ(firmware().VendorData(), data);

    const sim::IoResult read = Control(IOCTL_VENDOR_READ, {}, 16);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 0u);  // the reader's reply is collected and dropped

    const sim::IoResult signal = Control(IOCTL_VENDOR_SIGNAL, {}, 0);
    EXPECT_EQ(signal.status, STATUS_SUCCESS);
    EXPECT_EQ(firmware().VendorSignals(), 1u);

    EXPECT_EQ(Commands(), (Bytes{CMD_VENDOR_WRITE, CMD_VENDOR_READ, CMD_VENDOR_SIGNAL}));
    EXPECT_TRUE(linkstate::Now(sc()).RequireCard);
    // The whole input, 10 bytes, is the write's command data.
    EXPECT_EQ(firmware().Received().at(0).data, data);
}

// With a card in the reader the standing read is posted: the commands without a reply are
// acknowledged by the reader, and each request still gets its own reply.
TEST_F(VendorRequests, PassThroughCommandsWithTheStandingReadPosted) {
    InsertIsoCard();
    EXPECT_EQ(Control(IOCTL_VENDOR_SIGNAL).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_VENDOR_WRITE).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_VENDOR_WRITE, Bytes{7, 7, 7}).status, STATUS_SUCCESS);
    EXPECT_EQ(firmware().VendorSignals(), 1u);
    EXPECT_EQ(firmware().VendorData(), (Bytes{7, 7, 7}));
    const sim::IoResult version = Control(IOCTL_VENDOR_GET_VERSION, {}, 64);
    EXPECT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(version.output), "52 4B 52 20 32 2E 31 30 30 31 2E 31 30 00");
    const sim::IoResult features = Control(IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 36);
    EXPECT_EQ(features.status, STATUS_SUCCESS);
    EXPECT_EQ(features.information, 36u);
}

// Each on a link without a standing read, so the reply is read with its 5-second limit. (An
// exchange that gave up leaves the standing read posted to absorb the late answer; a later
// command's reply then comes through it, and a silent reader holds that command for the
// reply header's 50-second limit.)
TEST_F(VendorRequests, ReaderFailuresArePassedUpWithNothingReturned) {
    firmware().Arm(Silence(CMD_VENDOR_READ));
    const sim::IoResult read = Control(IOCTL_VENDOR_READ, {}, 16);
    EXPECT_EQ(read.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(read.information, 0u);
}

TEST_F(VendorRequests, SilentReaderFailsTheVersionWithNothingReturned) {
    firmware().Arm(Silence(CMD_GET_VERSION));
    const sim::IoResult version = Control(IOCTL_VENDOR_GET_VERSION, {}, 64);
    EXPECT_EQ(version.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(version.information, 0u);
}

// A reply longer than the 256-byte reply area is refused, not cut.
TEST_F(VendorRequests, VersionLongerThanTheReplyAreaFails) {
    firmware().Arm(Answer(CMD_GET_VERSION, REPLY_STATUS_SUCCESS, Bytes(300, 'v')));
    const sim::IoResult longer = Control(IOCTL_VENDOR_GET_VERSION, {}, 512);
    EXPECT_FALSE(NT_SUCCESS(longer.status));
    EXPECT_EQ(longer.information, 0u);
    // The next request gets its own reply.
    EXPECT_EQ(Control(IOCTL_VENDOR_GET_VERSION, {}, 64).information, 14u);
}

// A request buffer of 25603 bytes or more reaches no reader. Where success would claim that
// data was written or a PIN request served, the request fails instead.
TEST_F(VendorRequests, OversizedRequestsAreAnsweredWithoutTheReader) {
    struct Case {
        const char* name;
        ULONG code;
        NTSTATUS status;
    };
    const Case cases[] = {
        {.name = "version", .code = IOCTL_VENDOR_GET_VERSION, .status = STATUS_SUCCESS},
        {.name = "read", .code = IOCTL_VENDOR_READ, .status = STATUS_SUCCESS},
        {.name = "signal", .code = IOCTL_VENDOR_SIGNAL, .status = STATUS_SUCCESS},
        {.name = "features", .code = IOCTL_SMARTCARD_GET_FEATURE_REQUEST, .status = STATUS_SUCCESS},
        {.name = "properties", .code = IOCTL_FEATURE_IFD_PIN_PROPERTIES, .status = STATUS_SUCCESS},
        {.name = "write", .code = IOCTL_VENDOR_WRITE, .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "start",
         .code = IOCTL_FEATURE_VERIFY_PIN_START,
         .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "poll",
         .code = IOCTL_FEATURE_GET_KEY_PRESSED,
         .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "finish",
         .code = IOCTL_FEATURE_VERIFY_PIN_FINISH,
         .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "direct",
         .code = IOCTL_FEATURE_VERIFY_PIN_DIRECT,
         .status = STATUS_INVALID_BUFFER_SIZE},
        {.name = "abort", .code = IOCTL_FEATURE_ABORT, .status = STATUS_INVALID_BUFFER_SIZE},
    };
    const Bytes oversized(25603, 0x11);
    for (const Case& c : cases) {
        linkstate::Force(sc(), [&](auto& l) { l.DiscardNextReply = TRUE; });
        const sim::IoResult r = Control(c.code, oversized, 64);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.information, 0u) << c.name;
        EXPECT_TRUE(linkstate::Now(sc()).DiscardNextReply) << c.name;
        EXPECT_TRUE(Commands().empty()) << c.name;
    }
    EXPECT_TRUE(firmware().VendorData().empty());
    // One byte less is served.
    const sim::IoResult served = Control(IOCTL_VENDOR_GET_VERSION, Bytes(25602, 0x11), 64);
    EXPECT_EQ(served.status, STATUS_SUCCESS);
    EXPECT_EQ(served.information, 14u);
    EXPECT_FALSE(linkstate::Now(sc()).DiscardNextReply);
}

// The feature list and the PIN properties are fixed answers: they succeed whenever they were
// written, whatever became of their CMD_GET_PIN_INFO exchange, which still runs. The bytes of a
// reply that failed are not passed on (the properties then carry 0 where the reader's bytes
// would be), and the exchange's own handling of a card event still applies.
struct PinInfoFailure {
    const char* name;
    bool card;  // a powered card in the slot, the standing read posted
    ReaderFault fault;
    ULONG cardStateAfter;  // SCARD_UNKNOWN: not looked at
};

ReaderFault CutReply() {
    ReaderFault cut = Answer(CMD_GET_PIN_INFO, REPLY_STATUS_SUCCESS, {0x01, 0x12, 0x34, 0x1E});
    cut.packets.resize(1);  // the header announces 4 bytes; none follow
    return cut;
}

ReaderFault EventInReply(int present) {
    return ReaderFault{.kind = ReaderFault::Kind::CardEventInReply,
                       .code = CMD_GET_PIN_INFO,
                       .index = 0,
                       .value = present};
}

const PinInfoFailure kPinInfoFailures[] = {
    {.name = "SilentReader", .card = false, .fault = Silence(CMD_GET_PIN_INFO)},
    {.name = "SilentReaderWithTheStandingRead", .card = true, .fault = Silence(CMD_GET_PIN_INFO)},
    {.name = "ReplyCutShort", .card = true, .fault = CutReply()},
    {.name = "CardRemovedInPlaceOfTheReply",
     .card = true,
     .fault = EventInReply(0),
     .cardStateAfter = SCARD_ABSENT},
    {.name = "CardInsertedInPlaceOfTheReply", .card = true, .fault = EventInReply(1)},
    {.name = "CardRemovedOnceTheReaderTookTheCommand",
     .card = true,
     .fault =
         ReaderFault{
             .kind = ReaderFault::Kind::RemoveCardInCommand, .code = CMD_GET_PIN_INFO, .index = 1},
     .cardStateAfter = SCARD_ABSENT},
};

struct FixedAnswer {
    const char* name;
    ULONG code;
    Bytes written;  // when the reader's PIN info is not known
};
const FixedAnswer kFixedAnswers[] = {
    {.name = "FeatureList",
     .code = IOCTL_SMARTCARD_GET_FEATURE_REQUEST,
     .written = {0x01, 0x04, 0x00, 0x31, 0x36, 0xB0, 0x02, 0x04, 0x00, 0x31, 0x36, 0xB4,
                 0x05, 0x04, 0x00, 0x31, 0x36, 0xC0, 0x06, 0x04, 0x00, 0x31, 0x36, 0xC4,
                 0x0A, 0x04, 0x00, 0x31, 0x36, 0xD0, 0x0B, 0x04, 0x00, 0x31, 0x36, 0xCC}},
    {.name = "PinProperties",
     .code = IOCTL_FEATURE_IFD_PIN_PROPERTIES,
     .written = {0x00, 0x00, 0x07, 0x00}},
};

class FixedAnswers : public PinpadTest,
                     public ::testing::WithParamInterface<std::tuple<PinInfoFailure, FixedAnswer>> {
};

TEST_P(FixedAnswers, SucceedWhenThePinInfoExchangeFails) {
    const auto& [failure, answer] = GetParam();
    if (failure.card) InsertIsoCard();
    firmware().Arm(failure.fault);
    const sim::IoResult r = Control(answer.code, {}, 64);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, answer.written.size());
    EXPECT_EQ(Hex(r.output), Hex(answer.written));
    // The exchange still runs: its command is the first packet on the bus.
    const auto out = OutPackets();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0][0], PKT_COMMAND);
    EXPECT_EQ(out[0][2], CMD_GET_PIN_INFO);
    if (failure.cardStateAfter != SCARD_UNKNOWN) {
        EXPECT_EQ(GetCardState(sc()), failure.cardStateAfter);
    }
    // The next request is served as usual.
    const sim::IoResult next = Control(answer.code, {}, 64);
    EXPECT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.information, answer.written.size());
}

INSTANTIATE_TEST_SUITE_P(Table, FixedAnswers,
                         ::testing::Combine(::testing::ValuesIn(kPinInfoFailures),
                                            ::testing::ValuesIn(kFixedAnswers)),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param).name) + "_" +
                                    std::get<0>(info.param).name;
                         });

TEST_F(VendorRequests, FeatureListAndPinPropertiesWithoutACard) {
    for (const FixedAnswer& answer : kFixedAnswers) {
        ClearTraffic();
        const sim::IoResult r = Control(answer.code, {}, 64);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << answer.name;
        EXPECT_EQ(r.information, answer.written.size()) << answer.name;
        EXPECT_EQ(Hex(r.output), Hex(answer.written)) << answer.name;
        EXPECT_EQ(Commands(), Bytes{CMD_GET_PIN_INFO}) << answer.name;
    }
}

}  // namespace
}  // namespace pinpadtest
