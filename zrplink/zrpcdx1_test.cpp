/*
 * Tests the string codec through its public calls, on raw messages built here in network byte
 * order. Each fixture test gets a fresh codec from zrp_codex_string_initialise in SetUp and
 * releases it in TearDown. The encode and decode helpers wrap the two conversion calls, copy the
 * result into a std::string or byte vector and free what the codec allocated. An RM is applied by
 * encoding it, which yields no text and a result of 0; its effect shows only in later conversions.
 * Further tests run with no codec, with a failing hash allocator, with a second thread, and with
 * tracing on.
 */
#include "zrpcdx1.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oskhash.h"
#include "osktrace.h"
#include "win32.h"
#include "zrpmsg.h"

namespace {

using Tokens = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

// A raw DM in network byte order.
Bytes dm(const Tokens& tokens) {
    // The 4-byte header holds the type in byte 0, leaves byte 1 zero and puts the big-endian body
    // length in bytes 2 and 3; each token then takes 2 big-endian bytes, so dm({NME}) is 6 bytes
    // with length 2.
    Bytes msg(4 + 2 * tokens.size());
    msg[0] = ZRP_MSG_TYPE_DM;
    zrp_put_be16(&msg[2], static_cast<uint16_t>(2 * tokens.size()));
    for (size_t i = 0; i < tokens.size(); i++) {
        zrp_put_be16(&msg[4 + 2 * i], tokens[i]);
    }
    return msg;
}

// The layout zrp_msg_fill_lm produces is what the codec's decoder must reproduce for the two
// requests it reads.
Bytes lm(uint16_t event, uint32_t err) {
    Bytes msg(ZRP_LM_SIZE);
    zrp_msg_fill_lm(msg.data(), event, err);
    return msg;
}

// An RM of (token, name) items, network byte order.
Bytes rm(const std::vector<std::pair<uint16_t, std::string>>& items) {
    // The vector starts zeroed, so a name shorter than 3 characters leaves NUL bytes in its field;
    // a longer one is cut to its first 3 bytes.
    Bytes msg(4 + 6 * items.size(), 0);
    msg[0] = ZRP_MSG_TYPE_RM;
    zrp_put_be16(&msg[2], static_cast<uint16_t>(6 * items.size()));
    for (size_t i = 0; i < items.size(); i++) {
        zrp_put_be16(&msg[4 + 6 * i], items[i].first);
        memcpy(&msg[6 + 6 * i], items[i].second.data(), std::min<size_t>(3, items[i].second.size()));
    }
    return msg;
}

// The character goes through uint8_t so a byte above 0x7F fills only the low byte: '\xE9' becomes
// 0x4BE9, not a sign-extended value.
Tokens text(const char* s) {
    Tokens t;
    for (; *s; s++) t.push_back(static_cast<uint16_t>(0x4B00 | static_cast<uint8_t>(*s)));
    return t;
}

Tokens cat(std::initializer_list<Tokens> parts) {
    Tokens all;
    for (const Tokens& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

constexpr uint16_t OPEN = 0x4000, CLOSE = 0x4001;
constexpr uint16_t AUS = 0x4100, ENG = 0x4101, FRA = 0x4102;
constexpr uint16_t AMY = 0x4200, FLT = 0x4201;
constexpr uint16_t MTO = 0x4323, HLO = 0x4804, NME = 0x480C, SND = 0x4817, SUB = 0x4818;
constexpr uint16_t LVL = 0x4903, PAR = 0x510A, BUR = 0x5001;

struct StringCodec : ::testing::Test {
    void* codex = nullptr;
    void SetUp() override {
        codex = zrp_codex_string_initialise();
        ASSERT_NE(codex, nullptr);
    }
    void TearDown() override { zrp_codex_string_terminate(codex); }

    // Encodes through the row; the text and the result, or nullopt-like "<none>" when no text.
    struct Encoded {
        bool present;
        std::string text;
        int result;
    };
    Encoded encode(Bytes msg) {
        // A non-null sentinel, so the present flag proves that encode itself stores nullptr when
        // it makes no text, rather than leaving the pointer untouched.
        void* coded = reinterpret_cast<void*>(1);
        int n = zrp_codex_string_encode(codex, msg.data(), &coded);
        Encoded e{coded != nullptr, "", n};
        if (coded != nullptr) {
            e.text = static_cast<char*>(coded);
            free(coded);
        }
        return e;
    }
    std::string encode_dm(const Tokens& t) {
        Encoded e = encode(dm(t));
        EXPECT_TRUE(e.present);
        // The result counts the terminator: "NME ( 'Bot' )" has 13 characters and gives 14.
        EXPECT_EQ(e.result, static_cast<int>(e.text.size()) + 1);
        return e.text;
    }
    // Decodes a text through the row: the raw bytes, or an empty vector for none.
    Bytes decode(const std::string& s) {
        // A heap copy of exactly the text and its terminator, so reading past it is caught.
        char* copy = static_cast<char*>(malloc(s.size() + 1));
        memcpy(copy, s.c_str(), s.size() + 1);
        // The copy is freed right after decoding, so a raw message that still pointed into the
        // text would show up as corrupt bytes.
        uint8_t* raw = static_cast<uint8_t*>(zrp_codex_string_decode(codex, copy));
        free(copy);
        if (raw == nullptr) return {};
        Bytes out(raw, raw + zrp_msg_size(raw));
        free(raw);
        return out;
    }
    void apply_rm(const Bytes& msg) {
        // An RM must give neither text nor a count; only the renamed tokens show its effect.
        Bytes copy = msg;
        Encoded e = encode(copy);
        EXPECT_FALSE(e.present);
        EXPECT_EQ(e.result, 0);
    }
};

// Each name is checked both ways: the one-token DM encodes to it, and it decodes back to that DM;
// the token is streamed in hex into any failure message.
TEST_F(StringCodec, BuiltInNamesIncludingTheLibrarysOwnSpellings) {
    const struct {
        uint16_t token;
        const char* name;
    } cases[] = {
        {0x4000, "("},   {0x4001, ")"},   {0x4100, "AUS"}, {0x4106, "TUR"}, {0x4201, "FLT"}, {0x4320, "CTO"},
        {0x4325, "VIA"}, {0x4340, "DSB"}, {0x4341, "RTO"}, {0x4380, "BLD"}, {0x4382, "WVE"}, {0x4400, "MBV"},
        {0x4413, "YSC"}, {0x4506, "RET"}, {0x4600, "NCS"}, {0x4602, "NEC"}, {0x4606, "SEC"}, {0x460A, "SWC"},
        {0x460E, "NWC"}, {0x4704, "WIN"}, {0x4800, "CCD"}, {0x480C, "NME"}, {0x481D, "ADM"}, {0x490C, "EPP"},
        {0x490D, "DSD"}, {0x4A06, "FCT"}, {0x4A07, "FOR"}, {0x4A08, "FWD"}, {0x4A21, "YDO"}, {0x5000, "BOH"},
        {0x5006, "UKR"}, {0x5107, "BUD"}, {0x510D, "WAR"}, {0x520E, "ADR"}, {0x5220, "WES"}, {0x5421, "ALB"},
        {0x542F, "YOR"}, {0x5530, "ANK"}, {0x5547, "VEN"}, {0x5748, "BUL"}, {0x574A, "STP"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_dm({c.token}), c.name) << std::hex << c.token;
        EXPECT_EQ(decode(c.name), dm({c.token})) << c.name;
    }
}

// Each token is rebuilt as category in the high byte and index in the low byte, e.g. category 0x41
// and index 0x06 give 0x4106, "TUR".
TEST_F(StringCodec, EveryBuiltInNameRoundTrips) {
    int names = 0;
    for (const ZRP_TOKEN_CATEGORY& row : zrp_token_table) {
        ASSERT_LE(row.count, ZRP_TOKEN_NAMES_PER_CATEGORY);
        for (uint8_t i = 0; i < row.count; i++) {
            uint16_t token = static_cast<uint16_t>(row.category << 8 | row.names[i].index);
            EXPECT_EQ(encode_dm({token}), row.names[i].name);
            EXPECT_EQ(decode(row.names[i].name), dm({token}));
            names++;
        }
    }
    // The count must match the 215 names the codec fills its tables from, and the last row must be
    // the empty closing row.
    EXPECT_EQ(names, 215);
    EXPECT_EQ(zrp_token_table[ZRP_TOKEN_CATEGORIES - 1].category, 0);
    EXPECT_EQ(zrp_token_table[ZRP_TOKEN_CATEGORIES - 1].count, 0);
}

// Integers print in decimal, consecutive text tokens merge into one quoted text, and an apostrophe
// inside a text is written as it is.
TEST_F(StringCodec, EncodesGameMessages) {
    const struct {
        Tokens tokens;
        const char* text;
    } cases[] = {
        {cat({{NME, OPEN}, text("Bot"), {CLOSE}}), "NME ( 'Bot' )"},
        {{HLO, OPEN, ENG, CLOSE, OPEN, 1234, CLOSE, OPEN, OPEN, LVL, 10, CLOSE, CLOSE},
         "HLO ( ENG ) ( 1234 ) ( ( LVL 10 ) )"},
        {text("AB"), "'AB'"},
        {{}, ""},
        {{0x3FFF}, "16383"},
        {{0x2000}, "8192"},
        {{0}, "0"},
        {cat({text("a"), {0}, text("b")}), "'a' 0 'b'"},
        // The character 0 writes nothing, not even an early terminator.
        {cat({text("x"), {0x4B00}, text("y")}), "'xy'"},
        {{0x4B00}, "''"},
        {cat({{SND, OPEN}, text("it's"), {CLOSE}}), "SND ( 'it's' )"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_dm(c.tokens), c.text);
    }
    // The empty DM gives an empty text whose result, 1, is the terminator alone.
    EXPECT_EQ(encode(dm(cat({{NME, OPEN}, text("Bot"), {CLOSE}}))).result, 14);
    EXPECT_EQ(encode(dm({})).result, 1);
}

// A token with no name prints as "?" and four upper-case hex digits, e.g. "?FFFF"; a "?" starts no
// element, so the decoder refuses the whole text.
TEST_F(StringCodec, TokenWithoutANamePrintsAPlaceholderTheDecoderRefuses) {
    for (uint16_t token : {0x4C00, 0x5300, 0x4107, 0x5FFF, 0xFFFF}) {
        std::string s = encode_dm({OPEN, token, CLOSE});
        char expect[32];
        snprintf(expect, sizeof expect, "( ?%04X )", token);
        EXPECT_EQ(s, expect);
        EXPECT_TRUE(decode(s).empty()) << s;
    }
}

// Blanks between elements are optional ("12AUS", "SUB(("), brackets need not balance, blank-only
// text gives an empty DM, adjacent quoted texts join, and inside quotes blanks, brackets and
// digits are plain characters.
TEST_F(StringCodec, DecodesGameMessages) {
    const struct {
        const char* text;
        Tokens tokens;
    } cases[] = {
        {"NME ( 'Bot' )", cat({{NME, OPEN}, text("Bot"), {CLOSE}})},
        {"SUB(( ENG AMY PAR ) MTO BUR)", {SUB, OPEN, OPEN, ENG, AMY, PAR, CLOSE, MTO, BUR, CLOSE}},
        {"NME(", {NME, OPEN}},
        {"", {}},
        {"   ", {}},
        {"''", {}},
        {"'a''b'", text("ab")},
        {"'a b ( 1'", text("a b ( 1")},
        {"12AUS", {12, AUS}},
        {"0 8191 8192 16383", {0, 8191, 0x2000, 0x3FFF}},
        {"00042", {42}},
        {"'\xE9'", {0x4BE9}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.text), dm(c.tokens)) << c.text;
    }
    // An empty DM is just the header: type 0x02 and a zero body length.
    EXPECT_EQ(decode(""), (Bytes{0x02, 0x00, 0x00, 0x00}));
}

// Names must be upper case and whole, integers at most 16383 and unsigned, only blanks separate
// elements, and local-message text must be exactly one of the two requests.
TEST_F(StringCodec, RefusesMalformedText) {
    const char* cases[] = {
        "abc",
        "XYZ",
        "Aus",
        "AUS FRx",     // unknown names
        "NME ( 'Bot",  // quote never closed
        "'",           // a lone apostrophe at the very end
        "NM",
        "ENG A",
        "ENG AU",  // a name cut short by the end of the text
        "16384",
        "99999",
        "123456789012345678901234567890",  // beyond the token's 14 bits
        "-1",
        "\tAUS",
        "AUS\n",
        "{",
        "?4C00",
        "[",  // characters that start no element
        "<<< CONNECTX",
        "<<<",
        "<<< listen",
        "<<< CONNECT ",
        "<<<CONNECT",  // not a request
    };
    for (const char* c : cases) {
        EXPECT_TRUE(decode(c).empty()) << c;
    }
}

// Each buffer is allocated at exactly its length with no terminator, so any read past length
// leaves the allocation; "123" with length 2 reads only "12", and "NME" with length 2 is the
// refused "NM".
TEST_F(StringCodec, DecodeStopsAtTheGivenLength) {
    // Texts in buffers without a terminator: the decoder reads exactly length bytes.
    const struct {
        const char* bytes;
        size_t length;
        bool decodes;
        Tokens tokens;
    } cases[] = {
        {"NME", 3, true, {NME}},       {"NME", 2, false, {}},  {"'ab", 3, false, {}},
        {"'ab'", 4, true, text("ab")}, {"123", 2, true, {12}}, {"( )x", 3, true, {OPEN, CLOSE}},
        {"AUS\0ENG", 7, true, {AUS}},  // a terminator within the length still ends the text
    };
    for (const auto& c : cases) {
        char* buf = static_cast<char*>(malloc(c.length));
        memcpy(buf, c.bytes, c.length);
        uint8_t* raw = static_cast<uint8_t*>(zrp_codex_string_decode_text(codex, buf, c.length));
        free(buf);
        EXPECT_EQ(raw != nullptr, c.decodes) << c.bytes;
        if (raw != nullptr) {
            EXPECT_EQ(Bytes(raw, raw + zrp_msg_size(raw)), dm(c.tokens)) << c.bytes;
        }
        free(raw);
    }
}

// 4 header bytes plus 2 * 32765 token bytes make 65534, within the 65535-byte raw buffer; one more
// token of any kind would need 65536.
TEST_F(StringCodec, DecodedMessageFitsItsBuffer) {
    // 65535 bytes hold the header and 32765 tokens.
    std::string full;
    for (int i = 0; i < 32765; i++) full += "(";
    Bytes raw = decode(full);
    ASSERT_EQ(raw.size(), 4u + 2 * 32765);
    EXPECT_EQ(zrp_msg_length(raw.data()), 65530);
    EXPECT_TRUE(decode(full + "(").empty());
    EXPECT_TRUE(decode(full + "'x'").empty());
    EXPECT_TRUE(decode(full + "7").empty());
}

// 21845 * 6 = 131070 bytes, plus "1" is 131071 characters, and the terminator makes 131072, the DM
// text size; the result equals that size.
TEST_F(StringCodec, TextThatDoesNotFitItsBufferIsNotDelivered) {
    // "16383 " is 6 bytes, "1 " 2: 21845 of the first and one of the second fill 131072 bytes
    // exactly, the last blank becoming the terminator.
    Tokens tokens(21845, 0x3FFF);
    tokens.push_back(1);
    Encoded e = encode(dm(tokens));
    ASSERT_TRUE(e.present);
    EXPECT_EQ(e.result, ZRP_CODEX_STRING_DM_TEXT_SIZE);
    EXPECT_EQ(e.text.size(), static_cast<size_t>(ZRP_CODEX_STRING_DM_TEXT_SIZE - 1));
    EXPECT_EQ(e.text.substr(e.text.size() - 7), "16383 1");

    // A second "1" needs 2 more bytes than the buffer holds, so nothing is delivered and the
    // result is 0.
    tokens.push_back(1);
    e = encode(dm(tokens));
    EXPECT_FALSE(e.present);
    EXPECT_EQ(e.result, 0);

    // A quoted text that cannot be closed.
    Tokens quoted(21845, 0x3FFF);
    // After 131070 bytes, "'A'" and a terminator would need 4 more, 131074 in all, so the quoted
    // text can never be closed.
    quoted.push_back(0x4B41);
    e = encode(dm(quoted));
    EXPECT_FALSE(e.present);
    EXPECT_EQ(e.result, 0);
}

// Brackets, double quotes and blanks inside a text survive because they stay inside the quotes.
TEST_F(StringCodec, GameMessagesRoundTrip) {
    const Tokens messages[] = {
        cat({{NME, OPEN}, text("Bot 1.0 (c) \"x\""), {CLOSE, OPEN}, text("v2"), {CLOSE}}),
        {HLO, OPEN, ENG, CLOSE, OPEN, 8191, CLOSE, OPEN, OPEN, LVL, 8000, CLOSE, CLOSE},
        {0x4815, OPEN, AUS, 0x5107, 0x5545, CLOSE, OPEN, FRA, 0x5533, 0x553C, CLOSE},             // SCO
        {0x480E, OPEN, 0x4700, 1901, CLOSE, OPEN, ENG, FLT, OPEN, 0x574A, 0x4608, CLOSE, CLOSE},  // NOW
        {0x4811, OPEN, 0x4702, 1901, CLOSE, OPEN, OPEN, AUS, AMY, 0x5107, CLOSE, MTO, 0x5002, CLOSE, OPEN, 0x4500,
         CLOSE},  // ORD
        cat({{SND, OPEN, ENG, FRA, CLOSE, OPEN, 0x4A1A, OPEN}, text("hello there"), {CLOSE, CLOSE}}),
        {0x2000, 0x2ABC, 0x3FFF, 0, 1, 9, 10},
        text("a"),
        {},
    };
    for (const Tokens& t : messages) {
        std::string s = encode_dm(t);
        EXPECT_EQ(decode(s), dm(t)) << s;
    }
}

TEST_F(StringCodec, RandomMessagesRoundTrip) {
    std::vector<uint16_t> named;
    for (const ZRP_TOKEN_CATEGORY& row : zrp_token_table)
        for (uint8_t i = 0; i < row.count; i++)
            named.push_back(static_cast<uint16_t>(row.category << 8 | row.names[i].index));
    // A fixed seed makes every failing message reproducible.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 300; round++) {
        // Lengths run from 0 to 59 tokens, each equally likely to be a named token, an integer
        // below 0x4000 or a text character.
        Tokens t(rng() % 60);
        for (uint16_t& tok : t) {
            switch (rng() % 3) {
                case 0:
                    tok = named[rng() % named.size()];
                    break;
                case 1:
                    tok = static_cast<uint16_t>(rng() % 0x4000);
                    break;
                default: {
                    uint8_t c;
                    do c = static_cast<uint8_t>(rng());
                    while (c == 0 || c == '\'');
                    tok = static_cast<uint16_t>(0x4B00 | c);
                }
            }
        }
        std::string s = encode_dm(t);
        ASSERT_EQ(decode(s), dm(t)) << s;
    }
}

TEST_F(StringCodec, LocalMessages) {
    const struct {
        uint16_t event;
        const char* text;
    } cases[] = {
        {ZRP_LOCAL_EVENT_CONNECT, "<<< CONNECT"},        {ZRP_LOCAL_EVENT_CONNECTED, ">>> CONNECTED - Okay"},
        {ZRP_LOCAL_EVENT_LISTEN, "<<< LISTEN"},          {ZRP_LOCAL_EVENT_OUT_OF_MEMORY, ">>> OUT OF MEMORYOkay"},
        {ZRP_LOCAL_EVENT_ACCEPTED, ">>> ACCEPT - Okay"}, {ZRP_LOCAL_EVENT_READ, ">>> READ - Okay"},
        {ZRP_LOCAL_EVENT_WRITE, ">>> WRITE - Okay"},     {ZRP_LOCAL_EVENT_CLOSE, ">>> CLOSE - Okay"},
    };
    for (const auto& c : cases) {
        Encoded e = encode(lm(c.event, 0));
        ASSERT_TRUE(e.present);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.result, static_cast<int>(strlen(c.text)) + 1);
    }
    // ">>> CLOSE - Okay" is 16 characters, result 17; "<<< CONNECT" is 11, result 12.
    EXPECT_EQ(encode(lm(ZRP_LOCAL_EVENT_CLOSE, 0)).result, 17);
    EXPECT_EQ(encode(lm(ZRP_LOCAL_EVENT_CONNECT, 0)).result, 12);

