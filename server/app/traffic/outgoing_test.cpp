/*
 * Checks what the outgoing functions hand to the library: the byte layout of each DM, which
 * connections get it, what reaches the message and error logs, and how many bytes are counted.
 * Sends go through the fixture's recorder, read back with sent(), unless a test installs
 * BroadcastRecorder for the library's several-connection send; the intake gate's closed ids are
 * set with on_library_event. The last test traces the size limits token by token, so each error
 * line's number can be derived from MAX_DM_TOKENS and MAX_DM_BODY_BYTES.
 */
#include <cstring>

#include "app_test_support.h"
#include "intake_gate.h"
#include "logs.h"
#include "outgoing.h"

namespace arbitrix::test {
namespace {

using OutgoingTest = AppTest;

// DM headers and tokens are written in host byte order, so a plain memcpy into a uint16 reads them
// back; it also avoids an unaligned read at odd offsets.
std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint16_t v;
    std::memcpy(&v, &bytes[offset], 2);
    return v;
}

TEST_F(OutgoingTest, OneClientGetsAHostOrderDmWithoutTheEndMarker) {
    server.settings.log_all_messages = true;
    // Five tokens make a 10-byte body, so the DM is the 4-byte header plus 10 bytes, 14 in all,
    // with 10 in the length field.
    const TokenSeq m = msg("MAP ( 'ab' )");  // MAP ( 'a' 'b' ): 5 tokens
    send_to_client(m, 5);

    ASSERT_EQ(sent().size(), 1u);
    const std::vector<std::uint8_t>& b = sent()[0].bytes;
    EXPECT_EQ(sent()[0].conn_id, 5);
    ASSERT_EQ(b.size(), 14u);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(u16_at(b, 2), 10);
    const std::uint16_t expected[] = {0x4809, 0x4000, 0x4B61, 0x4B62, 0x4001};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(u16_at(b, 4 + 2 * i), expected[i]) << i;
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), "  5 << MAP ( 'ab' ) \n");

    // The empty message is a header alone.
    EXPECT_EQ(build_dm(msg("")), (std::vector<std::uint8_t>{2, 0, 0, 0}));
    // msg("") is a message of zero tokens and gets a header whose length is 0; a default TokenSeq
    // holds no message at all, so build_dm_into appends nothing and the result is empty.
    EXPECT_TRUE(build_dm(TokenSeq()).empty());
}

TEST_F(OutgoingTest, NothingGoesToIdsOfZeroOrBelowNorIsLogged) {
    server.settings.log_all_messages = true;
    // send_to_client returns before log_message for ids of 0 and below and for a sequence holding
    // no message, so the message log file is never even created.
    for (int id : {0, -1, -7}) send_to_client(msg("OFF"), id);
    reply(REJ, msg("IAM ( ENG ) ( 1 )"), -1);
    send_to_client(TokenSeq(), 3);  // holds no message
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(log_exists(MESSAGE_LOG_FILE));
}

TEST_F(OutgoingTest, BroadcastReachesJoinedConnectedClientsOnceWithOneLogLine) {
    server.settings.log_all_messages = true;
    // Client -1 fails gather_recipients' id check and client 2 its joined check, so only 1 and 3
    // receive, in that order.
    add_client(-1, true, true).departed = true;  // departed player
    add_client(1, true, true);                   // player
    add_client(2, false, false);                 // connected, never introduced itself
    add_client(3, true, false);                  // observer
    broadcast(msg("CCD ( FRA )"));

    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].conn_id, 1);
    EXPECT_EQ(sent()[1].conn_id, 3);
    // The broadcast's DM is built once in BroadcastDms and the same bytes go to every recipient.
    EXPECT_EQ(sent()[0].bytes, sent()[1].bytes);
    EXPECT_EQ(dm_text(sent()[0]), "CCD ( FRA ) ");
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), "ALL << CCD ( FRA ) \n");
}

TEST_F(OutgoingTest, BroadcastWithNobodyJoinedStillLogsItsLine) {
    server.settings.log_all_messages = true;
    add_client(4, false, false);
    // add_broadcast_dm logs the line before hand_broadcast finds the recipient list empty, so the
    // line appears with nothing sent.
    broadcast(msg("OFF"));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), "ALL << OFF \n");
}

TEST_F(OutgoingTest, ReplyEchoesTheWholeReceivedMessage) {
    reply(REJ, msg("NME ( 'Alpha' ) ( 'beta' )"), 2);
    reply(YES, msg("OBS"), 2);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(dm_text(sent()[0]), "REJ ( NME ( 'Alpha' ) ( 'beta' ) ) ");
    EXPECT_EQ(dm_text(sent()[1]), "YES ( OBS ) ");
}

