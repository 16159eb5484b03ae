#include "bot_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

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
    // The log holds the power's passcode (in HLO): readable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::fchmod(fd, 0600) != 0) {  // an older file keeps its mode otherwise
        ::close(fd);
        return false;
    }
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

int run_bot(BotSession& session, Channel& channel, MessageLog& log, std::string& why, int idle_limit_ms,
            std::atomic<bool>* release) {
    bool connected = false;
    std::string held_at;  // the turn whose hold is logged
    auto send_all = [&](const std::vector<TokenSeq>& messages) {
        for (const TokenSeq& m : messages) {
            log.sent(m);
            if (!channel.send(encode_dm(m))) {
                session.on_closed("a message could not be queued");
                return;
            }
        }
        const std::string holding_at = session.holding() ? session.turn_name() : std::string();
        if (!holding_at.empty() && holding_at != held_at) log.event("holding at " + holding_at);
        held_at = holding_at;
    };
    int idle_ms = 0;
    Bytes bytes;
    while (session.status() == BotSession::Status::Running) {
        if (release != nullptr && release->exchange(false)) {
            if (session.holding()) {
                log.event("released at " + session.turn_name());
                send_all(session.release());
            } else {
                log.event("release ignored: not holding");
            }
            continue;
        }
        const Channel::Receive r = channel.receive(bytes, hold_poll_ms(session, release));
        if (r == Channel::Receive::Timeout) {
            idle_ms += hold_poll_ms(session, release);
            if (idle_limit_ms >= 0 && idle_ms >= idle_limit_ms) {
                log.event("no message for " + std::to_string(idle_ms) + " ms");
                session.on_closed("no message for " + std::to_string(idle_ms) + " ms");
            }
            continue;
        }
        idle_ms = 0;
        if (r == Channel::Receive::Closed) {
            log.event("channel closed");
            session.on_closed("the channel closed");
            break;
        }
        const Inbound in = decode_inbound(bytes.data(), bytes.size());
        switch (in.kind) {
            case Inbound::Kind::Local:
                if (in.event == ZRP_LOCAL_EVENT_CONNECTED) {
                    log.event("connected, error " + std::to_string(in.error));
                    if (in.error != 0) {
                        why = "could not connect: " + error_words(in.error);
                        return EXIT_NO_CONNECTION;
                    }
                    connected = true;
                } else if (in.event == ZRP_LOCAL_EVENT_LISTEN) {
                    log.event("socket could not be set up, error " + std::to_string(in.error));
                    why = "could not set up the socket: " + error_words(in.error);
                    return EXIT_NO_CONNECTION;
                } else if (in.event == ZRP_LOCAL_EVENT_READ || in.event == ZRP_LOCAL_EVENT_WRITE ||
                           in.event == ZRP_LOCAL_EVENT_CLOSE) {
                    const std::string what = in.event == ZRP_LOCAL_EVENT_READ    ? "read failed"
                                             : in.event == ZRP_LOCAL_EVENT_WRITE ? "write failed"
                                                                                 : "closed";
                    log.event("connection " + what + ", error " + std::to_string(in.error));
                    if (!connected) {
                        why = "the connection " + what + " before it was made";
                        return EXIT_NO_CONNECTION;
                    }
                    session.on_closed("connection " + what);
                } else {
                    log.event("local event " + std::to_string(in.event) + ", error " + std::to_string(in.error));
                }
                break;
            case Inbound::Kind::Representation:
                log.event("representation message of " + std::to_string(in.names.size()) + " names");
                send_all(session.on_ready(in.names));
                break;
            case Inbound::Kind::Game:
                log.received(in.message);
                send_all(session.on_message(in.message));
                break;
            case Inbound::Kind::Malformed:
                log.event("malformed message: " + in.problem);
                session.on_surprise("a malformed message: " + in.problem);
                break;
            case Inbound::Kind::Other:
                log.event("message of type " + std::to_string(in.type) + " ignored");
                break;
        }
    }
    switch (session.status()) {
        case BotSession::Status::Finished:
            log.event("finished");
            return EXIT_FINISHED;
        case BotSession::Status::Failed:
            why = session.failure();
            log.event("failed: " + why);
            return EXIT_SURPRISE;
        case BotSession::Status::Running:
            break;
    }
    why = "ended while running";
    return EXIT_SURPRISE;
}

}  // namespace arbitrix::bot
