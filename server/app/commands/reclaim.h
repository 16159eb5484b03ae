// Reclaiming a departed power: IAM ( power ) ( passcode ) from a new connection takes over the record of
// the player whose connection closed during the game (handle_iam, declared in commands.h).
#ifndef ARBITRIX_APP_RECLAIM_H
#define ARBITRIX_APP_RECLAIM_H

#include <cstdint>
#include <ctime>

#include "client_limits.h"
#include "server_state.h"

namespace arbitrix {

// Guessing a power's passcode with IAM, counted for the power from all addresses together and for each
// address the IAMs come from: the first IAM_FREE_WRONG_PASSCODES wrong passcodes of a count cost nothing;
// each further one makes the power take no IAM counted by it for a wait that doubles from
// IAM_FIRST_WAIT_SECONDS up to IAM_LONGEST_WAIT_SECONDS. An IAM during a wait is refused without its
// passcode being looked at, with an error line. The address the departed player last played from waits
// only for its own count while that has no wrong passcode past the free ones, so its player is back at
// once whatever other addresses guess. The right passcode clears every count.

// The wait that the wrong passcode numbered wrong_passcodes (1 for the first) starts: 0 for the free
// ones, then 1, 2, 4, ... seconds, at most IAM_LONGEST_WAIT_SECONDS.
std::int32_t iam_wait_seconds(std::int32_t wrong_passcodes);

// How an IAM's passcode for a departed power fares, counted as above (the connection's id only names
// it in the error line): right, wrong (counted against the address and the power), or not looked at
// during a wait (with its error line). The right passcode clears nothing here: the reclaim does.
enum class PasscodeCheck { right, wrong, waiting };
PasscodeCheck check_passcode(ServerState& state, PowerRecord& power, Token power_token, int passcode,
                             std::uint32_t address, std::int32_t connection_id);

}  // namespace arbitrix

#endif
