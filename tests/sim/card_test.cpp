// The card models on their own: APDU encoding, ATRs, and the ISO card's file system, PIN and
// T=0 behaviour.
#include <gtest/gtest.h>

#include "firmware_support.hpp"
#include "sim/card.hpp"

namespace {

using sim::Apdu;
using sim::IsoCard;
using sim::Protocol;
using simtest::Bytes;

std::vector<uint8_t> Send(IsoCard& card, std::vector<uint8_t> bytes,
                          Protocol protocol = Protocol::T1) {
    const std::optional<Apdu> apdu = Apdu::Parse(bytes);
    EXPECT_TRUE(apdu.has_value());
    return apdu ? card.Process(*apdu, protocol).value() : std::vector<uint8_t>{};
}

std::vector<uint8_t> Sw(const std::vector<uint8_t>& response) {
    return {response.end() - 2, response.end()};
}

TEST(Apdus, ParseTheFourShortCasesAndRefuseTheRest) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        size_t nc;
        uint16_t ne;
    };
    const Case cases[] = {
        {Bytes({0, 0xA4, 0, 0}), true, 0, 0},
        {Bytes({0, 0xB0, 0, 0, 0x10}), true, 0, 0x10},
        {Bytes({0, 0xB0, 0, 0, 0x00}), true, 0, 256},
        {Bytes({0, 0xA4, 0, 0, 2, 0x3F, 0x00}), true, 2, 0},
        {Bytes({0, 0xA4, 0, 0, 2, 0x3F, 0x00, 0x00}), true, 2, 256},
        {Bytes({0, 0xA4, 0, 0, 2, 0x3F}), false, 0, 0},
        {Bytes({0, 0xA4, 0, 0, 2, 0x3F, 0, 0, 0}), false, 0, 0},
        {Bytes({0, 0xA4, 0, 0, 0, 0}), false, 0, 0},
        {Bytes({0, 0xA4, 0}), false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto apdu = Apdu::Parse(c.bytes);
        ASSERT_EQ(apdu.has_value(), c.ok);
        if (!apdu) continue;
        EXPECT_EQ(apdu->data.size(), c.nc);
        EXPECT_EQ(apdu->ne, c.ne);
        EXPECT_EQ(apdu->Bytes(), c.bytes);
    }
}

TEST(Atrs, BuiltAtrsOfferTheirProtocolsAndCarryTheCheckByte) {
    const uint8_t hist[] = {0x41, 0x42};
    EXPECT_EQ(sim::BuildAtr(sim::Protocols::T0, hist), Bytes({0x3B, 0x12, 0x11, 0x41, 0x42}));
    EXPECT_EQ(sim::BuildAtr(sim::Protocols::T1, hist),
              Bytes({0x3B, 0x82, 0x01, 0x41, 0x42, 0x82 ^ 0x01 ^ 0x41 ^ 0x42}));
    EXPECT_EQ(sim::BuildAtr(sim::Protocols::Both, hist),
              Bytes({0x3B, 0x82, 0x80, 0x01, 0x41, 0x42, 0x82 ^ 0x80 ^ 0x01 ^ 0x41 ^ 0x42}));

    struct Case {
        std::vector<uint8_t> atr;
        Protocol first;
        bool t0, t1;
    };
    const Case cases[] = {
        {sim::BuildAtr(sim::Protocols::T0, hist), Protocol::T0, true, false},
        {sim::BuildAtr(sim::Protocols::T1, hist), Protocol::T1, false, true},
        {sim::BuildAtr(sim::Protocols::Both, hist), Protocol::T0, true, true},
        {Bytes({0x3B, 0x00}), Protocol::T0, true, false},
        {Bytes({0x3B, 0xF0, 1, 2, 3}), Protocol::T0, true, false},  // TD1 announced, missing
        {Bytes({}), Protocol::T0, true, false},
    };
    for (const Case& c : cases) {
        const sim::AtrProtocols p = sim::ReadAtrProtocols(c.atr);
        EXPECT_EQ(p.first, c.first);
        EXPECT_EQ(p.t0, c.t0);
        EXPECT_EQ(p.t1, c.t1);
    }
}

