// Reclaiming a departed power: IAM ( power ) ( passcode ) from a new connection takes over the record of
// the player whose connection closed during the game (handle_iam, declared in commands.h).
#ifndef ARBITRIX_APP_RECLAIM_H
#define ARBITRIX_APP_RECLAIM_H

namespace arbitrix {

// Some departed power still owes orders for the current phase; the deadline then stands still.
bool departed_power_owes_orders();

}  // namespace arbitrix

#endif
