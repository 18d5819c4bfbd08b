// APDU transmit: the case table, the header and body on the bus, the three reply-status paths
// and the bounds of both areas.
#include <optional>
#include <string>

#include "card/card_fixture.hpp"

namespace cardtest {
namespace {

using sim::ReaderFault;

constexpr UCHAR kCaseUnknown = 0;

Bytes Concat(Bytes first, const Bytes& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// An APDU header and P3, then `n` data bytes 0, 1, 2, ...
Bytes WithData(Bytes head, size_t n) {
    for (size_t i = 0; i < n; ++i) head.push_back(static_cast<uint8_t>(i));
    return head;
}

Bytes Response(const sim::IoResult& r) {
    return r.output.size() < 8 ? Bytes{} : Bytes(r.output.begin() + 8, r.output.end());
}

std::vector<Packet> SuccessReply(const Bytes& data) {
    std::vector<Packet> reply = {
        MakePacket({PKT_REPLY, 3, REPLY_STATUS_SUCCESS, static_cast<uint8_t>(data.size() & 0xFF),
                    static_cast<uint8_t>(data.size() >> 8)})};
    for (const Packet& chunk : Chunks(data, {})) reply.push_back(chunk);
    return reply;
}

class TransmitTest : public CardTest {
 protected:
    void SetUp() override {
        CardTest::SetUp();
        Insert(std::make_shared<sim::EchoCard>());
        ResetAndSelect(SCARD_PROTOCOL_T1);
    }
};

struct ApduCase {
    const char* name;
    Bytes apdu;
    UCHAR apduCase;  // header byte 5
    Bytes body;      // sent in data chunks after the header
};

const ApduCase kApduCases[] = {
    {.name = "HeaderOnlyIsCase1",
     .apdu = {0x00, 0xA4, 0x00, 0x00},
     .apduCase = 1,
     .body = {0x00, 0xA4, 0x00, 0x00, 0x00}},
    {.name = "LeIsCase2",
     .apdu = {0x00, 0xB0, 0x00, 0x00, 0x10},
     .apduCase = 2,
     .body = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x10}},
    {.name = "LeOfZeroIsCase2",
     .apdu = {0x00, 0xB0, 0x00, 0x00, 0x00},
     .apduCase = 2,
     .body = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00}},
    {.name = "LcAndDataIsCase3",
     .apdu = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00},
     .apduCase = 3,
     .body = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xFF, 0x3F, 0x00}},
    {.name = "LcDataAndLeIsCase4",
     .apdu = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x10},
     .apduCase = 4,
     .body = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x10, 0x3F, 0x00, 0x10}},
    {.name = "OneDataByteAndLeIsCase4NotCase3",
     .apdu = {0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x00},
     .apduCase = 4,
     .body = {0x00, 0xA4, 0x04, 0x00, 0x01, 0x00, 0x3F, 0x00}},
    {.name = "SixBytesWithP3ZeroIsCase4WithoutData",
     .apdu = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x10},
     .apduCase = 4,
     .body = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x10, 0x10}},
    {.name = "AppendRecordWithMismatchedLengthIsCase3",
     .apdu = {0x00, 0xE2, 0x00, 0x00, 0x05, 0x01, 0x02},
     .apduCase = 3,
     .body = {0x00, 0xE2, 0x00, 0x00, 0x05, 0xFF, 0x01, 0x02}},
    {.name = "EnvelopeWithMismatchedLengthIsCase3",
     .apdu = {0x00, 0xEA, 0x00, 0x00, 0x09, 0x01, 0x02, 0x03},
     .apduCase = 3,
     .body = {0x00, 0xEA, 0x00, 0x00, 0x09, 0xFF, 0x01, 0x02, 0x03}},
    {.name = "AppendRecordMatchingCase4LengthsIsCase4",
     .apdu = {0x00, 0xE2, 0x00, 0x00, 0x01, 0x01, 0x02},
     .apduCase = 4,
     .body = {0x00, 0xE2, 0x00, 0x00, 0x01, 0x02, 0x01, 0x02}},
    {.name = "ProprietaryClassWithMismatchedLengthIsUnknown",
     .apdu = {0x80, 0xE2, 0x00, 0x00, 0x05, 0x01, 0x02},
     .apduCase = kCaseUnknown,
     .body = {0x80, 0xE2, 0x00, 0x00, 0x05, 0x00, 0x01, 0x02}},
    {.name = "LongestShortCase3",
     .apdu = WithData({0x00, 0xD6, 0x00, 0x00, 0xFF}, 255),
     .apduCase = 3,
     .body = WithData({0x00, 0xD6, 0x00, 0x00, 0xFF, 0xFF}, 255)},
    {.name = "LongestRequestTheLibraryAdmits",
     .apdu = WithData({0x00, 0xD6, 0x00, 0x00, 0xFF}, 275),
     .apduCase = kCaseUnknown,
     .body = WithData({0x00, 0xD6, 0x00, 0x00, 0xFF, 0x00}, 275)},
};

