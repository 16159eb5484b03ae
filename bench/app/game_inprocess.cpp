/*
 * Plays one whole game inside this process. The server state is reset and wired to a recording
 * send and a local view, and seven bot sessions are built. Each round, every player's queued
 * server messages go to its session, its answers are encoded and fed through the library
 * callback's queue, and what the server sent back is decoded into the inboxes. Play stops when no
 * inbox holds anything, when the server ends the game, or after a million rounds. The heap freed
 * by dropping the server's per-turn history is then measured, and the process-wide state is
 * restored.
 */
#include "game_inprocess.h"

#include <malloc.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "app_test_support.h"
#include "bot_session.h"
#include "game_context.h"
#include "game_start.h"
#include "game_state.h"
#include "intake.h"
#include "logs.h"
#include "server_env.h"
#include "server_state.h"
#include "token_names.h"
#include "variant_loader.h"
#include "wire.h"

namespace arbitrix::bench {
namespace {

using bot::Acting;
using bot::GameContext;

// One test player: its session, the game context swapped in while it acts, and the decoded game
// messages from the server that it has not yet handled.
struct Player {
    explicit Player(bot::BotConfig config) : session(std::move(config)) {}
    bot::BotSession session;
    GameContext game;
    std::deque<TokenSeq> inbox;
};

constexpr int PLAYERS = 7;

// Hands raw bytes to the library callback, then drains the queue as the status dialog does.
void deliver(const std::vector<std::uint8_t>& bytes, int conn_id) {
    std::vector<std::uint8_t> copy = bytes;
    on_network_message(copy.data(), static_cast<int>(copy.size()), conn_id, 0);
    on_queued_messages();
}

// A local report of the library, in the host-order representation.
std::vector<std::uint8_t> local_message(std::uint16_t event) {
    // Twelve zeroed bytes, with 0xFF in the first, the length 8 at offset 2 and the event at
    // offset 8, both written in host order by memcpy.
    std::vector<std::uint8_t> bytes(12, 0);
    bytes[0] = 0xFF;
    const std::uint16_t length = 8;
    std::memcpy(&bytes[2], &length, 2);
    std::memcpy(&bytes[8], &event, 2);
    return bytes;
}

void deliver_all(const std::vector<TokenSeq>& messages, int conn_id) {
    for (const TokenSeq& m : messages) deliver(bot::encode_dm(m), conn_id);
}

}  // namespace

InProcessGame play_in_process(const std::string& data_dir, const std::string& log_dir, int draw_after_year,
                              std::uint32_t seed_base, bool log_all_messages) {
    InProcessGame result;
    test::RecordingView view;
    reset_server_state();
    reset_logs(log_dir);
    test::SendRecorder::sent.clear();
    test::SendRecorder::fail_sends = false;
    server_env().send = &test::SendRecorder::send;
    server.view = &view;
    server.settings = ServerSettings{};
    server.settings.variant_name = "standard";
    server.settings.log_all_messages = log_all_messages;
    // The same shuffle every game, so that every run plays the same game.
    std::uint32_t draws = 0;
    // Draw k returns k * 2654435761 (wrapping in 32 bits) mod bound, so with bound 7 the first
    // draws are 0 and then 5. The lambda holds draws by reference, so the source is cleared before
    // each return.
    set_random_source(server,
                      [&draws](std::uint32_t bound) { return bound == 0 ? 0u : (draws++ * 2654435761u) % bound; });

    std::vector<std::pair<Token, std::string>> names;
    {
        const RmBuffer rm = test::load_variant_and_rules_in(data_dir);
        // Anything but seven powers ends the run here, since the players and connection ids are
        // fixed at seven.
        if (rm == nullptr || server.powers_in_variant != PLAYERS) {
            result.failure = "the standard variant or the syntax rules could not be loaded from " + data_dir;
            set_random_source(server, nullptr);
            return result;
        }
        const bot::Inbound representation = bot::decode_inbound(rm.get(), rm_size(rm.get()));
        names = representation.names;
    }

    std::vector<std::unique_ptr<Player>> players;  // players[i] on connection i + 1
    for (int i = 0; i < PLAYERS; ++i) {
        bot::BotConfig config;
        config.name = "Player" + std::to_string(i + 1);
        // Player i gets seed seed_base + i + 1, so seed_base 10 gives seeds 11 to 17.
        config.seed = seed_base + static_cast<std::uint32_t>(i + 1);
        config.draw_after_year = draw_after_year;
        players.push_back(std::make_unique<Player>(config));
    }
    // Moves what the server sent into the players' inboxes.
    auto collect = [&] {
        for (const test::SentMessage& sent : test::SendRecorder::sent) {
            const bot::Inbound in = bot::decode_inbound(sent.bytes.data(), sent.bytes.size());
            // Only game messages for connections 1 to 7 reach an inbox. The rest are dropped, and
            // clearing the record afterwards hands each message over once.
            if (in.kind == bot::Inbound::Kind::Game && sent.conn_id >= 1 && sent.conn_id <= PLAYERS)
                players[static_cast<std::size_t>(sent.conn_id - 1)]->inbox.push_back(in.message);
        }
        test::SendRecorder::sent.clear();
    };

    for (int i = 0; i < PLAYERS; ++i) {
        Player& p = *players[static_cast<std::size_t>(i)];
        deliver(local_message(4), i + 1);  // accepted
        std::vector<TokenSeq> out;
        {
            // The Acting lives only while the session runs, so it ends before deliver_all gives
            // the answers to the server.
            Acting acting(p.game);
            out = p.session.on_ready(names);
        }
        deliver_all(out, i + 1);
        collect();
    }
    bool busy = true;
    // busy stays true only when some inbox held messages this round.
    for (int round = 0; busy && round < 1000000 && !server.game_over; ++round) {
        busy = false;
        for (int i = 0; i < PLAYERS; ++i) {
            Player& p = *players[static_cast<std::size_t>(i)];
            if (p.inbox.empty()) continue;
            busy = true;
            std::vector<TokenSeq> out;
            {
                Acting acting(p.game);
                while (!p.inbox.empty()) {
                    std::vector<TokenSeq> answer = p.session.on_message(p.inbox.front());
                    p.inbox.pop_front();
                    out.insert(out.end(), answer.begin(), answer.end());
                }
            }
            deliver_all(out, i + 1);
            collect();
        }
    }
    // One position is stored per turn plus the start, so three entries give two phases.
    result.phases = static_cast<int>(server.now_by_turn.size()) - 1;
    result.drawn = server.draw_declared;
    result.solo = server.solo_declared;
    if (!server.game_over) result.failure = "the game did not come to an end";
    for (const auto& p : players) {
        // Only the first failure is kept; a player's failure never overwrites an unfinished game.
        if (p->session.status() == bot::BotSession::Status::Failed && result.failure.empty())
            result.failure = "a player failed: " + p->session.failure();
    }
    const auto heap_in_use = [] {
        const struct mallinfo2 info = mallinfo2();
        // Bytes in use from the arena plus bytes in mmapped blocks.
        return info.uordblks + info.hblkhd;
    };
    const std::size_t with_history = heap_in_use();
    {
        // Moving the history into locals that die at the block's end frees it, and the drop in
        // heap use becomes history_bytes.
        const auto results = std::move(server.results_by_turn);
        const auto positions = std::move(server.now_by_turn);
        const auto centres = std::move(server.sco_by_turn);
    }
    result.history_bytes = with_history - heap_in_use();
    set_random_source(server, nullptr);
    close_logs();
    reset_logs();
    close_logs();
    // The view goes back to none before returning, so the server keeps no pointer to the local
    // view.
    server.view = &StatusView::none();
    server_env().send = nullptr;
    reset_server_state();
    return result;
}

}  // namespace arbitrix::bench