    // An event with no phrase gives no text and a result of 0.
    Encoded unknown = encode(lm(8, 0));
    EXPECT_FALSE(unknown.present);
    EXPECT_EQ(unknown.result, 0);

    EXPECT_EQ(decode("<<< CONNECT"), lm(ZRP_LOCAL_EVENT_CONNECT, 0));
    // 12 bytes: type 0xFF, big-endian length 8, then the error at offset 4 and the event at offset
    // 8, read here in host byte order with memcpy.
    Bytes listen = decode("<<< LISTEN");
    ASSERT_EQ(listen.size(), 12u);
    EXPECT_EQ(Bytes(listen.begin(), listen.begin() + 4), (Bytes{0xFF, 0x00, 0x00, 0x08}));
    uint32_t err;
    uint16_t event;
    memcpy(&err, &listen[4], 4);
    memcpy(&event, &listen[8], 2);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(event, ZRP_LOCAL_EVENT_LISTEN);
}

// The expected text is the system's text for each code with trailing CR and LF removed, replacing
// "Okay"; the appended part may be at most ZRP_CODEX_STRING_ERROR_TEXT_SIZE characters and hold no
// line break.
TEST_F(StringCodec, LocalMessageWithAnErrorCarriesTheSystemText) {
    for (uint32_t err : {10054u, 10061u, 10035u, 1u, 0x7FFFFFF0u}) {
        char system[256] = "";
        DWORD n = FormatMessage(err, system, 101);
        std::string expect(system, n);
        while (!expect.empty() && (expect.back() == '\r' || expect.back() == '\n')) expect.pop_back();

        Encoded e = encode(lm(ZRP_LOCAL_EVENT_CLOSE, err));
        ASSERT_TRUE(e.present);
        EXPECT_EQ(e.text, ">>> CLOSE - " + expect) << err;
        EXPECT_LE(e.text.size(), strlen(">>> CLOSE - ") + ZRP_CODEX_STRING_ERROR_TEXT_SIZE);
        EXPECT_EQ(e.text.find_first_of("\r\n"), std::string::npos) << e.text;
        EXPECT_EQ(e.result, static_cast<int>(e.text.size()) + 1);
    }
    // A code the system has no text for: nothing is appended.
    Encoded unknown = encode(lm(ZRP_LOCAL_EVENT_CLOSE, 999999));
    ASSERT_TRUE(unknown.present);
    EXPECT_EQ(unknown.text, ">>> CLOSE - ");
    // The longest event text with an error still fits the local message's buffer.
    Encoded e = encode(lm(ZRP_LOCAL_EVENT_CONNECTED, 10060));
    ASSERT_TRUE(e.present);
    EXPECT_EQ(e.text.compare(0, 16, ">>> CONNECTED - "), 0);
    // A result below 141 means the text and its terminator fit the 140-byte local-message buffer.
    EXPECT_LT(e.result, ZRP_CODEX_STRING_LM_TEXT_SIZE + 1);
}