void PrintTo(const ApduCase& c, std::ostream* os) {
    *os << c.name;
}

class ApduCases : public TransmitTest, public ::testing::WithParamInterface<ApduCase> {};

TEST_P(ApduCases, HeaderAndChunksOnTheBus) {
    const ApduCase& c = GetParam();
    ASSERT_EQ(c.body.size(), c.apdu.size() + 1);
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::Script,
                               .code = CMD_TRANSMIT_APDU,
                               .packets = SuccessReply({0x90, 0x00})});
    const sim::IoResult r = Transmit(c.apdu);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Response(r), (Bytes{0x90, 0x00}));

    const UCHAR length = static_cast<UCHAR>(c.body.size() & 0xFF);
    const UCHAR lengthHigh = static_cast<UCHAR>(c.body.size() >> 8);
    std::vector<Packet> expected = {
        MakePacket({PKT_COMMAND, CMD_HEADER_BYTES_TRANSMIT, CMD_TRANSMIT_APDU, length, lengthHigh,
                    c.apduCase, 0, 0})};
    for (const Packet& chunk : Chunks(c.body, {})) expected.push_back(chunk);
    EXPECT_EQ(OutPackets(), expected);

    const std::vector<sim::ReceivedRequest> received = firmware().Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].apduCase, c.apduCase);
    EXPECT_EQ(received[0].data, c.body);
}

INSTANTIATE_TEST_SUITE_P(Table, ApduCases, ::testing::ValuesIn(kApduCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The example of the reader's documentation, byte for byte: the second chunk's last four bytes
// carry no meaning and are zero.
TEST_F(TransmitTest, SelectByNameGoesOutAsHeaderAndTwoChunks) {
    const sim::IoResult r = Transmit({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00});
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(OutPackets(), (std::vector<Packet>{
                                MakePacket({0x01, 0x04, 0x21, 0x08, 0x00, 0x03, 0x00, 0x00}),
                                MakePacket({0x00, 0x06, 0x00, 0xA4, 0x04, 0x00, 0x02, 0xFF}),
                                MakePacket({0x00, 0x02, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00}),
                            }));
    // The echo card answers with the command it understood and 90 00, behind the header.
    EXPECT_EQ(r.output.size(), r.information);
    EXPECT_EQ(Bytes(r.output.begin(), r.output.begin() + 8),
              Concat(Ulong(SCARD_PROTOCOL_T1), Ulong(8)));
    EXPECT_EQ(Response(r), (Bytes{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x90, 0x00}));
}

TEST_F(TransmitTest, ApduShorterThanItsHeaderIsAnsweredWrongLengthLocally) {
    for (const Bytes& apdu : {Bytes{}, Bytes{0x00, 0xA4, 0x00}}) {
        SCOPED_TRACE(apdu.size());
        const sim::IoResult r = Transmit(apdu);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 10u);
        EXPECT_EQ(Response(r), (Bytes{0x67, 0x00}));
    }
    EXPECT_TRUE(OutPackets().empty());
}

// The local answer is a success only when it reached the caller: a reply buffer with room for
// the header but not for the status word gets the library's refusal, never an empty success.
TEST_F(TransmitTest, LocalWrongLengthAnswerThatDoesNotFitIsNoSuccess) {
    for (ULONG outputLength : {8u, 9u}) {
        SCOPED_TRACE(outputLength);
        const sim::IoResult r = Transmit({0x00, 0xA4, 0x00}, outputLength);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(r.information, 0u);
    }
    EXPECT_TRUE(OutPackets().empty());
    const sim::IoResult fits = Transmit({0x00, 0xA4, 0x00}, 10);
    EXPECT_EQ(fits.status, STATUS_SUCCESS);
    EXPECT_EQ(Response(fits), (Bytes{0x67, 0x00}));
}

TEST_F(TransmitTest, RequestsOutsideTheBuffersAreRefusedBeforeAnythingIsSent) {
    // Shorter than its 8-byte header.
    const sim::IoResult tooShort =
        file().Control(IOCTL_SMARTCARD_TRANSMIT, Bytes{0x02, 0, 0, 0, 0x08, 0, 0}, 288);
    EXPECT_EQ(tooShort.status, STATUS_INVALID_PARAMETER);
    // One byte past the library's 288-byte request buffer.
    const sim::IoResult tooLong = Transmit(WithData({0x00, 0xD6, 0x00, 0x00, 0xFF}, 276));
    EXPECT_FALSE(NT_SUCCESS(tooLong.status));
    EXPECT_EQ(tooLong.information, 0u);
    EXPECT_TRUE(OutPackets().empty());
}

// ----- reply statuses ------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    std::vector<Packet> reply;  // the reader's answer to the command
    NTSTATUS status;
    Bytes response = {};  // behind the 8-byte header, on success
};

