#include "bot_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "win32.h"
#include "zrplink.h"
namespace arbitrix::bot {

namespace {

// An error code of the library's reports in words, the platform layer's text without its full stop
// and with a small first letter, then the code: "the connection was refused (error 10061)".
std::string error_words(std::uint32_t code) {
    char text[256] = {};
    std::string words(text, FormatMessage(code, text, sizeof text));
    while (!words.empty() && (words.back() == '.' || words.back() == ' ')) words.pop_back();
    if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z') words[0] = static_cast<char>(words[0] - 'A' + 'a');
    const std::string number = "error " + std::to_string(code);
    return words.empty() ? number : words + " (" + number + ")";
}

constexpr int POLL_MS = 100;
// While holding, the release is looked at this often.
constexpr int HOLD_POLL_MS = 10;

int hold_poll_ms(const BotSession& session, const std::atomic<bool>* release) {
    return release != nullptr && session.holding() ? HOLD_POLL_MS : POLL_MS;
}

}  // namespace

bool MessageLog::open(const std::string& path) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    // The log holds the power's passcode (in HLO): a file made here is its owner's alone. A file that
    // is there already (the operator's, /dev/null) is written as it is, its mode left alone. A file
    // made or removed by someone else between the two tries gets a try more.
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) ::close(fd);
    return file_ != nullptr;
}

MessageLog::~MessageLog() {
    if (file_ != nullptr) std::fclose(file_);
}

void MessageLog::line(const char* direction, const std::string& text) {
    if (file_ == nullptr) return;
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::fprintf(file_, "%s.%03dZ %s%s\n", stamp, static_cast<int>(millis), direction, text.c_str());
    std::fflush(file_);
}

namespace {

// One run of a session over its channel: the phases of run_bot, with the state they share.
class BotRun {
public:
    BotRun(BotSession& session, Channel& channel, MessageLog& log, std::string& why, int idle_limit_ms,
           std::atomic<bool>* release)
        : session_(session),
          channel_(channel),
          log_(log),
          why_(why),
          idle_limit_ms_(idle_limit_ms),
          release_(release) {}

    int run() {
        Bytes bytes;
        while (session_.status() == BotSession::Status::Running) {
            if (take_release()) continue;
            const Channel::Receive r = channel_.receive(bytes, hold_poll_ms(session_, release_));
            if (r == Channel::Receive::Timeout) {
                count_idle();
                continue;
            }
            idle_ms_ = 0;
            if (r == Channel::Receive::Closed) {
                log_.event("channel closed");
                session_.on_closed("the channel closed");
                break;
            }
            if (const std::optional<int> code = handle(decode_inbound(bytes.data(), bytes.size()))) return *code;
        }
        return outcome();
    }

private:
    // Sends the session's answers in order, and logs the start of a hold.
    void send_all(const std::vector<TokenSeq>& messages) {
        for (const TokenSeq& m : messages) {
            log_.sent(m);
            if (!channel_.send(encode_dm(m))) {
                session_.on_closed("a message could not be queued");
                return;
            }
        }
        const std::string holding_at = session_.holding() ? session_.turn_name() : std::string();
        if (!holding_at.empty() && holding_at != held_at_) log_.event("holding at " + holding_at);
        held_at_ = holding_at;
    }

    // A release that was asked for, taken and acted on; false when none was.
    bool take_release() {
        if (release_ == nullptr || !release_->exchange(false)) return false;
        if (session_.holding()) {
            log_.event("released at " + session_.turn_name());
            send_all(session_.release());
        } else {
            log_.event("release ignored: not holding");
        }
        return true;
    }

    // A wait that ended without a message: the run fails once it has gone quiet for idle_limit_ms.
    void count_idle() {
        idle_ms_ += hold_poll_ms(session_, release_);
        if (idle_limit_ms_ >= 0 && idle_ms_ >= idle_limit_ms_) {
            log_.event("no message for " + std::to_string(idle_ms_) + " ms");
            session_.on_closed("no message for " + std::to_string(idle_ms_) + " ms");
        }
    }

    // One message from the channel; the exit code when it ends the run.
    std::optional<int> handle(const Inbound& in) {
        switch (in.kind) {
            case Inbound::Kind::Local:
                return handle_local(in);
            case Inbound::Kind::Representation:
                log_.event("representation message of " + std::to_string(in.names.size()) + " names");
                send_all(session_.on_ready(in.names));
                break;
            case Inbound::Kind::Game:
                log_.received(in.message);
                send_all(session_.on_message(in.message));
                break;
            case Inbound::Kind::Malformed:
                log_.event("malformed message: " + in.problem);
                session_.on_surprise("a malformed message: " + in.problem);
                break;
            case Inbound::Kind::Other:
                log_.event("message of type " + std::to_string(in.type) + " ignored");
                break;
        }
        return std::nullopt;
    }

    // The library's report on the connection; the exit code when no connection could be made.
    std::optional<int> handle_local(const Inbound& in) {
        if (in.event == ZRP_LOCAL_EVENT_CONNECTED) {
            log_.event("connected, error " + std::to_string(in.error));
            if (in.error != 0) {
                why_ = "could not connect: " + error_words(in.error);
                return EXIT_NO_CONNECTION;
            }
            connected_ = true;
        } else if (in.event == ZRP_LOCAL_EVENT_LISTEN) {
            log_.event("socket could not be set up, error " + std::to_string(in.error));
            why_ = "could not set up the socket: " + error_words(in.error);
            return EXIT_NO_CONNECTION;
        } else if (in.event == ZRP_LOCAL_EVENT_READ || in.event == ZRP_LOCAL_EVENT_WRITE ||
                   in.event == ZRP_LOCAL_EVENT_CLOSE) {
            const std::string what = in.event == ZRP_LOCAL_EVENT_READ    ? "read failed"
                                     : in.event == ZRP_LOCAL_EVENT_WRITE ? "write failed"
                                                                         : "closed";
            log_.event("connection " + what + ", error " + std::to_string(in.error));
            if (!connected_) {
                why_ = "the connection " + what + " before it was made";
                return EXIT_NO_CONNECTION;
            }
            session_.on_closed("connection " + what);
        } else {
            log_.event("local event " + std::to_string(in.event) + ", error " + std::to_string(in.error));
        }
        return std::nullopt;
    }

    // The exit code of a session that no longer runs.
    int outcome() {
        switch (session_.status()) {
            case BotSession::Status::Finished:
                log_.event("finished");
                return EXIT_FINISHED;
            case BotSession::Status::Failed:
                why_ = session_.failure();
                log_.event("failed: " + why_);
                return EXIT_SURPRISE;
            case BotSession::Status::Running:
                break;
        }
        why_ = "ended while running";
        return EXIT_SURPRISE;
    }

    BotSession& session_;
    Channel& channel_;
    MessageLog& log_;
    std::string& why_;
    const int idle_limit_ms_;
    std::atomic<bool>* const release_;
    bool connected_ = false;
    std::string held_at_;  // the turn whose hold is logged
    int idle_ms_ = 0;
};

}  // namespace

int run_bot(BotSession& session, Channel& channel, MessageLog& log, std::string& why, int idle_limit_ms,
            std::atomic<bool>* release) {
    return BotRun(session, channel, log, why, idle_limit_ms, release).run();
}

}  // namespace arbitrix::bot
