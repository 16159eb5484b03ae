// arbitrix_bot: a computer player (or an observer) for the black-box tests of the server.
//
//   arbitrix_bot --host 127.0.0.1 --port N --name NAME [--observer] [--seed S] [--log FILE]
//                [--draw-after-year Y] [--partial-draw-with POWER,POWER...] [--press]
//                [--reconnect-with-passcode POWER PASSCODE] [--hold-at SEASON YEAR]...
//
// Joins (NME, or OBS as an observer, or IAM to reclaim a departed power), accepts the map, plays every
// phase with legal random orders from the seed, sends GOF after its orders, and logs every message.
// From the draw year on it asks for a draw every turn: the draw of the named powers still in the game
// with --partial-draw-with. With --press, when the game's press level admits proposals, it proposes
// peace to another power each movement phase and accepts every proposal it is sent.
// With --hold-at (once or more), in the first turn at or after that one it sends nothing of its own
// and logs "== holding at SEASON YEAR" until it is sent SIGUSR1 ("== released at SEASON YEAR") or the
// game moves on, and plays the turns after it; with no deadlines the server waits for it, so that a
// test can act at that point of the game.
// --help prints the usage on standard output and exits 0.
// Exit status: 0 when the server said OFF, 1 on a protocol surprise (the reason goes to stderr), 2 when
// no connection could be made (the reason in words, then its code) or the arguments are wrong.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bot_runner.h"
#include "bot_session.h"
#include "token_names.h"
#include "zrp_channel.h"