// Only DMs and local messages have text; these types give nothing and 0.
TEST_F(StringCodec, OtherMessagesHaveNoText) {
    const Bytes messages[] = {
        {0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x6C, 0x29},  // IM
        {0x04, 0x00, 0x00, 0x02, 0x00, 0x09},              // EM
        {0x03, 0x00, 0x00, 0x00},                          // FM
        {0x05, 0x00, 0x00, 0x00},                          // unknown type
    };
    for (const Bytes& m : messages) {
        Encoded e = encode(m);
        EXPECT_FALSE(e.present) << int(m[0]);
        EXPECT_EQ(e.result, 0);
    }
}

// The RM renames three tokens, yet every built-in power and province name goes, including those of
// tokens it does not list, such as ENG.
TEST_F(StringCodec, RepresentationMessageRenamesPowersAndProvinces) {
    apply_rm(rm({{AUS, "ALP"}, {0x5000, "ONE"}, {0x5501, "TWO"}}));

    EXPECT_EQ(encode_dm({AUS, 0x5000, 0x5501}), "ALP ONE TWO");
    EXPECT_EQ(decode("ALP ONE TWO"), dm({AUS, 0x5000, 0x5501}));
    // Every built-in power and province name is gone, in both directions.
    for (const char* gone : {"AUS", "ENG", "BOH", "BEL", "STP", "WES"}) {
        EXPECT_TRUE(decode(gone).empty()) << gone;
    }
    EXPECT_EQ(encode_dm({ENG}), "?4101");
    // Other categories keep their names.
    EXPECT_EQ(decode("( AMY NME NEC )"), dm({OPEN, AMY, NME, 0x4602, CLOSE}));
    EXPECT_EQ(encode_dm({OPEN, AMY, NME, 0x4602, CLOSE}), "( AMY NME NEC )");
}

