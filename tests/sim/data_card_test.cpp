// Cards defined by data and by callbacks: the ATR's parameters and the protocol the reader
// runs, the builder's refusals, the command table, the PIN's retry counter, T=0's 61 xx and
// 6C xx through the reader, and the callback card.
#include <gtest/gtest.h>

#include "firmware_support.hpp"
#include "sim/card.hpp"
#include "sim/data_card.hpp"
#include "sim/reader.hpp"

namespace {

using namespace sim::proto;
using sim::Apdu;
using sim::CardBuilder;
using sim::DataCard;
using sim::Protocol;
using sim::ProtocolPolicy;
using simtest::Bytes;

// ATRs written by the rules of ISO 7816-3 (TCK where a TDi names T=1).
std::vector<uint8_t> WithTck(std::vector<uint8_t> atr) {
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}
// T=0 then T=1 offered, no TA1.
const std::vector<uint8_t> kBoth = WithTck(Bytes({0x3B, 0x80, 0x80, 0x01}));
// TA1 96 (F 512, D 32), TD1 names T=1 and announces TA2 81: specific mode T=1 with TA1's rate.
const std::vector<uint8_t> kSpecificT1 = WithTck(Bytes({0x3B, 0x90, 0x96, 0x11, 0x81}));
// T=0 and T=1 offered, TA2 00: specific mode T=0 although T=1 is offered too.
const std::vector<uint8_t> kSpecificT0 = WithTck(Bytes({0x3B, 0x80, 0x90, 0x00, 0x01}));
// TA1 96 with TA2 11: specific T=1 with implicit parameters.
const std::vector<uint8_t> kImplicit = WithTck(Bytes({0x3B, 0x90, 0x96, 0x11, 0x91}));

std::vector<uint8_t> Ask(sim::Card& card, std::vector<uint8_t> bytes,
                         Protocol protocol = Protocol::T1) {
    const std::optional<Apdu> apdu = Apdu::Parse(bytes);
    EXPECT_TRUE(apdu.has_value());
    return apdu ? card.Process(*apdu, protocol).value() : std::vector<uint8_t>{};
}

TEST(AtrParameters, RateGuardTimeAndSpecificModeAreRead) {
    struct Case {
        const char* name;
        std::vector<uint8_t> atr;
        uint16_t f;
        uint8_t d;
        uint8_t extraGuard;
        std::optional<Protocol> specific;
    };
    const Case cases[] = {
        {.name = "no interface bytes", .atr = Bytes({0x3B, 0x00}), .f = 372, .d = 1},
        {.name = "TA1 and TC1",
         .atr = Bytes({0x3B, 0x50, 0x13, 0x02}),
         .f = 372,
         .d = 4,
         .extraGuard = 2},
        {.name = "TA1 with a reserved F", .atr = Bytes({0x3B, 0x10, 0x71}), .f = 372, .d = 1},
        {.name = "TA1 with a reserved D", .atr = Bytes({0x3B, 0x10, 0x1A}), .f = 372, .d = 1},
        {.name = "specific T=1 at TA1's rate",
         .atr = kSpecificT1,
         .f = 512,
         .d = 32,
         .specific = Protocol::T1},
        {.name = "specific T=1, implicit parameters",
         .atr = kImplicit,
         .f = 372,
         .d = 1,
         .specific = Protocol::T1},
        {.name = "specific T=0", .atr = kSpecificT0, .f = 372, .d = 1, .specific = Protocol::T0},
        {.name = "TA1 announced, missing", .atr = Bytes({0x3B, 0x10}), .f = 372, .d = 1},
        {.name = "empty", .atr = {}, .f = 372, .d = 1},
    };
    for (const Case& c : cases) {
        const sim::AtrParameters p = sim::ReadAtrParameters(c.atr);
        EXPECT_EQ(p.f, c.f) << c.name;
        EXPECT_EQ(p.d, c.d) << c.name;
        EXPECT_EQ(p.extraGuard, c.extraGuard) << c.name;
        EXPECT_EQ(p.specific, c.specific) << c.name;
    }
}

// The reader runs the protocol the ATR and the card's policy give.
class ProtocolAfterReset : public simtest::ReaderBench {};

TEST_F(ProtocolAfterReset, SpecificModeWinsOverThePolicyAndThePolicyChoosesBetweenTwo) {
    struct Case {
        const char* name;
        std::vector<uint8_t> atr;
        ProtocolPolicy policy;
        Protocol runs;
    };
    const Case cases[] = {
        {.name = "both, first offered",
         .atr = kBoth,
         .policy = ProtocolPolicy::FirstOffered,
         .runs = Protocol::T0},
        {.name = "both, T=1 preferred",
         .atr = kBoth,
         .policy = ProtocolPolicy::PreferT1,
         .runs = Protocol::T1},
        {.name = "T=1 only, T=0 preferred",
         .atr = sim::BuildAtr(sim::Protocols::T1, {}),
         .policy = ProtocolPolicy::PreferT0,
         .runs = Protocol::T1},
        {.name = "specific T=0, T=1 preferred",
         .atr = kSpecificT0,
         .policy = ProtocolPolicy::PreferT1,
         .runs = Protocol::T0},
        {.name = "specific T=1, T=0 preferred",
         .atr = kSpecificT1,
         .policy = ProtocolPolicy::PreferT0,
         .runs = Protocol::T1},
    };
    for (const Case& c : cases) {
        const auto description = CardBuilder(c.name).Atr(c.atr).Policy(c.policy).Build();
        ASSERT_TRUE(description.has_value()) << c.name;
        InsertPowered(std::make_shared<DataCard>(*description));
        EXPECT_EQ(reader_.ActiveProtocol(), c.runs) << c.name;
    }
}

TEST_F(ProtocolAfterReset, AnyAtrIsDeliveredAsItStandsInChunksOfSix) {
    const std::string hist15 = "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
    struct Case {
        const char* name;
        std::string atr;
        Protocol runs;
    };
    const Case cases[] = {
        {.name = "TS and T0 alone", .atr = "3B 00", .runs = Protocol::T0},
        {.name = "inverse convention, TA1 TB1 TC1, ten historical bytes",
         .atr = "3F 7A 13 00 00 01 02 03 04 05 06 07 08 09 0A",
         .runs = Protocol::T0},
        // TA1 95, TD1 T=1, TD2 T=1 with TA3 (IFSC) and TB3 (waiting times).
        {.name = "three groups",
         .atr = "3B 9F 95 81 31 FE 45 " + hist15 + " 00",
         .runs = Protocol::T1},
        // Four groups, TA2 specific T=1, TD3 naming T=15: 33 bytes, the longest an ATR is.
        {.name = "33 bytes",
         .atr = "3B FF 11 00 00 F0 81 00 00 F1 00 00 00 7F 00 00 00 " + hist15 + " 00",
         .runs = Protocol::T1},
        {.name = "historical bytes announced, missing", .atr = "3B 8F 80", .runs = Protocol::T0},
    };
    for (const Case& c : cases) {
        const auto description = CardBuilder(c.name).Atr(c.atr).Build();
        ASSERT_TRUE(description.has_value()) << c.name;
        const std::vector<uint8_t> atr = description->atr;
        reader_.InsertCard(std::make_shared<DataCard>(*description));
        In();
        SendControl(CTL_POWER_UP, CTL_RESET_PARAMETER);
        std::vector<uint8_t> received;
        const std::vector<Packet> packets = In();
        for (const Packet& p : packets) {
            EXPECT_EQ(p[0], PKT_DATA) << c.name;
            received.insert(received.end(), p.begin() + 2, p.begin() + 2 + p[1]);
        }
        EXPECT_EQ(packets.size(), (atr.size() + 5) / 6) << c.name;
        EXPECT_EQ(received, atr) << c.name;
        EXPECT_EQ(reader_.ActiveProtocol(), c.runs) << c.name;
    }
}

TEST(CardBuilders, HexTextBecomesTheDescriptionAndBadTextIsRefused) {
    const auto description = CardBuilder("bank card")
                                 .Atr("3b:80 80-01 01")
                                 .Answer("00 A4 04 00 ?? *", "6F 00 90 00")
                                 .Pin("31 32 33 34", 0x81, 5)
                                 .ProcessingUs(750)
                                 .Build();
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->atr, Bytes({0x3B, 0x80, 0x80, 0x01, 0x01}));
    ASSERT_EQ(description->rules.size(), 1u);
    EXPECT_EQ(description->rules[0].mask, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_TRUE(description->rules[0].prefix);
    ASSERT_TRUE(description->pin.has_value());
    EXPECT_EQ(description->pin->reference, 0x81);
    EXPECT_EQ(description->timing.processingUs, 750);

    struct Case {
        const char* name;
        std::function<void(CardBuilder&)> build;
    };
    const Case cases[] = {
        {"odd hex digit", [](CardBuilder& b) { b.Atr("3B 0"); }},
        {"not hex", [](CardBuilder& b) { b.Atr("3B GG"); }},
        {"wildcard in an ATR", [](CardBuilder& b) { b.Atr("3B ??"); }},
        {"star before the end", [](CardBuilder& b) { b.Answer("00 * A4", "90 00"); }},
        {"empty pattern", [](CardBuilder& b) { b.Answer("", "90 00"); }},
        {"response without its status word", [](CardBuilder& b) { b.Answer("00 A4", "90"); }},
        {"no retries", [](CardBuilder& b) { b.Pin("31 32", 0x80, 0); }},
        {"more retries than 63 Cx counts", [](CardBuilder& b) { b.Pin("31 32", 0x80, 16); }},
        {"empty PIN", [](CardBuilder& b) { b.Pin(""); }},
        {"negative processing time", [](CardBuilder& b) { b.ProcessingUs(-1); }},
    };
    for (const Case& c : cases) {
        CardBuilder builder(c.name);
        c.build(builder.Atr("3B 00"));
        EXPECT_FALSE(builder.Build().has_value()) << c.name;
        EXPECT_NE(builder.error().find(c.name), std::string::npos) << builder.error();
    }
}

TEST(DataCards, TableRulesMatchInOrderAndTheRestGetsTheUnknownStatus) {
    const auto description = CardBuilder()
                                 .Atr(kBoth)
                                 .Answer("00 A4 04 00 02 3F 00", "90 00")
                                 .Answer("00 A4 04 00 ?? *", "6A 82")
                                 .Answer("80 CA 9F 7F", "01 02 03 90 00")
                                 .Answer("00 B0 *", "AA BB 90 00", CardBuilder::Access::AfterPin)
                                 .UnknownSw(0x6E00)
                                 .Pin("31 32 33 34")
                                 .Build();
    ASSERT_TRUE(description.has_value());
    DataCard card(*description);
    card.Reset(false);
    struct Case {
        const char* name;
        std::vector<uint8_t> command;
        std::vector<uint8_t> response;
    };
    const Case cases[] = {
        {"exact", Bytes({0x00, 0xA4, 0x04, 0x00, 2, 0x3F, 0x00}), Bytes({0x90, 0x00})},
        {"wildcard and prefix", Bytes({0x00, 0xA4, 0x04, 0x00, 1, 0x11}), Bytes({0x6A, 0x82})},
        {"exact rule, longer command", Bytes({0x80, 0xCA, 0x9F, 0x7F, 0x00}), Bytes({0x6E, 0x00})},
        {"exact rule", Bytes({0x80, 0xCA, 0x9F, 0x7F}), Bytes({0x01, 0x02, 0x03, 0x90, 0x00})},
        {"needs the PIN", Bytes({0x00, 0xB0, 0, 0, 2}), Bytes({0x69, 0x82})},
        {"verify", Bytes({0x00, 0x20, 0, 0x80, 4, '1', '2', '3', '4'}), Bytes({0x90, 0x00})},
        {"PIN verified", Bytes({0x00, 0xB0, 0, 0, 2}), Bytes({0xAA, 0xBB, 0x90, 0x00})},
        {"no rule", Bytes({0x00, 0x12, 0, 0}), Bytes({0x6E, 0x00})},
    };
    for (const Case& c : cases) EXPECT_EQ(Ask(card, c.command), c.response) << c.name;
    card.Reset(true);
    EXPECT_EQ(Ask(card, Bytes({0x00, 0xB0, 0, 0, 2})), Bytes({0x69, 0x82}))
        << "a reset forgets the verification";
}

TEST(DataCards, ARulesOwnProcessingTimeOverridesTheCards) {
    sim::ApduRule slow{.pattern = Bytes({0x00, 0x88, 0x00, 0x00}), .response = Bytes({0x90, 0x00})};
    slow.processingUs = 40'000;
    const auto description =
        CardBuilder().Atr("3B 00").Rule(slow).Answer("00 B0 *", "90 00").ProcessingUs(300).Build();
    ASSERT_TRUE(description.has_value());
    const DataCard card(*description);
    EXPECT_EQ(card.ProcessingUs(*Apdu::Parse(Bytes({0x00, 0x88, 0x00, 0x00}))), 40'000);
    EXPECT_EQ(card.ProcessingUs(*Apdu::Parse(Bytes({0x00, 0xB0, 0x00, 0x00, 0x04}))), 300);
    EXPECT_EQ(card.ProcessingUs(*Apdu::Parse(Bytes({0x00, 0x12, 0x00, 0x00}))), 300);
}

TEST(DataCards, WrongPinsCountDownThenTheBlockedPinRefusesEvenTheRightOne) {
    DataCard card(*CardBuilder().Atr("3B 00").Pin("31 32 33 34", 0x80, 3).Build());
    const auto wrong = Bytes({0x00, 0x20, 0, 0x80, 4, '9', '9', '9', '9'});
    const auto right = Bytes({0x00, 0x20, 0, 0x80, 4, '1', '2', '3', '4'});
    const auto query = Bytes({0x00, 0x20, 0, 0x80});
    EXPECT_EQ(Ask(card, query), Bytes({0x63, 0xC3}));
    EXPECT_EQ(Ask(card, wrong), Bytes({0x63, 0xC2}));
    EXPECT_EQ(Ask(card, right), Bytes({0x90, 0x00}));
    EXPECT_EQ(card.RetriesLeft(), 3) << "the right PIN restores the counter";
    EXPECT_EQ(Ask(card, query), Bytes({0x90, 0x00}));
    EXPECT_EQ(Ask(card, wrong), Bytes({0x63, 0xC2}));
    card.Reset(false);
    EXPECT_EQ(Ask(card, wrong), Bytes({0x63, 0xC1})) << "the counter survives a reset";
    EXPECT_EQ(Ask(card, wrong), Bytes({0x63, 0xC0}));
    EXPECT_EQ(Ask(card, right), Bytes({0x69, 0x83}));
    EXPECT_EQ(Ask(card, query), Bytes({0x69, 0x83}));
    EXPECT_FALSE(card.PinVerified());
    EXPECT_EQ(Ask(card, Bytes({0x00, 0x20, 0, 0x81, 1, 0})), Bytes({0x6D, 0x00}))
        << "another reference is no PIN of this card";
}

TEST(DataCards, DescriptionsNotMadeByTheBuilderAreServedWithoutHarm) {
    sim::CardDescription description;
    description.atr = Bytes({0x3B, 0x00});
    description.rules.push_back(
        sim::ApduRule{.pattern = Bytes({0x00, 0x01, 0x00, 0x00}), .response = Bytes({0x90})});
    description.rules.push_back(sim::ApduRule{
        .pattern = Bytes({0x00, 0x02, 0x00, 0x00}), .mask = Bytes({0xFF}), .response = {}});
    description.pin = sim::CardPin{.block = Bytes({0x31}), .maxRetries = 200};
    DataCard card(description);
    for (Protocol protocol : {Protocol::T0, Protocol::T1}) {
        EXPECT_EQ(Ask(card, Bytes({0x00, 0x01, 0, 0}), protocol), Bytes({0x90}));
        EXPECT_EQ(Ask(card, Bytes({0x00, 0x02, 0, 0}), protocol), Bytes({}));
        EXPECT_EQ(Ask(card, Bytes({0x00, 0x02, 0, 1}), protocol), Bytes({0x6D, 0x00}))
            << "the bytes the mask does not cover count in full";
    }
    EXPECT_EQ(card.RetriesLeft(), 15);
    EXPECT_EQ(Ask(card, Bytes({0x00, 0x20, 0, 0x80, 1, 0x32})), Bytes({0x63, 0xCE}));
}

// In T=0 the card announces data with 61 xx and corrects Le with 6C xx; the reader fetches
// and repeats, so the host sees the whole response.
class DataCardThroughTheReader : public simtest::ReaderBench {};

TEST_F(DataCardThroughTheReader, T0ResponsesAreFetchedAndCorrectedByTheReader) {
    std::vector<uint8_t> big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
    std::string bigResponse;
    for (size_t i = 0; i < 256; ++i) bigResponse += simtest::HexByte(big[i]) + " ";
    const auto description = CardBuilder()
                                 .Atr(sim::BuildAtr(sim::Protocols::T0, {}))
                                 .Answer("00 A4 04 00 *", "6F 03 84 01 AA 90 00")
                                 .Answer("00 B0 00 00 ??", bigResponse + "90 00")
                                 .Build();
    ASSERT_TRUE(description.has_value());
    auto card = std::make_shared<DataCard>(*description);
    InsertPowered(card);
    ASSERT_EQ(reader_.ActiveProtocol(), Protocol::T0);

    auto reply = Exchange(CMD_TRANSMIT_APDU, Bytes({0x00, 0xA4, 0x04, 0x00, 1, 0x00, 0xA0, 0}), 4);
    EXPECT_EQ(reply.data, Bytes({0x6F, 0x03, 0x84, 0x01, 0xAA, 0x90, 0x00}));
    EXPECT_EQ(card->Received().back(), Bytes({0x00, 0xC0, 0x00, 0x00, 0x05}));

    card->ClearLog();
    reply = Exchange(CMD_TRANSMIT_APDU, Bytes({0x00, 0xB0, 0x00, 0x00, 0x00, 0x10}), 2);
    ASSERT_EQ(reply.data.size(), 258u);
    EXPECT_EQ(std::vector<uint8_t>(reply.data.begin(), reply.data.begin() + 256),
              std::vector<uint8_t>(big.begin(), big.begin() + 256));
    EXPECT_EQ(card->Received(),
              (std::vector<std::vector<uint8_t>>{Bytes({0x00, 0xB0, 0x00, 0x00, 0x10}),
                                                 Bytes({0x00, 0xB0, 0x00, 0x00, 0x00})}))
        << "6C 00 asks again for 256 bytes";
}

TEST_F(DataCardThroughTheReader, CallbackCardSeesEachResetAndCommandAsTheReaderSendsThem) {
    std::vector<bool> resets;
    std::vector<std::pair<std::vector<uint8_t>, Protocol>> commands;
    int powerDowns = 0;
    auto card = std::make_shared<sim::CallbackCard>(sim::CardCallbacks{
        .reset =
            [&](bool warm) {
                resets.push_back(warm);
                return kBoth;
            },
        .command = [&](const Apdu& apdu, Protocol protocol) -> std::optional<std::vector<uint8_t>> {
            commands.push_back({apdu.Bytes(), protocol});
            if (apdu.ins == 0xEE) return std::nullopt;  // stays mute
            return Bytes({0x12, 0x90, 0x00});
        },
        .powerDown = [&] { ++powerDowns; },
        .policy = ProtocolPolicy::PreferT1,
    });
    InsertPowered(card);
    SendControl(CTL_WARM_RESET, CTL_RESET_PARAMETER);
    In();
    EXPECT_EQ(resets, (std::vector<bool>{false, true}));
    const auto reply = Exchange(CMD_TRANSMIT_APDU, Bytes({0x00, 0x10, 1, 2, 0, 0x01}), 2);
    EXPECT_EQ(reply.data, Bytes({0x12, 0x90, 0x00}));
    SendCommand(CMD_TRANSMIT_APDU, Bytes({0x00, 0xEE, 0, 0, 0}), 1);
    clock_.AdvanceMs(1500);
    const auto mute = simtest::ParseReply(In());
    EXPECT_EQ(mute.status, REPLY_CARD_ERROR);
    EXPECT_EQ(mute.data, Bytes({sim::CARD_ERROR_MUTE}));
    using Command = std::pair<std::vector<uint8_t>, Protocol>;
    EXPECT_EQ(commands, (std::vector<Command>{{Bytes({0x00, 0x10, 1, 2, 0x01}), Protocol::T1},
                                              {Bytes({0x00, 0xEE, 0, 0}), Protocol::T1}}));
    SendControl(CTL_POWER_DOWN);
    EXPECT_EQ(powerDowns, 1);
}

}  // namespace
