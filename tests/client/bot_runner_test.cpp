// The host-order codec, the runner over a scripted channel that plays the server's part, and one run
// over zrplink's client mode against a raw server socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot_runner.h"
#include "client_test_support.h"
#include "raw_server.h"
#include "wire.h"
#include "zrp_channel.h"

namespace arbitrix::bot::test {
namespace {

class Wire : public ClientTest {};

TEST_F(Wire, GameMessagesTravelInHostOrder) {
    const TokenSeq nme = msg("NME ( 'a' ) ( 'b' )");
    const Bytes bytes = encode_dm(nme);
    ASSERT_EQ(bytes.size(), 4u + 2u * 7u);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[1], 0);
    std::uint16_t length = 0, first = 0;
    std::memcpy(&length, &bytes[2], 2);
    std::memcpy(&first, &bytes[4], 2);
    EXPECT_EQ(length, 14);
    EXPECT_EQ(first, NME.value);
    const Inbound in = decode_inbound(bytes.data(), bytes.size());
    ASSERT_EQ(in.kind, Inbound::Kind::Game) << in.problem;
    EXPECT_EQ(in.message, nme);

    // A DM of no tokens is a message too.
    const Bytes empty = encode_dm(TokenSeq());
    EXPECT_EQ(empty.size(), 4u);
    const Inbound none = decode_inbound(empty.data(), empty.size());
    EXPECT_EQ(none.kind, Inbound::Kind::Game);
    EXPECT_EQ(none.message.length(), 0);
}

TEST_F(Wire, LocalReportsAndRepresentationNamesAreRead) {
    const Bytes local = encode_local(7, 10054);
    ASSERT_EQ(local.size(), 12u);
    const Inbound closed = decode_inbound(local.data(), local.size());
    ASSERT_EQ(closed.kind, Inbound::Kind::Local);
    EXPECT_EQ(closed.event, 7);
    EXPECT_EQ(closed.error, 10054u);

    const Bytes rm = encode_rm({{Token(0x4100), "ARD"}, {Token(0x5000), "HGH"}});
    ASSERT_EQ(rm.size(), 16u);
    const Inbound names = decode_inbound(rm.data(), rm.size());
    ASSERT_EQ(names.kind, Inbound::Kind::Representation);
    ASSERT_EQ(names.names.size(), 2u);
    EXPECT_EQ(names.names[1].first, Token(0x5000));
    EXPECT_EQ(names.names[1].second, "HGH");

    // The variant's names replace the fixed power and province names, and only those.
    apply_representation_names(names.names);
    EXPECT_EQ(msg("ARD HGH NME").to_text(), "ARD HGH NME ");
    Token t;
    EXPECT_FALSE(TokenNameTable::instance().find_token("AUS", t));
    // An RM without such names (the server sends its own names for every map) changes nothing.
    apply_representation_names({});
    apply_representation_names({{NME, "XYZ"}});
    EXPECT_TRUE(TokenNameTable::instance().find_token("ARD", t));
    EXPECT_TRUE(TokenNameTable::instance().find_token("NME", t));
}

TEST_F(Wire, MalformedMessagesAreRecognised) {
    auto with_length = [](std::uint8_t type, std::uint16_t length, std::size_t body) {
        Bytes b(4 + body, 0);
        b[0] = type;
        std::memcpy(&b[2], &length, 2);
        return b;
    };
    Bytes unbalanced = encode_dm(msg("NME ( 'a' )"));
    unbalanced.resize(unbalanced.size() - 2);  // the closing bracket cut off
    const std::uint16_t shorter = static_cast<std::uint16_t>(unbalanced.size() - 4);
    std::memcpy(&unbalanced[2], &shorter, 2);
    struct Case {
        const char* what;
        Bytes bytes;
        Inbound::Kind kind;
    };
    const Case cases[] = {
        {"shorter than a header", Bytes{2, 0, 0}, Inbound::Kind::Malformed},
        {"length beyond the bytes", with_length(2, 4, 2), Inbound::Kind::Malformed},
        {"length short of the bytes", with_length(2, 2, 4), Inbound::Kind::Malformed},
        {"odd DM body", with_length(2, 3, 3), Inbound::Kind::Malformed},
        {"unbalanced brackets", unbalanced, Inbound::Kind::Malformed},
        {"local message of 6 bytes", with_length(255, 6, 6), Inbound::Kind::Malformed},
        {"RM of 7 bytes", with_length(1, 7, 7), Inbound::Kind::Malformed},
        {"another type", with_length(9, 2, 2), Inbound::Kind::Other},
    };
    for (const Case& c : cases) {
        const Inbound in = decode_inbound(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(in.kind, c.kind) << c.what;
        if (c.kind == Inbound::Kind::Malformed) {
            EXPECT_FALSE(in.problem.empty()) << c.what;
        }
    }
}

// Plays the server's part: messages queued for the client, and an answer function for each DM the
// client sends. When the queue is empty the channel reports a time-out (or the close, once closed).
class ScriptedServer : public Channel {
public:
    using Answer = std::function<void(const TokenSeq&, ScriptedServer&)>;
    explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {}

    void queue(Bytes b) { inbox_.push_back(std::move(b)); }
    void queue(const TokenSeq& m) { queue(encode_dm(m)); }
    void close() { closed_ = true; }
    const std::vector<TokenSeq>& received() const { return received_; }

    bool send(const Bytes& message) override {
        const Inbound in = decode_inbound(message.data(), message.size());
        EXPECT_EQ(in.kind, Inbound::Kind::Game);
        received_.push_back(in.message);
        answer_(in.message, *this);
        return true;
    }
    Receive receive(Bytes& message, int) override {
        if (inbox_.empty()) return closed_ ? Receive::Closed : Receive::Timeout;
        message = std::move(inbox_.front());
        inbox_.pop_front();
        return Receive::Message;
    }

private:
    Answer answer_;
    std::deque<Bytes> inbox_;
    std::vector<TokenSeq> received_;
    bool closed_ = false;
};

class Runner : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        variant_ = read_variant("standard");
        game = GameState{};
        // One log a test: ctest runs the tests of this file side by side.
        log_path_ = ::testing::TempDir() + "testclient_runner_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_log.txt";
        std::remove(log_path_.c_str());  // an earlier run's
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The server of a two-turn game: YES and MAP to NME, the map, HLO with SCO and NOW once it is
    // accepted, THX for every order, and after the second turn's GOF, OFF.
    ScriptedServer::Answer game_server() {
        return [this](const TokenSeq& m, ScriptedServer& server) {
            const Token c = m.first_token();
            if (c == NME) {
                server.queue(TokenSeq(YES) & m);
                server.queue(msg("MAP ( 'standard' )"));
            } else if (c == MDF) {
                server.queue(variant_.mdf);
            } else if (c == YES) {
                server.queue(msg("HLO ( ENG ) ( 99 ) ( ( LVL 0 ) )"));
                server.queue(variant_.sco);
                server.queue(variant_.now);
            } else if (c == SUB) {
                for (int i = 1; i < m.submessage_count(); ++i)
                    server.queue((TokenSeq(THX) & m.get_submessage(i)) & TokenSeq(MBV));
            } else if (c == GOF) {
                server.queue(msg("YES ( GOF )"));
                if (++gofs_ == 1) {
                    for (const TokenSeq& ord : hold_results(variant_.now)) server.queue(ord);
                    server.queue(msg("NOW ( FAL 1901 ) ( ENG FLT NTH ) ( ENG FLT LON ) ( ENG AMY LVP )"));
                } else {
                    server.queue(TokenSeq(OFF));
                }
            }
        };
    }

    Variant variant_;
    std::string log_path_;
    int gofs_ = 0;
};

TEST_F(Runner, PlaysAScriptedGameToTheEndAndLogsEveryMessage) {
    ScriptedServer server(game_server());
    server.queue(encode_local(1, 0));
    server.queue(encode_rm(variant_.names));
    BotConfig c;
    c.name = "alpha";
    c.version = "v1";
    BotSession session(c);
    MessageLog log;
    ASSERT_TRUE(log.open(log_path_));
    std::string why;
    EXPECT_EQ(run_bot(session, server, log, why, 1000), EXIT_FINISHED) << why;
    EXPECT_EQ(session.turns_seen(), 2);
    // NME, MDF, YES ( MAP ), then SUB and GOF twice.
    ASSERT_EQ(server.received().size(), 7u);
    EXPECT_EQ(server.received()[0].to_text(), "NME ( 'alpha' ) ( 'v1' ) ");

    const std::string text = read_file(log_path_);
    struct stat st {};
    ASSERT_EQ(::stat(log_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log shows the passcode";
    const std::regex sent(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z << NME \( 'alpha' \) \( 'v1' \) \n)");
    EXPECT_TRUE(std::regex_search(text, sent)) << text;
    EXPECT_NE(text.find("Z >> HLO ( ENG ) ( 99 ) ( ( LVL 0 ) ) \n"), std::string::npos);
    EXPECT_NE(text.find("Z >> OFF \n"), std::string::npos);
    EXPECT_NE(text.find("Z == connected, error 0\n"), std::string::npos);
    // Every DM sent and received is on a line of its own: 7 sent, and the received ones counted here.
    std::size_t out = 0, in = 0;
    for (std::size_t at = 0; (at = text.find(" << ", at)) != std::string::npos; ++at) ++out;
    for (std::size_t at = 0; (at = text.find(" >> ", at)) != std::string::npos; ++at) ++in;
    EXPECT_EQ(out, 7u);
    // YES MAP, MDF, HLO SCO NOW, THX x3, YES, ORD x22, NOW, THX x3, YES OFF
    EXPECT_EQ(in, 2u + 1u + 3u + 3u + 1u + 22u + 1u + 3u + 2u);
}

TEST_F(Runner, TheLogIsOwnerOnlyWhenItMakesTheFileAndLeavesAnExistingFilesModeAlone) {
    struct stat st {};
    // Made here: its owner's alone, whatever the umask lets through.
    const mode_t umask_before = ::umask(0);
    MessageLog made;
    const bool opened = made.open(log_path_);
    ::umask(umask_before);
    ASSERT_TRUE(opened);
    made.event("first");
    ASSERT_EQ(::stat(log_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // There already, and not made for the log (a shared file, a device): emptied and written, its mode
    // as it was.
    ASSERT_EQ(::chmod(log_path_.c_str(), 0644), 0);
    MessageLog existing;
    ASSERT_TRUE(existing.open(log_path_));
    existing.event("second");
    ASSERT_EQ(::stat(log_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the log changed the mode of a file it did not make";
    const std::string text = read_file(log_path_);
    EXPECT_EQ(text.find("first"), std::string::npos) << text;
    EXPECT_NE(text.find("Z == second\n"), std::string::npos) << text;

    // A folder that is not there: no log.
    MessageLog nowhere;
    EXPECT_FALSE(nowhere.open(::testing::TempDir() + "testclient_no_such_folder/log.txt"));
}

TEST_F(Runner, AHoldIsLoggedAndEndsWhenReleased) {
    // Held at Fall 1901, the second turn: nothing is sent until another thread, having read the hold
    // in the log, asks for the release.
    ScriptedServer server(game_server());
    server.queue(encode_local(1, 0));
    server.queue(encode_rm(variant_.names));
    BotConfig c;
    c.hold_at = {Turn(1901, FAL)};
    BotSession session(c);
    MessageLog log;
    ASSERT_TRUE(log.open(log_path_));
    std::atomic<bool> release{true};  // asked for before any hold: ignored
    std::atomic<bool> saw_hold{false};
    std::thread releaser([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until && !saw_hold) {
            saw_hold = read_file(log_path_).find("Z == holding at FAL 1901\n") != std::string::npos;
            if (!saw_hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        release = true;
    });
    std::string why;
    const int code = run_bot(session, server, log, why, -1, &release);  // the scripted channel never waits
    releaser.join();
    EXPECT_EQ(code, EXIT_FINISHED) << why;
    EXPECT_TRUE(saw_hold.load());
    EXPECT_EQ(server.received().size(), 7u);
    const std::string text = read_file(log_path_);
    const std::size_t ignored = text.find("== release ignored: not holding\n");
    const std::size_t fall = text.find(">> NOW ( FAL 1901 )");
    const std::size_t held = text.find("== holding at FAL 1901\n");
    const std::size_t released = text.find("== released at FAL 1901\n");
    const std::size_t second_sub = text.find("<< SUB", text.find("<< SUB") + 1);
    ASSERT_NE(ignored, std::string::npos) << text;
    ASSERT_NE(released, std::string::npos) << text;
    EXPECT_LT(ignored, fall);
    EXPECT_LT(fall, held);
    EXPECT_LT(held, released);
    EXPECT_LT(released, second_sub) << text;
}

TEST_F(Runner, ConnectionTroubleEndsTheRunWithItsCode) {
    struct Case {
        const char* what;
        std::vector<Bytes> script;
        bool then_close;
        int code;
        const char* why;
    };
    const Case cases[] = {
        {"refused connection",
         {encode_local(1, 10061)},
         false,
         EXIT_NO_CONNECTION,
         "could not connect: the connection was refused (error 10061)"},
        {"unknown code", {encode_local(1, 111)}, false, EXIT_NO_CONNECTION, "could not connect: error 111"},
        {"socket not set up", {encode_local(2, 1)}, false, EXIT_NO_CONNECTION, "socket"},
        {"closed before any message", {encode_local(7, 0)}, false, EXIT_NO_CONNECTION, "before it was made"},
        {"closed by the server mid-game",
         {encode_local(1, 0), encode_rm({}), encode_local(7, 0)},
         false,
         EXIT_SURPRISE,
         "before OFF"},
        {"read error", {encode_local(1, 0), encode_rm({}), encode_local(5, 104)}, false, EXIT_SURPRISE, "read failed"},
        {"channel closed", {encode_local(1, 0)}, true, EXIT_SURPRISE, "before OFF"},
        {"malformed message",
         {encode_local(1, 0), encode_rm({}), Bytes{2, 0, 9, 9}},
         false,
         EXIT_SURPRISE,
         "malformed"},
        {"silence", {encode_local(1, 0), encode_rm({})}, false, EXIT_SURPRISE, "no message for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game = GameState{};
        ScriptedServer server([](const TokenSeq&, ScriptedServer&) {});
        for (const Bytes& b : c.script) server.queue(b);
        if (c.then_close) server.close();
        BotSession session(BotConfig{});
        MessageLog log;  // no file
        std::string why;
        EXPECT_EQ(run_bot(session, server, log, why, 300), c.code) << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST_F(Runner, JoinsOverZrplinkAndLeavesOnOff) {
    RawServer server;
    ASSERT_NE(server.port(), 0);
    server.start();
    std::string error;
    std::unique_ptr<ZrpChannel> channel = ZrpChannel::open("127.0.0.1", server.port(), error);
    ASSERT_TRUE(channel) << error;
    std::string second_error;
    EXPECT_FALSE(ZrpChannel::open("127.0.0.1", server.port(), second_error)) << "one connection per process";
    BotConfig c;
    c.name = "net";
    c.version = "1";
    BotSession session(c);
    MessageLog log;
    std::string why;
    EXPECT_EQ(run_bot(session, *channel, log, why, 10000), EXIT_FINISHED) << why;
    channel.reset();
    EXPECT_EQ(server.problem(), "");
    const TokenSeq expected = msg("NME ( 'net' ) ( '1' )");
    ASSERT_EQ(server.nme_tokens().size(), static_cast<std::size_t>(expected.length()));
    for (int i = 0; i < expected.length(); ++i)
        EXPECT_EQ(server.nme_tokens()[static_cast<std::size_t>(i)], expected[i].value);
}

}  // namespace
}  // namespace arbitrix::bot::test