TEST_F(StringCodec, EmptyRepresentationMessageKeepsTheBuiltInNames) {
    apply_rm(rm({}));
    EXPECT_EQ(decode("AUS BUL"), dm({AUS, 0x5748}));
    EXPECT_EQ(encode_dm({AUS, 0x5748}), "AUS BUL");
}

// Traced: AUS gets ALP and then BET, so ALP reads as nothing; GAM moves from ENG to FRA, leaving
// ENG unnamed; FLT moves from 0x4201 to 0x5001, so 0x4201 prints as "?4201" while AMY keeps its
// name.
TEST_F(StringCodec, RepresentationMessageKeepsNamesOneToOne) {
    // A later name for a token replaces its earlier one; a later token for a name takes the name
    // from the earlier token; a name from another category moves over to the RM's token.
    apply_rm(rm({{AUS, "ALP"}, {AUS, "BET"}, {ENG, "GAM"}, {FRA, "GAM"}, {0x5001, "FLT"}}));

    EXPECT_TRUE(decode("ALP").empty());
    EXPECT_EQ(decode("BET"), dm({AUS}));
    EXPECT_EQ(encode_dm({AUS}), "BET");

    EXPECT_EQ(decode("GAM"), dm({FRA}));
    EXPECT_EQ(encode_dm({FRA}), "GAM");
    EXPECT_EQ(encode_dm({ENG}), "?4101");

    EXPECT_EQ(decode("FLT"), dm({0x5001}));
    EXPECT_EQ(encode_dm({0x5001}), "FLT");
    EXPECT_EQ(encode_dm({FLT}), "?4201");  // no name is printed that would read back as another token
    EXPECT_EQ(decode("AMY"), dm({AMY}));

    // A second RM (a later connection's) starts from a clean slate again: the earlier names of the
    // standard power and province tokens go with the built-in ones.
    apply_rm(rm({{AUS, "ALP"}}));
    EXPECT_EQ(decode("ALP"), dm({AUS}));
    EXPECT_EQ(encode_dm({AUS}), "ALP");
    EXPECT_TRUE(decode("BET").empty());
    EXPECT_TRUE(decode("GAM").empty());
    EXPECT_EQ(encode_dm({FRA}), "?4102");
}