TEST_F(OutgoingTest, PrnCarriesTheReceivedBytesUnchangedAndIsNotLogged) {
    server.settings.log_all_messages = true;
    struct Case {
        std::vector<std::uint16_t> body;
    };
    // The bodies need not be well formed messages: send_prn copies byte_count bytes between PRN (
    // and ) without reading them.
    const Case cases[] = {
        {{0x480C, 0x4000, 0x4B61}},          // NME ( 'a'      : left open
        {{0x4001, 0x480F}},                  // ) OBS          : closes first
        {{}},                                // no tokens at all
        {{0x4000, 0x4000, 0x4001, 0x5FFF}},  // an end marker inside the body travels too
    };
    for (const Case& c : cases) {
        sent().clear();
        const auto b = static_cast<std::int32_t>(c.body.size() * 2);
        send_prn(c.body.data(), b, 0, 6);
        ASSERT_EQ(sent().size(), 1u);
        const std::vector<std::uint8_t>& out = sent()[0].bytes;
        EXPECT_EQ(sent()[0].conn_id, 6);
        // The reply body is b + 6 (the PRN, open and close tokens), and the whole DM adds the
        // 4-byte header: b + 10.
        ASSERT_EQ(out.size(), static_cast<std::size_t>(b) + 10);
        EXPECT_EQ(out[0], 2);
        EXPECT_EQ(out[1], 0);
        EXPECT_EQ(u16_at(out, 2), b + 6);
        EXPECT_EQ(u16_at(out, 4), PRN.value);
        EXPECT_EQ(u16_at(out, 6), OPEN_BRACKET.value);
        if (b > 0) {
            EXPECT_EQ(std::memcmp(&out[8], c.body.data(), static_cast<std::size_t>(b)), 0);
        }
        EXPECT_EQ(u16_at(out, 8 + static_cast<std::size_t>(b)), CLOSE_BRACKET.value);
    }
    // send_prn hands its buffer straight to hand_to_library and never calls log_message.
    EXPECT_FALSE(log_exists(MESSAGE_LOG_FILE));
}

TEST_F(OutgoingTest, HuhPutsErrBeforeTheFailingToken) {
    server.settings.log_all_messages = true;
    // NME is token 0, ( is 1 and 'a' is 2, so position 2 puts ERR before 'a'; position 7, the
    // length, puts it after the last token.
    const TokenSeq m = msg("NME ( 'a' ) ( 'b' )");  // 7 tokens
    struct Case {
        std::int32_t position;
        const char* reply;
    };
    const Case cases[] = {
        {0, "HUH ( ERR NME ( 'a' ) ( 'b' ) ) "},
        {2, "HUH ( NME ( ERR 'a' ) ( 'b' ) ) "},
        {4, "HUH ( NME ( 'a' ) ERR ( 'b' ) ) "},
        {7, "HUH ( NME ( 'a' ) ( 'b' ) ERR ) "},
    };
    std::string expected_log;
    for (const Case& c : cases) {
        sent().clear();
        send_huh(m, c.position, 8);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(dm_text(sent()[0]), c.reply) << c.position;
        // Seven tokens plus ERR plus HUH, ( and ) make 11 tokens: 4 + 2 × 11 = 26 bytes for every
        // position.
        EXPECT_EQ(sent()[0].bytes.size(), 4u + 2u * (7 + 4)) << c.position;
        expected_log += std::string("  8 << ") + c.reply + "\n";
    }
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), expected_log);

    sent().clear();
    // With n = 0 the position is held at 0, and the content is ERR alone.
    send_huh(msg(""), 0, 8);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(dm_text(sent()[0]), "HUH ( ERR ) ");
}

TEST_F(OutgoingTest, AFailedSendIsLoggedForEachRecipient) {
    // With no send_broadcast installed a broadcast calls send once per recipient, so one direct
    // send, two broadcast sends and one PRN give four attempts, each returning 0 and so each
    // logging its own line.
    SendRecorder::fail_sends = true;
    add_client(1);
    add_client(2);
    send_to_client(msg("OFF"), 1);
    broadcast(msg("OFF"));
    const std::vector<std::uint16_t> body = {0x4000};
    send_prn(body.data(), 2, 1, 1);
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "Failed to send message\nFailed to send message\nFailed to send message\nFailed to send message\n");
}

