// The stage: places beyond the slots where, while at most one slot is free, a new connection does
// its handshake and says its first message before it takes a slot (zrprec.h tells the rules).
#include <stdlib.h>
#include <string.h>

#include "zrpclog.h"
#include "zrpint.h"
#include "zrpmsg.h"
#include "zrptrace.h"

int zrp_net_is_staged(int index) { return index >= ZRP_STAGE_FIRST && index < ZRP_PLACE_COUNT; }

// The number of free connection slots.
static int zrp_net_free_slots(const ZRP_THREAD_DATA* data) {
    int free_slots = 0;
    for (int i = 1; i < ZRP_MAX_SOCKETS; ++i) {
        free_slots += data->socket_cb[i] == nullptr;
    }
    return free_slots;
}

int zrp_net_stage_wanted(const ZRP_THREAD_DATA* data) { return zrp_net_free_slots(data) <= 1; }

// Whether a staged connection is silent and has been so long enough to make room for another.
static int zrp_net_stage_droppable(const ZRP_SOCKET_CB* cb, uint32_t now) {
    return !cb->spoken && now - cb->staged_at >= ZRP_STAGE_QUIET_MS;
}

// A free stage place, or one made by closing a silent connection chosen at random; 0 when there is
// none.
static int zrp_net_stage_place(ZRP_THREAD_DATA* data, int make_room) {
    const uint32_t now = GetTickCount();
    int droppable = 0;
    for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT; ++p) {
        const ZRP_SOCKET_CB* cb = data->socket_cb[p];
        if (cb == nullptr) {
            return p;
        }
        droppable += zrp_net_stage_droppable(cb, now);
    }
    if (droppable == 0 || !make_room) {
        return droppable != 0 ? -1 : 0;
    }
    // xorshift: any spread will do, only not one a peer can foresee from its own order of arrival.
    uint32_t x = data->stage_random != 0 ? data->stage_random : (now | 1u);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data->stage_random = x;
    int pick = static_cast<int>(x % static_cast<uint32_t>(droppable));
    for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT; ++p) {
        if (zrp_net_stage_droppable(data->socket_cb[p], now) && pick-- == 0) {
            ZRP_TRACE("Stage full - a silent connection makes room");
            zrp_net_action_free_slot(data, p);
            return p;
        }
    }
    return 0;
}

int zrp_net_stage_has_room(ZRP_THREAD_DATA* data) { return zrp_net_stage_place(data, 0) != 0; }

int zrp_net_stage_accept(ZRP_THREAD_DATA* data) {
    ZRP_TRACE_FUNCTION("zrp_net_stage_accept");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    const int place = zrp_net_stage_place(data, 1);
    if (place <= 0) {
        ZRP_TRACE("RET - Staged? %d", 0);
        return 0;
    }
    NSHM_SOCKADDR_IN peer;
    int peer_size = sizeof peer;
    SOCKET socket = nshm_accept(data->socket_cb[0]->socket, reinterpret_cast<NSHM_SOCKADDR*>(&peer), &peer_size);
    if (socket == INVALID_SOCKET) {
        ZRP_TRACE("Nothing to accept into the stage");
        ZRP_TRACE("RET - Staged? %d", 1);
        return 1;
    }
    ZRP_SOCKET_CB* cb = zrp_socket_cb_alloc(data);
    if (cb == nullptr) {
        nshm_shutdown(socket, NSHM_SD_SEND);
        nshm_closesocket(socket);
        ZRP_TRACE("RET - Staged? %d", 1);
        return 1;
    }
    data->socket_cb[place] = cb;
    data->sockets_changed = 1;
    cb->socket = socket;
    cb->peer = peer;
    cb->peer_known = 1;
    cb->staged_at = GetTickCount();
    cb->events = ZRP_NET_READ | ZRP_NET_WRITE | ZRP_NET_CLOSE;
    if (nshm_WSAEventSelect(cb->socket, data->stage_event, static_cast<long>(cb->events)) != 0) {
        ZRP_TRACE("Failed to register for the required events");
        zrp_net_action_free_slot(data, place);
        ZRP_TRACE("RET - Staged? %d", 1);
        return 1;
    }
    ZRP_TRACE("Connection staged in place %d", place);
    zrp_net_arm_stage_timer(data, cb);
    zrp_net_event_read_turn(data, place, 0);
    ZRP_TRACE("RET - Staged? %d", 1);
    return 1;
}

void zrp_net_stage_hold(ZRP_THREAD_DATA* data, int place, ZRP_MSG_CB* msg_cb) {
    ZRP_SOCKET_CB* cb = data->socket_cb[place];
    if (zrp_msg_type(msg_cb->message) == ZRP_MSG_TYPE_DM) {
        ZRP_TRACE("The staged connection has spoken");
        cb->spoken = 1;
        // Nothing more is read from it until it has a slot: what it sends meanwhile waits in its
        // socket, not in the library.
        nshm_WSAEventSelect(cb->socket, data->stage_event, static_cast<long>(cb->events & ~ZRP_NET_READ));
    }
    zrp_queue_append(&cb->held, &msg_cb->q_hdr);
}