const ReplyCase kReplyCases[] = {
    {.name = "StatusWordOfAnErrorReply",
     .reply = {MakePacket({PKT_REPLY, 3, REPLY_STATUS_ERROR, 3, 0}),
               MakePacket({PKT_DATA, 3, 0x00, 0x6A, 0x82})},
     .status = STATUS_SUCCESS,
     .response = {0x6A, 0x82}},
    {.name = "SuccessWithoutData",
     .reply = {MakePacket({PKT_REPLY, 1, REPLY_STATUS_SUCCESS})},
     .status = STATUS_SUCCESS},
    {.name = "Mute42IsAProtocolError",
     .reply = {MakePacket({PKT_REPLY, 3, REPLY_STATUS_MUTE, 1, 0}),
               MakePacket({PKT_DATA, 1, 0x42})},
     .status = STATUS_DEVICE_PROTOCOL_ERROR},
    {.name = "Mute43IsAProtocolError",
     .reply = {MakePacket({PKT_REPLY, 3, REPLY_STATUS_MUTE, 1, 0}),
               MakePacket({PKT_DATA, 1, 0x43})},
     .status = STATUS_DEVICE_PROTOCOL_ERROR},
    {.name = "Mute80IsAProtocolError",
     .reply = {MakePacket({PKT_REPLY, 3, REPLY_STATUS_MUTE, 1, 0}),
               MakePacket({PKT_DATA, 1, 0x80})},
     .status = STATUS_DEVICE_PROTOCOL_ERROR},
    {.name = "Mute72IsATimeout",
     .reply = {MakePacket({PKT_REPLY, 3, REPLY_STATUS_MUTE, 1, 0}),
               MakePacket({PKT_DATA, 1, 0x72})},
     .status = STATUS_IO_TIMEOUT},
    {.name = "MuteWithAnotherCodeIsAnInvalidRequest",
     .reply = {MakePacket({PKT_REPLY, 3, REPLY_STATUS_MUTE, 1, 0}),
               MakePacket({PKT_DATA, 1, 0x10})},
     .status = STATUS_INVALID_DEVICE_REQUEST},
    {.name = "MuteWithoutDataIsAnInvalidRequest",
     .reply = {MakePacket({PKT_REPLY, 1, REPLY_STATUS_MUTE})},
     .status = STATUS_INVALID_DEVICE_REQUEST},
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyStatuses : public TransmitTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyStatuses, ReachTheApplication) {
    const ReplyCase& c = GetParam();
    firmware().Arm(ReaderFault{
        .kind = ReaderFault::Kind::Script, .code = CMD_TRANSMIT_APDU, .packets = c.reply});
    const sim::IoResult r = Transmit({0x00, 0xB0, 0x00, 0x00, 0x02});
    EXPECT_EQ(r.status, c.status);
    if (NT_SUCCESS(c.status)) {
        EXPECT_EQ(r.information, 8 + c.response.size());
        EXPECT_EQ(Response(r), c.response);
    } else {
        EXPECT_EQ(r.information, 0u);
    }
    // Nothing of this reply is left for the next command.
    const sim::IoResult next = Transmit({0x00, 0xB0, 0x00, 0x00, 0x01});
    ASSERT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(Response(next), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x01, 0x90, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyStatuses, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- reply sizes ---------------------------------------------------------------------------

// The largest short response, 256 data bytes and SW1 SW2, is returned whole; a reply one byte
// longer is no response to a short APDU and is refused, never cut, and the next command still
// gets its own reply.
struct ReplySize {
    const char* name;
    size_t bytes;
    NTSTATUS status;
};
const ReplySize kReplySizes[] = {
    {.name = "LargestShortResponse", .bytes = 258, .status = STATUS_SUCCESS},
    {.name = "OneByteLonger", .bytes = 259, .status = STATUS_INVALID_DEVICE_REQUEST},
    {.name = "LongestTheReaderCanAnnounce",
     .bytes = 65535,
     .status = STATUS_INVALID_DEVICE_REQUEST},
};

void PrintTo(const ReplySize& c, std::ostream* os) {
    *os << c.name;
}

class ReplySizes : public TransmitTest, public ::testing::WithParamInterface<ReplySize> {};

TEST_P(ReplySizes, AreReturnedWholeOrRefused) {
    const ReplySize& c = GetParam();
    const Bytes data = WithData({}, c.bytes);
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::Script,
                               .code = CMD_TRANSMIT_APDU,
                               .packets = SuccessReply(data)});
    const sim::IoResult r = Transmit({0x00, 0xB0, 0x00, 0x00, 0x00});
    ASSERT_EQ(r.status, c.status);
    if (NT_SUCCESS(c.status)) {
        EXPECT_EQ(r.information, 8u + c.bytes);
        EXPECT_EQ(Response(r), data);
    } else {
        EXPECT_EQ(r.information, 0u);
    }
    const sim::IoResult next = Transmit({0x00, 0xB0, 0x00, 0x00, 0x01});
    ASSERT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(Response(next), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x01, 0x90, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Table, ReplySizes, ::testing::ValuesIn(kReplySizes),
                         [](const auto& info) { return std::string(info.param.name); });

// READ BINARY with Le 00 of a 300-byte file, as a client reading in 256-byte blocks does: the
// first block comes back whole, 256 bytes and 90 00, and the rest of the file after it.
class IsoCardTransmit : public CardTest {};

TEST_F(IsoCardTransmit, ReadBinaryWithLeZeroIsAnsweredInFull) {
    Insert(std::make_shared<sim::IsoCard>());
    ResetAndSelect(SCARD_PROTOCOL_T1);
    ASSERT_EQ(Response(Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x00})), (Bytes{0x90, 0x00}));
    ASSERT_EQ(Response(Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x01})), (Bytes{0x90, 0x00}));

    const sim::IoResult r = Transmit({0x00, 0xB0, 0x00, 0x00, 0x00});
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    Bytes block = WithData({}, 256);
    block.insert(block.end(), {0x90, 0x00});
    EXPECT_EQ(r.information, 8u + 258);
    EXPECT_EQ(Response(r), block);

    // The rest of the file, bytes 256 to 299, and a status word.
    const sim::IoResult rest = Transmit({0x00, 0xB0, 0x01, 0x00, 0x00});
    ASSERT_EQ(rest.status, STATUS_SUCCESS);
    const Bytes tail = Response(rest);
    ASSERT_EQ(tail.size(), 44u + 2);
    EXPECT_EQ(Bytes(tail.begin(), tail.end() - 2), WithData({}, 44));
}