namespace {

using namespace arbitrix;
using namespace arbitrix::bot;

constexpr const char* USAGE =
    "usage: arbitrix_bot --host HOST --port N --name NAME [--observer] [--seed S] [--log FILE]\n"
    "                    [--draw-after-year Y] [--partial-draw-with POWER,POWER...] [--press]\n"
    "                    [--reconnect-with-passcode POWER PASSCODE] [--hold-at SEASON YEAR]...\n";

constexpr const char* HELP =
    "\n"
    "A test player for the Arbitrix server: it joins a game, plays every phase with legal random orders\n"
    "and ends with status 0 when the server says OFF (at the end of the game or when the server closes).\n"
    "\n"
    "  --host HOST        the server's address (dotted) or host name\n"
    "  --port N           the server's port (1-65535)\n"
    "  --name NAME        the player's name; a player needs one\n"
    "  --observer         join as an observer: watch the game, play no power (no --name needed)\n"
    "  --seed S           seed of the random orders (0-4294967295), so that a game can be played again\n"
    "  --log FILE         write every message sent and received to FILE; it shows the power's passcode\n"
    "                     (in HLO), so a FILE it creates is readable by its owner only (an existing one\n"
    "                     keeps its mode)\n"
    "  --draw-after-year Y\n"
    "                     from year Y on, ask for a draw every turn; the server declares the draw when\n"
    "                     every power still in the game asks, so seven players with the same Y end\n"
    "                     the game in year Y (without it a game of random players may last very long)\n"
    "  --partial-draw-with POWER,POWER...\n"
    "                     ask for the draw of these powers only (those still in the game), where the game\n"
    "                     allows partial draws\n"
    "  --press            propose peace to another power each movement phase and accept proposals\n"
    "  --reconnect-with-passcode POWER PASSCODE\n"
    "                     take back a power whose player was lost, with the passcode of its HLO (the\n"
    "                     line \">> HLO ( POWER ) ( PASSCODE ) ...\" of the lost player's --log)\n"
    "  --hold-at SEASON YEAR\n"
    "                     in the first turn at or after that one, send nothing of its own until sent\n"
    "                     SIGUSR1 or until the game moves on; later turns are played (for tests; give it\n"
    "                     again to hold again later)\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 the server said OFF; 1 the server did something unexpected; 2 no connection could be\n"
    "made, or a wrong argument.\n";

void usage() { std::fputs(USAGE, stderr); }

bool parse_int(const char* text, long low, long high, long& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

// A comma-separated list of power names; false when one is no power.
bool parse_powers(const char* text, std::vector<Token>& out) {
    if (text == nullptr || *text == '\0') return false;
    const std::string_view all = text;
    std::size_t at = 0;
    while (at <= all.size()) {
        const std::size_t comma = std::min(all.find(',', at), all.size());
        Token power;
        if (!TokenNameTable::instance().find_token(std::string(all.substr(at, comma - at)), power) ||
            power.category() != CAT_POWER)
            return false;
        out.push_back(power);
        at = comma + 1;
    }
    return true;
}

// Set by SIGUSR1: the run ends its hold.
std::atomic<bool> g_release{false};

extern "C" void on_release_signal(int) { g_release.store(true); }

// SIGUSR1 goes to the main thread only: blocked here before the library starts its thread (which
// inherits the mask), unblocked again in this thread once it has.
bool block_release_signal(bool block) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    return pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    BotConfig config;
    std::string host;
    long port = 0;
    std::string log_path;
    bool have_name = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::fputs(HELP, stdout);
            return EXIT_FINISHED;
        }
        if (arg == "--host" && value != nullptr) {
            host = value;
            ++i;
        } else if (arg == "--port" && parse_int(value, 1, 65535, port)) {
            ++i;
        } else if (arg == "--name" && value != nullptr) {
            config.name = value;
            have_name = true;
            ++i;
        } else if (arg == "--observer") {
            config.observer = true;
        } else if (arg == "--seed" && parse_int(value, 0, 0xFFFFFFFFL, n)) {
            config.seed = static_cast<std::uint32_t>(n);
            ++i;
        } else if (arg == "--log" && value != nullptr) {
            log_path = value;
            ++i;
        } else if (arg == "--draw-after-year" && parse_int(value, 1, 8191, n)) {
            config.draw_after_year = static_cast<int>(n);
            ++i;
        } else if (arg == "--partial-draw-with" && parse_powers(value, config.partial_draw_powers)) {
            ++i;
        } else if (arg == "--press") {
            config.press = true;
        } else if (arg == "--reconnect-with-passcode" && value != nullptr && i + 2 < argc &&
                   parse_int(argv[i + 2], 0, 8191, n)) {
            Token power;
            if (!TokenNameTable::instance().find_token(value, power) || power.category() != CAT_POWER) {
                std::fprintf(stderr, "arbitrix_bot: %s is no power\n", value);
                return EXIT_NO_CONNECTION;
            }
            config.reclaim = true;
            config.reclaim_power = power;
            config.reclaim_passcode = static_cast<int>(n);
            i += 2;
        } else if (arg == "--hold-at" && value != nullptr && i + 2 < argc && parse_int(argv[i + 2], 1, 8191, n)) {
            Token season;
            if (!TokenNameTable::instance().find_token(value, season) || season.category() != CAT_SEASON) {
                std::fprintf(stderr, "arbitrix_bot: %s is no season\n", value);
                return EXIT_NO_CONNECTION;
            }
            config.hold_at.emplace_back(static_cast<int>(n), season);
            i += 2;
        } else {
            std::fprintf(stderr, "arbitrix_bot: bad argument %s\n", argv[i]);
            usage();
            return EXIT_NO_CONNECTION;
        }
    }
    if (host.empty() || port == 0 || (!have_name && !config.observer && !config.reclaim)) {
        usage();
        return EXIT_NO_CONNECTION;
    }
    if (config.observer && config.reclaim) {
        std::fprintf(stderr, "arbitrix_bot: an observer reclaims no power\n");
        return EXIT_NO_CONNECTION;
    }

    MessageLog log;
    if (!log_path.empty() && !log.open(log_path)) {
        std::fprintf(stderr, "arbitrix_bot: cannot write %s\n", log_path.c_str());
        return EXIT_NO_CONNECTION;
    }
    struct sigaction action {};
    action.sa_handler = on_release_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &action, nullptr) != 0 || !block_release_signal(true)) {
        std::fprintf(stderr, "arbitrix_bot: cannot set up SIGUSR1\n");
        return EXIT_NO_CONNECTION;
    }
    std::string error;
    std::unique_ptr<ZrpChannel> channel = ZrpChannel::open(host, static_cast<std::uint16_t>(port), error);
    block_release_signal(false);
    if (!channel) {
        log.event(error);
        std::fprintf(stderr, "arbitrix_bot: %s\n", error.c_str());
        return EXIT_NO_CONNECTION;
    }
    BotSession session(config);
    std::string why;
    const int code = run_bot(session, *channel, log, why, -1, &g_release);
    channel.reset();
    // A player's messages bear its name; an observer's and a reclaimer's without one, the program's only.
    const std::string who = have_name ? "arbitrix_bot " + config.name : "arbitrix_bot";
    if (code == EXIT_NO_CONNECTION) {
        std::fprintf(stderr, "%s: %s port %ld: %s\n", who.c_str(), host.c_str(), port, why.c_str());
    } else if (code != EXIT_FINISHED) {
        std::fprintf(stderr, "%s: %s\n", who.c_str(), why.c_str());
    }
    return code;
}
