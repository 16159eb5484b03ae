// Draws: a draw of all powers (DRW from every power in one turn) or, with partial draws allowed, the
// draw that every surviving power has proposed (DRW ( powers ), or DRW for all survivors). Requests and
// proposals count for the current turn only. handle_drw and handle_not_drw are declared in commands.h.
#ifndef ARBITRIX_APP_DRAWS_H
#define ARBITRIX_APP_DRAWS_H

namespace arbitrix {

struct ServerState;

// Declares the draw of all (broadcast DRW) when every power has requested it.
void check_draw(ServerState& state);
// Declares the first draw that every surviving power has proposed (broadcast DRW ( powers )).
void check_partial_draw(ServerState& state);

}  // namespace arbitrix

#endif