TEST(IsoCards, SelectFindsFilesByIdentifierNameAndPath) {
    IsoCard card;
    card.Reset(false);
    struct Case {
        std::vector<uint8_t> apdu;
        std::vector<uint8_t> sw;
    };
    const Case cases[] = {
        {Bytes({0, 0xA4, 0, 0x0C, 2, 0x2F, 0x00}), Bytes({0x90, 0x00})},
        {Bytes({0, 0xA4, 0, 0x0C, 2, 0x50, 0x01}), Bytes({0x6A, 0x82})},  // not in the MF
        {Bytes({0, 0xA4, 4, 0x0C, 6, 0xA0, 0, 0, 0, 0x99, 0x01}), Bytes({0x90, 0x00})},
        {Bytes({0, 0xA4, 0, 0x0C, 2, 0x50, 0x01}), Bytes({0x90, 0x00})},  // now in DF 5000
        {Bytes({0, 0xA4, 0, 0x0C, 2, 0x50, 0x02}), Bytes({0x90, 0x00})},  // a sibling EF
        {Bytes({0, 0xA4, 0, 0x0C, 2, 0x3F, 0x00}), Bytes({0x90, 0x00})},
        {Bytes({0, 0xA4, 8, 0x0C, 4, 0x50, 0x00, 0x50, 0x01}), Bytes({0x90, 0x00})},
        {Bytes({0, 0xA4, 8, 0x0C, 4, 0x2F, 0x00, 0x50, 0x01}), Bytes({0x6A, 0x82})},
        {Bytes({0, 0xA4, 0, 0x0C, 1, 0x2F}), Bytes({0x67, 0x00})},
        {Bytes({0, 0xA4, 2, 0x0C, 2, 0x2F, 0x00}), Bytes({0x6A, 0x86})},
        {Bytes({0, 0xA4, 0, 0x04, 2, 0x2F, 0x00}), Bytes({0x6A, 0x86})},
        {Bytes({0x80, 0xA4, 0, 0x0C, 2, 0x2F, 0x00}), Bytes({0x6E, 0x00})},
        {Bytes({0, 0x12, 0, 0}), Bytes({0x6D, 0x00})},
    };
    for (const Case& c : cases) EXPECT_EQ(Send(card, c.apdu), c.sw);
    // With P2 = 00 and an Le, T=1 returns the FCP.
    const auto fcp = Send(card, Bytes({0, 0xA4, 0, 0, 2, 0x3F, 0x00, 0}));
    EXPECT_EQ(fcp, Bytes({0x62, 0x07, 0x82, 0x01, 0x38, 0x83, 0x02, 0x3F, 0x00, 0x90, 0x00}));
}

TEST(IsoCards, ReadBinaryHonoursOffsetsSizesAndThePin) {
    IsoCard card;
    card.Reset(false);
    EXPECT_EQ(Send(card, Bytes({0, 0xB0, 0, 0, 4})), Bytes({0x69, 0x86})) << "no current EF";
    Send(card, Bytes({0, 0xA4, 8, 0x0C, 4, 0x50, 0x00, 0x50, 0x01}));
    auto r = Send(card, Bytes({0, 0xB0, 0x01, 0x00, 0x04}));  // offset 256 of 300 bytes
    EXPECT_EQ(r, Bytes({0x00, 0x01, 0x02, 0x03, 0x90, 0x00}));
    r = Send(card, Bytes({0, 0xB0, 0x01, 0x20, 0x00}));  // offset 288: 12 of 256 bytes
    EXPECT_EQ(r.size(), 14u);
    EXPECT_EQ(Sw(r), Bytes({0x62, 0x82}));
    EXPECT_EQ(Send(card, Bytes({0, 0xB0, 0x01, 0x20, 0x00}), Protocol::T0), Bytes({0x6C, 0x0C}));
    EXPECT_EQ(Send(card, Bytes({0, 0xB0, 0x01, 0x2D, 0x01})), Bytes({0x6B, 0x00}));
    EXPECT_EQ(Send(card, Bytes({0, 0xB0, 0, 0})), Bytes({0x67, 0x00})) << "no Le";

    Send(card, Bytes({0, 0xA4, 0, 0x0C, 2, 0x50, 0x02}));
    EXPECT_EQ(Send(card, Bytes({0, 0xB0, 0, 0, 16})), Bytes({0x69, 0x82}));
    EXPECT_EQ(Send(card, Bytes({0, 0x20, 0, 0x80, 8, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF})),
              Bytes({0x90, 0x00}));
    r = Send(card, Bytes({0, 0xB0, 0, 0, 16}));
    EXPECT_EQ(std::string(r.begin(), r.end() - 2), "secret contents!");
}

