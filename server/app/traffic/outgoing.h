// Every game message the server sends leaves through these functions: one connection, every introduced
// client, the YES and REJ echoes, and the PRN and HUH error replies of message intake. Each builds a raw
// DM in the host-order representation and hands it to ServerEnv::send, which copies it,
// unless the intake gate has the id closed (the library reported its connection closed and the next
// connection's ACCEPTED has not been handled yet): then it is dropped without a line. GUI thread only.
#ifndef ARBITRIX_APP_OUTGOING_H
#define ARBITRIX_APP_OUTGOING_H

#include <cstdint>
#include <set>
#include <vector>

#include "token.h"
#include "token_seq.h"

namespace arbitrix {

// The largest DM body the library carries (its 16-bit length field, 0xFFFF excluded), and so the
// largest message in tokens. A longer message is not sent; the error log says so.
inline constexpr std::int32_t MAX_DM_BODY_BYTES = 0xFFFE;
inline constexpr std::int32_t MAX_DM_TOKENS = MAX_DM_BODY_BYTES / 2;

// The raw DM of a message in host byte order: type 2, spare 0, body length 2n, then the n tokens (no
// end marker). Empty when the message holds none or is longer than MAX_DM_TOKENS.
std::vector<std::uint8_t> build_dm(const TokenSeq& message);

// Sends to one connection; ids of 0 and below get nothing and no log line.
void send_to_client(const TokenSeq& message, std::int32_t connection_id);
// Sends to every client that introduced itself (NME or OBS) with an id above 0; the message log gets
// one "ALL << " line whether or not anybody receives it.
void broadcast(const TokenSeq& message);
// The same, leaving out the clients in left_out.
void broadcast(const TokenSeq& message, const std::set<std::int32_t>& left_out);
// Messages back to back in tokens, each ending at the position ends holds for it: each in turn as
// broadcast(message) sends it, the recipients found once for all of them.
void broadcast_each(const std::vector<Token>& tokens, const std::vector<std::uint32_t>& ends);
// token ( message ) to one connection: YES or REJ with the received message.
void reply(Token token, const TokenSeq& message, std::int32_t connection_id);
// PRN ( the received body, byte for byte ) to one connection; error_position is not used. Not logged.
void send_prn(const void* body, std::int32_t byte_count, std::int32_t error_position, std::int32_t connection_id);
// The bytes handed to the library since the program started, every message and recipient counted: what
// handling one message cost the server is the difference across it.
std::uint64_t handed_bytes();
// Of those, what the game itself sent (GameSends): the results and position of a processed turn are
// nobody's answer, whichever message completed the turn.
std::uint64_t game_handed_bytes();

// While one lives, what the server hands to the library is the game's own (game_handed_bytes), and so
// is the processor time it takes (game_processor_microseconds).
class GameSends {
public:
    GameSends();
    ~GameSends();
    GameSends(const GameSends&) = delete;
    GameSends& operator=(const GameSends&) = delete;
    static bool active() { return depth_ > 0; }

private:
    static int depth_;
    static std::int64_t started_us_;
};

// The processor time spent while a GameSends lived (processor_microseconds), since the program began.
std::int64_t game_processor_microseconds();

// HUH ( message with ERR inserted before the token at position ) to one connection.
void send_huh(const TokenSeq& message, std::int32_t position, std::int32_t connection_id);

// One handling step's sends (a message handled, a timer's tick, a button): while one lives, what the
// server sends is handed to the library, which takes it all when the outermost one ends, so that the
// step's replies and broadcasts reach each client in as few writes as their bytes need.
class HeldSends {
public:
    HeldSends();
    ~HeldSends();
    HeldSends(const HeldSends&) = delete;
    HeldSends& operator=(const HeldSends&) = delete;

    // Hands what the steps under way have sent to the library now, their holds kept: before a step runs
    // a modal dialog, so that nothing it sent waits for the dialog to close.
    static void send_now();

private:
    static int holding_;  // the holds under way (GUI thread)
    bool held_;
};

}  // namespace arbitrix

#endif