// The library's send to several connections, as the program has it: one call a broadcast.
struct BroadcastRecorder {
    static inline std::vector<std::pair<std::vector<std::uint8_t>, std::vector<int>>> calls;
    static inline bool fail = false;
    static int send(const void* buffer, int length, const int* conn_ids, int count) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        calls.push_back(
            {std::vector<std::uint8_t>(bytes, bytes + length), std::vector<int>(conn_ids, conn_ids + count)});
        // A broadcast counts as queued for all its ids on a nonzero return and for none on 0.
        return fail ? 0 : 1;
    }
    // Installed for one test, with no call recorded yet.
    struct Installed {
        Installed() {
            calls.clear();
            fail = false;
            server_env().send_broadcast = &BroadcastRecorder::send;
        }
        // Restored to null so that later tests fall back to one send per recipient.
        ~Installed() { server_env().send_broadcast = nullptr; }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
    };
};

TEST_F(OutgoingTest, BroadcastIsOneHandOverToTheOpenRecipients) {
    const BroadcastRecorder::Installed recorder;
    add_client(1);
    add_client(2, false, false);  // never introduced itself
    add_client(3);
    add_client(4);
    add_client(5);
    // Client 4 is still in server.clients but the gate treats its id as closed, so it is dropped
    // from the handed ids; 5 is left out and 2 never joined, leaving 1 and 3.
    intake_gate.on_library_event(4, LibraryEvent::closed);  // its close reported, not yet handled
    broadcast(msg("CCD ( FRA )"), {5});
    EXPECT_TRUE(sent().empty()) << "nothing one recipient at a time";
    ASSERT_EQ(BroadcastRecorder::calls.size(), 1u);
    EXPECT_EQ(BroadcastRecorder::calls[0].second, (std::vector<int>{1, 3}));
    EXPECT_EQ(BroadcastRecorder::calls[0].first, build_dm(msg("CCD ( FRA )")));
    const std::uint64_t before = handed_bytes();
    BroadcastRecorder::fail = true;
    broadcast(msg("OFF"));
    EXPECT_EQ(BroadcastRecorder::calls.size(), 2u);
    EXPECT_EQ(BroadcastRecorder::calls[1].second, (std::vector<int>{1, 3, 5}));
    // With queued at 0, count_handed returns before adding, so a failed call adds nothing to
    // handed_bytes.
    EXPECT_EQ(handed_bytes(), before) << "nothing handed over";
    // hand_to_library logs one line for each open recipient past the queued count: here 0 queued
    // of 3 open.
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Failed to send message\nFailed to send message\nFailed to send message\n")
        << "one line for each recipient, as when each is sent its own";
    intake_gate.on_library_event(1, LibraryEvent::closed);
    intake_gate.on_library_event(3, LibraryEvent::closed);
    intake_gate.on_library_event(5, LibraryEvent::closed);
    broadcast(msg("OFF"));
    // With every joined client's id closed, the test expects the library not to be called at all.
    EXPECT_EQ(BroadcastRecorder::calls.size(), 2u) << "nobody open: no call";
}