TEST_F(StringCodec, RepresentationNameShorterThanItsField) {
    // A name is read up to its first NUL when printed, so AB prints but does not decode back, and
    // a field starting with NUL leaves ENG unnamed.
    apply_rm(rm({{AUS, std::string("AB\0", 3)}, {ENG, std::string("\0\0\0", 3)}}));
    EXPECT_EQ(encode_dm({AUS, ENG}), "AB ?4101");
    EXPECT_TRUE(decode("AB").empty());
}

// With no codec, local messages still convert both ways, while DMs and RMs give 0 and no text.
TEST(StringCodecWithoutTables, LocalMessagesStillConvert) {
    // Before the codec is initialised its data is none: local messages need no tables.
    Bytes close = lm(ZRP_LOCAL_EVENT_CLOSE, 0);
    void* coded = nullptr;
    EXPECT_EQ(zrp_codex_string_encode(nullptr, close.data(), &coded), 17);
    free(coded);
    char connect[] = "<<< CONNECT";
    void* raw = zrp_codex_string_decode(nullptr, connect);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(raw), static_cast<uint8_t*>(raw) + 12), lm(ZRP_LOCAL_EVENT_CONNECT, 0));
    free(raw);

    Bytes msg = dm({NME});
    coded = reinterpret_cast<void*>(1);
    EXPECT_EQ(zrp_codex_string_encode(nullptr, msg.data(), &coded), 0);
    EXPECT_EQ(coded, nullptr);
    char name[] = "NME";
    EXPECT_EQ(zrp_codex_string_decode(nullptr, name), nullptr);
    Bytes r = rm({{AUS, "ALP"}});
    EXPECT_EQ(zrp_codex_string_encode(nullptr, r.data(), &coded), 0);
}

