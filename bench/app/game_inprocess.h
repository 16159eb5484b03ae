// A whole standard-map game played in one process by the server's own logic and seven test players,
// without the network: every message a player sends goes through the library callback's queue and
// the intake as the status dialog drains it, every message the server sends is caught by the
// recording send and handed to its player's session. The process-wide game state is swapped in for
// whichever party acts, so the server and every player keep a state of their own, as separate
// processes would.
#ifndef ARBITRIX_BENCH_APP_GAME_INPROCESS_H
#define ARBITRIX_BENCH_APP_GAME_INPROCESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace arbitrix::bench {

struct InProcessGame {
    int phases = 0;      // turns processed from the start to the end
    bool drawn = false;  // ended in a draw of all survivors
    bool solo = false;
    std::string failure;  // empty when the game ran to its end and every player kept up
    // The heap the server's history of the game held at its end (results, positions and centres of
    // every turn), in bytes: what freeing it gave back.
    std::size_t history_bytes = 0;
};

// Loads the standard variant and the syntax rules from data_dir (once per process), then plays one
// game of seven players that ask for a draw from draw_after_year on, their orders drawn from
// seed_base + 1 .. seed_base + 7. Logs go to log_dir; log_all_messages as the setup's "Log all Messages".
InProcessGame play_in_process(const std::string& data_dir, const std::string& log_dir, int draw_after_year,
                              std::uint32_t seed_base, bool log_all_messages);

}  // namespace arbitrix::bench

#endif