TEST_F(TransmitTest, ReplyBufferTooSmallForTheResponseIsTheLibrarysRefusal) {
    const sim::IoResult r = Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}, 12);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
}

// The card goes while the reader takes the command's data (the event reaches the standing read
// while no command waits for it), and while the command waits for its reply. Either way the
// request fails with STATUS_NO_MEDIA at once, the card is absent, the application's wait for
// the removal ends, and a new card works at once: nothing of the abandoned command answers it.
struct Removal {
    const char* name;
    size_t afterPackets;  // packets of the command the reader has taken (the header counts 1)
};
const Removal kRemovals[] = {
    {.name = "WhileTheDataIsSent", .afterPackets = 2},
    {.name = "WhileTheReplyIsAwaited", .afterPackets = 4},
};

void PrintTo(const Removal& c, std::ostream* os) {
    *os << c.name;
}

class CardRemoved : public TransmitTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(CardRemoved, FailsTheTransmitAndLeavesNothingBehind) {
    const Removal& c = GetParam();
    auto tracking = file().Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::RemoveCardInCommand,
                               .code = CMD_TRANSMIT_APDU,
                               .index = c.afterPackets});
    // 13 body bytes: the header and three chunks.
    const emu::Ticks start = emu::Now();
    const sim::IoResult r = Transmit({0x00, 0xA4, 0x04, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(r.status, STATUS_NO_MEDIA);
    EXPECT_EQ(emu::Now() - start, 0) << "the transmit waited out a limit";
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(CardState(), ULONG{SCARD_ABSENT});
    EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS);

    Insert(std::make_shared<sim::EchoCard>());
    ResetAndSelect(SCARD_PROTOCOL_T1);
    const sim::IoResult next = Transmit({0x00, 0xB0, 0x00, 0x00, 0x01});
    ASSERT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(Response(next), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x01, 0x90, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Table, CardRemoved, ::testing::ValuesIn(kRemovals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cardtest
