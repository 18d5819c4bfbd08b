// The packet builders and the trace decoder.
#include <gtest/gtest.h>

#include "firmware_support.hpp"
#include "sim/packets.hpp"

namespace {

using namespace sim::proto;
using simtest::Bytes;

TEST(Packets, DataChunksCutSixBytesAndTheRemainder) {
    struct Case {
        size_t length;
        std::vector<uint8_t> sizes;
    };
    const Case cases[] = {{0, {}}, {6, {6}}, {7, {6, 1}}, {13, {6, 6, 1}}, {255, {}}};
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
        const std::vector<Packet> chunks = DataChunks(data);
        std::vector<uint8_t> sizes, joined;
        for (const Packet& p : chunks) {
            EXPECT_EQ(p[0], PKT_DATA);
            sizes.push_back(p[1]);
            joined.insert(joined.end(), p.begin() + 2, p.begin() + 2 + p[1]);
        }
        if (c.length == 255) {
            EXPECT_EQ(chunks.size(), 43u);  // 42 full chunks and one of 3
            EXPECT_EQ(sizes.back(), 3);
        } else {
            EXPECT_EQ(sizes, c.sizes) << c.length;
        }
        EXPECT_EQ(joined, data) << c.length;
    }
}

TEST(Packets, HostPacketsMatchTheProtocolLayout) {
    const auto command = Command(CMD_TRANSMIT_APDU, Bytes({0, 0xA4, 4, 0, 2, 0xFF, 0x3F, 0}), 3);
    ASSERT_EQ(command.size(), 3u);
    EXPECT_EQ(command[0], (Packet{1, 4, 0x21, 8, 0, 3, 0, 0}));
    EXPECT_EQ(command[1], (Packet{0, 6, 0, 0xA4, 4, 0, 2, 0xFF}));
    EXPECT_EQ(command[2][1], 2);
    EXPECT_EQ(CommandHeader(CMD_ABORT, 0), (Packet{1, 3, 0x17, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Control(CTL_WARM_RESET, CTL_RESET_PARAMETER), (Packet{2, 0x15, 0x40, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ReplyHeader(REPLY_SUCCESS, 300), (Packet{1, 3, 5, 0x2C, 0x01, 0, 0, 0}));
}

TEST(Packets, DecoderNamesKindsCodesLengthsAndStatuses) {
    struct Case {
        bool in;
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {false, Bytes({1, 4, 0x21, 13, 0, 3, 0, 0}), "COMMAND CMD_TRANSMIT_APDU data=13 case=3"},
        {false, Bytes({1, 3, 0x02, 0, 0, 0, 0, 0}), "COMMAND CMD_GET_VERSION data=0"},
        {false, Bytes({1, 3, 0x99, 1, 1, 0, 0, 0}), "COMMAND code=0x99 data=257"},
        {false, Bytes({2, 0x01, 0x40, 0, 0, 0, 0, 0}), "CONTROL CTL_POWER_UP param=0x40"},
        {true, Bytes({0, 2, 0x3B, 0x00, 9, 9, 9, 9}), "DATA n=2 3B 00"},
        {true, Bytes({0, 9, 1, 2, 3, 4, 5, 6}), "DATA n=9 (malformed)"},
        {true, Bytes({1, 3, 5, 10, 0, 0, 0, 0}), "REPLY status=5 (success) total=10"},
        {true, Bytes({1, 2, 5, 4, 9, 0, 0, 0}), "REPLY status=5 (success) total=4"},
        {true, Bytes({1, 1, 15, 4, 9, 0, 0, 0}), "REPLY status=15 (card-error) total=0"},
        {true, Bytes({1, 7, 5, 0, 0, 0, 0, 0}), "REPLY n=7 (malformed)"},
        {true, Bytes({1, 0, 5, 0, 0, 0, 0, 0}), "REPLY n=0 (malformed)"},
        {true, Bytes({2, 0x81, 1, 0, 0, 0, 0, 0}), "EVENT EVT_CARD_STATUS card present"},
        {true, Bytes({2, 0x81, 0, 0, 0, 0, 0, 0}), "EVENT EVT_CARD_STATUS card absent"},
        {true, Bytes({2, 0x33, 4, 0, 0, 0, 0, 0}), "EVENT code=0x33 value=4"},
        {true, Bytes({7, 0, 0, 0, 0, 0, 0, 0}), "KIND 7 (unknown)"},
        {true, Bytes({}), "empty transfer"},
        {true, Bytes({1, 3, 5}), "short transfer (3 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodePacket(c.in, c.bytes), c.text);
}

}  // namespace