// Allocation failure anywhere while the tables are built: no data, nothing leaked.
int g_allocs_until_failure = -1;
// Lets g_allocs_until_failure allocations succeed and fails every later one; -1 never fails.
void* failing_malloc(size_t size) {
    if (g_allocs_until_failure == 0) return nullptr;
    if (g_allocs_until_failure > 0) g_allocs_until_failure--;
    return malloc(size);
}

// total is 4 + 1290 = 1294; n steps by 1 up to 20, then by 97, so early and scattered failure
// points are all tried.
TEST(StringCodecMemory, InitialiseFailsCleanlyAtEveryTableAllocation) {
    // Two tables of 2 allocations each, then 3 per entry and table for 215 names.
    const int total = 2 * 2 + 2 * 3 * 215;
    for (int n = 0; n < total; n += (n < 20 ? 1 : 97)) {
        osk_hash_allocator = failing_malloc;
        g_allocs_until_failure = n;
        void* codex = zrp_codex_string_initialise();
        osk_hash_allocator = malloc;
        g_allocs_until_failure = -1;
        EXPECT_EQ(codex, nullptr) << n;
        if (codex != nullptr) zrp_codex_string_terminate(codex);
    }
    // With exactly total allocations allowed initialise succeeds, which shows total is the whole
    // count the loop had to cover.
    osk_hash_allocator = failing_malloc;
    g_allocs_until_failure = total;
    void* codex = zrp_codex_string_initialise();
    osk_hash_allocator = malloc;
    g_allocs_until_failure = -1;
    EXPECT_NE(codex, nullptr);
    zrp_codex_string_terminate(codex);
}

