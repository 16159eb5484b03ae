// The order commands of a power's player: SUB, MIS, GOF, and NOT with its withdrawals. The handlers
// of SUB, MIS, GOF and NOT are declared in commands.h; these are the NOT forms that NOT passes on.
#ifndef ARBITRIX_APP_ORDERS_H
#define ARBITRIX_APP_ORDERS_H

#include <cstdint>

#include "token_seq.h"

namespace arbitrix {

// NOT ( GOF ): clears the sender's go flag; the turn then waits for its GOF or the deadline.
void handle_not_gof(const TokenSeq& message, std::int32_t connection_id);
// NOT ( SUB ) withdraws every order of the sender's power for the current phase; NOT ( SUB ( order ) )
// withdraws one Winter order or waive.
void handle_not_sub(const TokenSeq& message, std::int32_t connection_id);

}  // namespace arbitrix

#endif