TEST(IsoCards, VerifyCountsWrongTriesBlocksAndSurvivesResets) {
    IsoCard card;
    card.Reset(false);
    const auto wrong = Bytes({0, 0x20, 0, 0x80, 8, '9', '9', '9', '9', 0xFF, 0xFF, 0xFF, 0xFF});
    const auto right = Bytes({0, 0x20, 0, 0x80, 8, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(Send(card, Bytes({0, 0x20, 0, 0x80})), Bytes({0x63, 0xC3}));
    EXPECT_EQ(Send(card, wrong), Bytes({0x63, 0xC2}));
    EXPECT_EQ(Send(card, right), Bytes({0x90, 0x00}));
    EXPECT_EQ(card.RetriesLeft(), 3);
    EXPECT_EQ(Send(card, Bytes({0, 0x20, 0, 0x80})), Bytes({0x90, 0x00}));
    card.Reset(true);
    EXPECT_FALSE(card.PinVerified());
    EXPECT_EQ(Send(card, wrong), Bytes({0x63, 0xC2}));
    card.Reset(false);
    EXPECT_EQ(Send(card, wrong), Bytes({0x63, 0xC1}));
    EXPECT_EQ(Send(card, wrong), Bytes({0x63, 0xC0}));
    EXPECT_EQ(Send(card, right), Bytes({0x69, 0x83}));
    EXPECT_EQ(Send(card, Bytes({0, 0x20, 0, 0x81, 1, 0})), Bytes({0x6A, 0x88}));
    EXPECT_FALSE(card.PinVerified());
}

TEST(IsoCards, GetChallengeReturnsNeFreshBytes) {
    IsoCard card;
    card.Reset(false);
    const auto a = Send(card, Bytes({0, 0x84, 0, 0, 8}));
    const auto b = Send(card, Bytes({0, 0x84, 0, 0, 8}));
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(Sw(a), Bytes({0x90, 0x00}));
    EXPECT_NE(a, b);
    EXPECT_EQ(Send(card, Bytes({0, 0x84, 0, 0, 0})).size(), 258u);
    EXPECT_EQ(Send(card, Bytes({0, 0x84, 1, 0, 8})), Bytes({0x6A, 0x86}));
}

TEST(IsoCards, T0SelectAnnouncesItsFcpForGetResponse) {
    IsoCard card;
    card.Reset(false);
    EXPECT_EQ(Send(card, Bytes({0, 0xA4, 0, 0, 2, 0x2F, 0x00}), Protocol::T0), Bytes({0x61, 0x0D}));
    auto part = Send(card, Bytes({0, 0xC0, 0, 0, 5}), Protocol::T0);
    EXPECT_EQ(part, Bytes({0x62, 0x0B, 0x82, 0x01, 0x01, 0x61, 0x08}));
    part = Send(card, Bytes({0, 0xC0, 0, 0, 8}), Protocol::T0);
    EXPECT_EQ(Sw(part), Bytes({0x90, 0x00}));
    EXPECT_EQ(Send(card, Bytes({0, 0xC0, 0, 0, 8}), Protocol::T0), Bytes({0x69, 0x85}));
    EXPECT_EQ(Send(card, Bytes({0, 0xC0, 0, 0, 8}), Protocol::T1), Bytes({0x6D, 0x00}));
}

TEST(Cards, EchoAndMuteCardsAnswerAsDocumented) {
    sim::EchoCard echo(Bytes({0x3B, 0x99, 0x01}));
    EXPECT_EQ(echo.Reset(false), Bytes({0x3B, 0x99, 0x01}));
    const auto apdu = Apdu::Parse(Bytes({0, 0xB0, 0, 0, 5})).value();
    EXPECT_EQ(echo.Process(apdu, Protocol::T1).value(), Bytes({0, 0xB0, 0, 0, 5, 0x90, 0x00}));
    EXPECT_EQ(echo.Received(), std::vector<std::vector<uint8_t>>{apdu.Bytes()});

    sim::MuteCard mute;
    EXPECT_TRUE(mute.Reset(false).empty());
    EXPECT_FALSE(mute.Process(apdu, Protocol::T0).has_value());
    EXPECT_EQ(mute.ResetCount(), 1u);
}

}  // namespace