// Several messages broadcast together, back to back in one array: each reaches the open recipients
// as broadcast() would send it alone, in their order, with its own log line and its own count of
// bytes handed over; one that cannot travel is left out with its error line.
TEST_F(OutgoingTest, BroadcastEachSendsEveryMessageAsBroadcastDoes) {
    const BroadcastRecorder::Installed recorder;
    server.settings.log_all_messages = true;
    add_client(1);
    add_client(2, false, false);  // never introduced itself
    add_client(3);
    add_client(4);
    intake_gate.on_library_event(4, LibraryEvent::closed);
    // MAX_DM_BODY_BYTES / 2 is 32767, so this message is 32768 tokens, one past what a DM carries.
    std::vector<Token> long_tokens(MAX_DM_TOKENS + 1, Token::from_number(1));
    TokenSeq too_long;
    ASSERT_EQ(too_long.set_tokens(long_tokens.data(), MAX_DM_TOKENS + 1), -1);
    const auto back_to_back = [](const std::vector<TokenSeq>& messages, std::vector<Token>& tokens,
                                 std::vector<std::uint32_t>& ends) {
        tokens.clear();
        ends.clear();
        for (const TokenSeq& m : messages) {
            tokens.insert(tokens.end(), m.data(), m.data() + m.length());
            ends.push_back(static_cast<std::uint32_t>(tokens.size()));
        }
    };
    std::vector<Token> tokens;
    std::vector<std::uint32_t> ends;
    // The too-long message is rejected in add_broadcast_dm with its error line and adds no end, so
    // only three DMs are handed over; the empty one still travels as a bare header with its own
    // log line.
    back_to_back({msg("CCD ( FRA )"), too_long, msg(""), msg("OFF")}, tokens, ends);
    const std::uint64_t before = handed_bytes();
    broadcast_each(tokens, ends);
    EXPECT_TRUE(sent().empty()) << "nothing one recipient at a time";
    ASSERT_EQ(BroadcastRecorder::calls.size(), 3u);
    const std::vector<TokenSeq> travelling = {msg("CCD ( FRA )"), msg(""), msg("OFF")};
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < travelling.size(); ++k) {
        EXPECT_EQ(BroadcastRecorder::calls[k].first, build_dm(travelling[k])) << k;
        EXPECT_EQ(BroadcastRecorder::calls[k].second, (std::vector<int>{1, 3})) << k;
        // count_handed multiplies each DM's size by the recipients it was queued for, two here.
        bytes += 2 * build_dm(travelling[k]).size();
    }
    EXPECT_EQ(handed_bytes() - before, bytes);
    EXPECT_EQ(read_log(MESSAGE_LOG_FILE), "ALL << CCD ( FRA ) \nALL << \nALL << OFF \n");
    EXPECT_EQ(read_log(ERROR_LOG_FILE), "Message too long to broadcast - 32768 tokens\n");

    BroadcastRecorder::fail = true;
    back_to_back({msg("OFF"), msg("DRW")}, tokens, ends);
    broadcast_each(tokens, ends);
    EXPECT_EQ(BroadcastRecorder::calls.size(), 5u);
    // Two messages, each failing for two recipients, give four lines after the earlier one.
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "Message too long to broadcast - 32768 tokens\nFailed to send message\nFailed to send message\n"
              "Failed to send message\nFailed to send message\n")
        << "one line for each recipient of each message";
}

TEST_F(OutgoingTest, RepliesLongerThanTheLargestDmAreNotSent) {
    // The largest message travels whole.
    std::vector<Token> tokens(MAX_DM_TOKENS, Token::from_number(1));
    TokenSeq largest;
    ASSERT_EQ(largest.set_tokens(tokens.data(), MAX_DM_TOKENS), -1);
    send_to_client(largest, 1);
    ASSERT_EQ(sent().size(), 1u);
    // 32767 tokens give a 65534-byte body, exactly MAX_DM_BODY_BYTES.
    EXPECT_EQ(u16_at(sent()[0].bytes, 2), MAX_DM_BODY_BYTES);

    // Echoes of a message near the limit would not fit: nothing is sent and nothing is logged as sent.
    sent().clear();
    server.settings.log_all_messages = true;
    TokenSeq received;
    // 32765 tokens: YES ( ) adds 3 for 32768 and HUH ( ERR ) adds 4 for 32769, both over 32767.
    ASSERT_EQ(received.set_tokens(tokens.data(), MAX_DM_TOKENS - 2), -1);
    reply(YES, received, 1);   // + YES ( )
    send_huh(received, 0, 1);  // + HUH ( ERR )
    add_client(1);
    // NOT ( ) also adds 3 tokens; client 1 is added so the broadcast has a recipient and is
    // stopped only by its size.
    broadcast(NOT & received);
    const std::vector<std::uint8_t> body(static_cast<std::size_t>(MAX_DM_BODY_BYTES - 4), 0);
    // 65530 body bytes plus 6 make a 65536-byte reply, over 65534.
    send_prn(body.data(), MAX_DM_BODY_BYTES - 4, 0, 1);  // + PRN ( )
    EXPECT_TRUE(sent().empty());
    // fits_one_dm and send_prn's size check both run before anything is logged or built, so the
    // message log stays absent.
    EXPECT_FALSE(log_exists(MESSAGE_LOG_FILE));
    EXPECT_EQ(read_log(ERROR_LOG_FILE),
              "Message too long to send - 32768 tokens to connection id 1\n"
              "Message too long to send - 32769 tokens to connection id 1\n"
              "Message too long to broadcast - 32768 tokens\n"
              "PRN reply too long to send - 65536 bytes to connection id 1\n");

    // A PRN whose reply just fits goes out.
    send_prn(body.data(), MAX_DM_BODY_BYTES - 6, 0, 1);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(u16_at(sent()[0].bytes, 2), MAX_DM_BODY_BYTES);
}

}  // namespace
}  // namespace arbitrix::test
