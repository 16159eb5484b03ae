// The ORD messages of every processed turn (ServerState::results_by_turn), filed under the turn that
// was adjudicated in the order they were produced: what an ordered multimap Turn → TokenSeq holds.
//
// A long game files tens of thousands of turns, and ORD and HST answer from them: so each turn keeps
// only the tokens the answers are made from, its messages back to back in one array, about a fifth of
// what one TokenSeq and one map entry a message take.
//
// GUI thread only, as every record of the server.
#ifndef ARBITRIX_APP_TURN_RESULTS_H
#define ARBITRIX_APP_TURN_RESULTS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "game_state.h"
#include "token.h"
#include "token_seq.h"

namespace arbitrix {

class TurnResults {
public:
    // Files the messages after those already filed under the turn.
    void add(const Turn& turn, const std::vector<TokenSeq>& messages);
    // The same for messages back to back in tokens, each ending at the position ends holds for it.
    void add(const Turn& turn, const std::vector<Token>& tokens, const std::vector<std::uint32_t>& ends);
    bool empty() const { return turns_.empty(); }
    std::size_t count(const Turn& turn) const;
    // The messages filed under the turn, in order.
    std::vector<TokenSeq> of(const Turn& turn) const;

    // Calls each(message) for every message filed under the turn, in order.
    template <typename Each>
    void each_of(const Turn& turn, Each&& each) const {
        const auto found = turns_.find(turn);
        if (found != turns_.end()) each_message(found->second, each);
    }
    // Calls each(message) for every message of the turns from first on, in order.
    template <typename Each>
    void each_from(const Turn& first, Each&& each) const {
        for (auto turn = turns_.lower_bound(first); turn != turns_.end(); ++turn) each_message(turn->second, each);
    }
    void clear() { turns_.clear(); }

private:
    struct Filed {
        std::vector<Token> tokens;        // every message's tokens, one after another
        std::vector<std::uint32_t> ends;  // where each message's tokens end
    };

    template <typename Each>
    static void each_message(const Filed& filed, Each& each) {
        TokenSeq message;
        std::uint32_t start = 0;
        for (const std::uint32_t end : filed.ends) {
            message.set_tokens(filed.tokens.data() + start, static_cast<std::int32_t>(end - start));
            each(static_cast<const TokenSeq&>(message));
            start = end;
        }
    }

    std::map<Turn, Filed> turns_;
};

}  // namespace arbitrix

#endif