void zrp_net_stage_serve(ZRP_THREAD_DATA* data) {
    ZRP_TRACE("STAGE EVENT");
    // Reset first: whatever happens on a staged socket from here on sets the event again.
    ResetEvent(data->stage_event);
    for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT && !zrp_stop_requested(data->shared); ++p) {
        if (data->socket_cb[p] != nullptr && !data->socket_cb[p]->closing) {
            zrp_net_event_handle(data, p);
        }
    }
}

// Moves the staged connection from place into the free slot index: the application hears of it now
// as of a connection just accepted, then what it said; its connection log records what it said and
// the RM it was answered with.
static void zrp_net_stage_promote(ZRP_THREAD_DATA* data, int place, int index) {
    ZRP_TRACE_FUNCTION("zrp_net_stage_promote");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     place = %d", place);
    ZRP_TRACE("IN     index = %d", index);
    ZRP_SOCKET_CB* cb = data->socket_cb[place];
    data->socket_cb[place] = nullptr;
    data->socket_cb[index] = cb;
    data->sockets_changed = 1;
    if (data->shared->options.connection_log) {
        if (!zrp_connection_log_open(data, index)) {
            ZRP_TRACE("Failed to open the connection log");
            zrp_net_action_free_slot(data, index);
            return;
        }
        for (ZRP_Q_HDR* node = cb->held.first; node != nullptr; node = node->next) {
            const uint8_t* m = reinterpret_cast<ZRP_MSG_CB*>(node)->message;
            zrp_connection_log_recv(data, index, static_cast<int>(zrp_msg_size(m)), m);
            const uint8_t* rm = data->shared->options.rm_data;
            if (zrp_msg_type(m) == ZRP_MSG_TYPE_IM && rm != nullptr) {
                zrp_connection_log_send(data, index, static_cast<int>(zrp_msg_size(rm)), rm);
            }
        }
    }
    cb->generation = ++data->generation[index];
    if (nshm_WSAEventSelect(cb->socket, cb->event, static_cast<long>(cb->events)) != 0) {
        ZRP_TRACE("Failed to register for the required events");
        zrp_user_action_send_local(data, 0, ZRP_LOCAL_EVENT_ACCEPTED, static_cast<uint32_t>(nshm_WSAGetLastError()));
        zrp_net_action_free_slot(data, index);
        return;
    }
    zrp_net_event_publish_peer(data, index, cb->peer_known ? &cb->peer : nullptr);
    zrp_net_action_publish_queued(data, index);
    zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_ACCEPTED, 0);
    while (ZRP_Q_HDR* node = zrp_queue_pop(&cb->held)) {
        zrp_user_event_send_message(data, reinterpret_cast<ZRP_MSG_CB*>(node), index);
    }
    // What it sent after that message is read in the slot's next turn.
    cb->read_resumes = 1;
    SetEvent(cb->event);
}

void zrp_net_stage_promote_all(ZRP_THREAD_DATA* data) {
    for (;;) {
        int index = zrp_net_free_slot_index(data);
        if (index == 0) {
            return;
        }
        int first = 0;
        for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT; ++p) {
            const ZRP_SOCKET_CB* cb = data->socket_cb[p];
            if (cb != nullptr && cb->spoken && !cb->closing &&
                (first == 0 || static_cast<int32_t>(cb->staged_at - data->socket_cb[first]->staged_at) < 0)) {
                first = p;
            }
        }
        if (first == 0) {
            return;
        }
        zrp_net_stage_promote(data, first, index);
    }
}

void zrp_net_stage_publish_waiting(ZRP_THREAD_DATA* data) {
    int spoken = 0;
    int silent = 0;
    for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT; ++p) {
        const ZRP_SOCKET_CB* cb = data->socket_cb[p];
        if (cb != nullptr && !cb->closing) {
            spoken += cb->spoken;
            silent += !cb->spoken;
        }
    }
    // Waiting: a connection that has spoken has no slot, or the backlog holds connections that the
    // stage has no silent one to make room for.
    const uint32_t waiting =
        (spoken != 0 && zrp_net_free_slot_index(data) == 0) || (data->accept_held && silent == 0) ? 1u : 0u;
    __atomic_store_n(&data->shared->connection_waiting, waiting, __ATOMIC_RELEASE);
}

void zrp_net_arm_stage_timer(ZRP_THREAD_DATA* data, const ZRP_SOCKET_CB* cb) {
    zrp_net_action_arm_timer(data, cb->staged_at + ZRP_STAGE_LIMIT_MS);
    if (!cb->spoken) {
        // When it may make room for a connection held in the backlog.
        zrp_net_action_arm_timer(data, cb->staged_at + ZRP_STAGE_QUIET_MS);
    }
}

int zrp_net_stage_timers(ZRP_THREAD_DATA* data, int place) {
    ZRP_SOCKET_CB* cb = data->socket_cb[place];
    const uint32_t now = GetTickCount();
    if (now - cb->staged_at >= ZRP_STAGE_LIMIT_MS ||
        (cb->message_timed && static_cast<int32_t>(cb->message_deadline - now) <= 0)) {
        ZRP_TRACE("Staged connection %d out of time - closed", place);
        zrp_net_action_free_slot(data, place);
        return 0;
    }
    if (now - cb->staged_at < ZRP_STAGE_QUIET_MS || cb->spoken) {
        zrp_net_arm_stage_timer(data, cb);
    } else {
        zrp_net_action_arm_timer(data, cb->staged_at + ZRP_STAGE_LIMIT_MS);
    }
    return 1;
}
