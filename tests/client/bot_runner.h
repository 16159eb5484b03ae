// Drives a BotSession over a byte channel: reads each message the channel delivers (host-order
// representation), hands it to the session, sends the session's answers and writes every game message
// sent and received to the message log.
#ifndef ARBITRIX_TESTS_CLIENT_BOT_RUNNER_H
#define ARBITRIX_TESTS_CLIENT_BOT_RUNNER_H

#include <atomic>
#include <cstdio>
#include <string>

#include "bot_session.h"
#include "wire.h"

namespace arbitrix::bot {

// One connection's messages in the host-order representation. The zrplink channel is the real one;
// tests script their own.
class Channel {
public:
    enum class Receive { Message, Timeout, Closed };
    virtual ~Channel() = default;
    // Queues one message for the server; false when it could not be queued.
    virtual bool send(const Bytes& message) = 0;
    // Waits up to timeout_ms for the next message from the library.
    virtual Receive receive(Bytes& message, int timeout_ms) = 0;
};

// Text lines, one per message: an ISO 8601 UTC timestamp with milliseconds, then "<< " for a message
// sent or ">> " for one received, then the message's text form; and "== " lines for connection events.
// Flushed after every line. A log without a file writes nothing.
class MessageLog {
public:
    MessageLog() = default;
    // Opens path for writing: a file it creates is readable and writable by its owner only, since the
    // log shows the power's passcode; a file that is there already is emptied and keeps its mode.
    // False when it cannot be opened.
    bool open(const std::string& path);
    ~MessageLog();
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    void sent(const TokenSeq& message) { line("<< ", message.to_text()); }
    void received(const TokenSeq& message) { line(">> ", message.to_text()); }
    void event(const std::string& text) { line("== ", text); }

private:
    void line(const char* direction, const std::string& text);
    std::FILE* file_ = nullptr;
};

// Exit codes of the client program.
inline constexpr int EXIT_FINISHED = 0;       // the server said OFF
inline constexpr int EXIT_SURPRISE = 1;       // a protocol surprise: see the session's failure
inline constexpr int EXIT_NO_CONNECTION = 2;  // no connection could be made, or bad arguments

// Runs the session until it has finished or failed, or the channel closes. idle_limit_ms bounds the
// wait for any one message (-1: no bound; a run that goes quiet that long fails). When the session
// begins to hold, the log says "holding at <turn>"; release, when given, is looked at between
// messages: once set, it is cleared and ends the hold ("released at <turn>"; "release ignored" when
// nothing held). Returns one of the exit codes above; why holds the reason for a non-zero one.
int run_bot(BotSession& session, Channel& channel, MessageLog& log, std::string& why, int idle_limit_ms = -1,
            std::atomic<bool>* release = nullptr);

}  // namespace arbitrix::bot

#endif
