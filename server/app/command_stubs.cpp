// Command handlers whose game logic has not been written yet. Each logs the message as unhandled and
// answers nothing; the real handlers replace these one file at a time.
#include "commands.h"

namespace arbitrix {

// Reclaiming a departed power.
void handle_iam(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }

// Press and administrative messages.
void handle_adm(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }
void handle_snd(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }

// Orders.
void handle_gof(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }
void handle_mis(std::int32_t) { handle_unhandled(TokenSeq(MIS)); }
void handle_not(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }
void handle_sub(TokenSeq message, std::int32_t) { handle_unhandled(message); }

// Game queries.
void handle_hlo(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }
void handle_hst(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }
void handle_now(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }
void handle_ord(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }
void handle_sco(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }

// Draws.
void handle_drw(const TokenSeq& message, std::int32_t) { handle_unhandled(message); }

}  // namespace arbitrix