TEST_F(StringCodec, ConversionsOnAnotherThreadWhileAnRmIsApplied) {
    // The application's thread converts while the network thread applies RMs.
    std::atomic<bool> stop{false};
    // The reader converts a DM holding province 0x5000, whose name the RMs keep changing; a decode
    // may fail if a rename falls between encode and decode, and freeing its null result is
    // harmless.
    std::thread reader([&] {
        const Bytes msg = dm({OPEN, AMY, 0x5000, CLOSE});
        for (int i = 0; i < 2000 && !stop; i++) {
            Bytes copy = msg;
            void* coded = nullptr;
            int n = zrp_codex_string_encode(codex, copy.data(), &coded);
            ASSERT_GT(n, 0);
            void* raw = zrp_codex_string_decode(codex, coded);
            free(raw);
            free(coded);
        }
    });
    // The last RM, i = 199, is odd, so 0x5000 ends as "ONE".
    for (int i = 0; i < 200; i++) {
        Bytes r = rm({{0x5000, i % 2 ? "ONE" : "TWO"}, {AUS, "ALP"}});
        void* coded = nullptr;
        zrp_codex_string_encode(codex, r.data(), &coded);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(encode_dm({0x5000}), "ONE");
}

}  // namespace

namespace {

// An empty string when the file cannot be opened, so the later searches fail instead of crashing.
std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

TEST(StringCodecTrace, TracedConversionsOnTheNetworkThread) {
    const std::string path = ::testing::TempDir() + "zrpcdx1_trace.txt";
    // A return of 1 means tracing started; the thread id set next makes this thread's calls
    // traced.
    ASSERT_EQ(osk_trace_initialise(path.c_str(), 100), 1);
    g_trace_thread_id = GetCurrentThreadId();
    const int indent = g_trace_indent;

    void* codex = zrp_codex_string_initialise();
    ASSERT_NE(codex, nullptr);
    Bytes msg = dm(cat({{NME, OPEN}, text("Bot"), {CLOSE}}));
    void* coded = nullptr;
    ASSERT_EQ(zrp_codex_string_encode(codex, msg.data(), &coded), 14);
    free(coded);
    char unterminated[] = {'N', 'M', 'E', '(', 'X'};
    // Length 4 reads "NME(" and succeeds; length 5 also takes "X", a name cut short by the end,
    // and fails.
    void* raw = zrp_codex_string_decode_text(codex, unterminated, 4);
    EXPECT_NE(raw, nullptr);
    free(raw);
    EXPECT_EQ(zrp_codex_string_decode_text(codex, unterminated, 5), nullptr);
    Bytes r = rm({{AUS, "ALP"}});
    zrp_codex_string_encode(codex, r.data(), &coded);
    zrp_codex_string_terminate(codex);

    // Every function left the stack and the indentation as it found them.
    EXPECT_EQ(g_trace_function_stack, nullptr);
    EXPECT_EQ(g_trace_indent, indent);
    g_trace_thread_id = 0;
    osk_trace_terminate();

    const std::string trace = read_file(path);
    // The first RM finds every built-in name it removes.
    EXPECT_EQ(trace.find("Failed to find the token"), std::string::npos);
    for (const char* line : {"Message encoded as NME ( 'Bot' )", "RET - Length of string: 14", "Decoding NME(\n",
                             "Decoding NME(X\n", "Name cut short by the end of the text", "Found a matching category",
                             "Free the token hash table", "zrp_codex_string_encode_token", "zrpcdx1.cp"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    }
    remove(path.c_str());
}

}  // namespace
