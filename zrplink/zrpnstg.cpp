// The stage: places beyond the slots where, while at most one slot is free, a new connection does
// its handshake and says its first message before the application names it (zrprec.h tells the
// rules).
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

// Whether a staged connection may make room for another, and how readily: 1 a silent one staged
// long enough, 2 one that has spoken and that the application has not named in its time; 0 none.
static int zrp_net_stage_droppable(const ZRP_SOCKET_CB* cb, uint32_t now) {
    if (cb->closing) {
        return 0;
    }
    if (!cb->spoken) {
        return now - cb->staged_at >= ZRP_STAGE_QUIET_MS ? 1 : 0;
    }
    return cb->reported && cb->admitted == 0 && !cb->told_to_wait && now - cb->reported_at >= ZRP_STAGE_ANSWER_MS ? 2
                                                                                                                  : 0;
}

// A free stage place, or one made by closing a connection chosen at random among the silent ones
// that may make room, or failing one among those not named yet; 0 when there is none.
static int zrp_net_stage_place(ZRP_THREAD_DATA* data, int make_room) {
    const uint32_t now = GetTickCount();
    int droppable[3] = {0, 0, 0};
    for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT; ++p) {
        const ZRP_SOCKET_CB* cb = data->socket_cb[p];
        if (cb == nullptr) {
            return p;
        }
        ++droppable[zrp_net_stage_droppable(cb, now)];
    }
    const int kind = droppable[1] != 0 ? 1 : droppable[2] != 0 ? 2 : 0;
    if (kind == 0 || !make_room) {
        return kind != 0 ? -1 : 0;
    }
    // xorshift: any spread will do, only not one a peer can foresee from its own order of arrival.
    uint32_t x = data->stage_random != 0 ? data->stage_random : (now | 1u);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data->stage_random = x;
    int pick = static_cast<int>(x % static_cast<uint32_t>(droppable[kind]));
    for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT; ++p) {
        if (zrp_net_stage_droppable(data->socket_cb[p], now) == kind && pick-- == 0) {
            ZRP_TRACE(kind == 1 ? "Stage full - a silent connection makes room"
                                : "Stage full - a connection not named yet makes room");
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
    cb->ticket = ++data->stage_tickets;
    if (cb->ticket == 0) {
        cb->ticket = ++data->stage_tickets;
    }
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

// Tells the application of a staged connection that has spoken: its place's report with the
// ticket, then a copy of what it said. The place's address is published first.
static void zrp_net_stage_report(ZRP_THREAD_DATA* data, int place, const ZRP_MSG_CB* said) {
    ZRP_SOCKET_CB* cb = data->socket_cb[place];
    const uint32_t size = zrp_msg_size(said->message);
    ZRP_MSG_CB* copy = zrp_alloc_message_cb();
    uint8_t* bytes = copy != nullptr ? static_cast<uint8_t*>(zrp_block_alloc(size)) : nullptr;
    if (bytes == nullptr) {
        // Unnamed, it makes room for the next connection or leaves the stage in time.
        ZRP_TRACE("No memory to report the staged connection");
        free(copy);
        return;
    }
    memcpy(bytes, said->message, size);
    copy->message = bytes;
    zrp_net_event_publish_peer(data, place, cb->peer_known ? &cb->peer : nullptr);
    cb->reported = 1;
    cb->reported_at = GetTickCount();
    // When it may make room for a connection held in the backlog, unless named by then.
    zrp_net_action_arm_timer(data, cb->reported_at + ZRP_STAGE_ANSWER_MS);
    zrp_user_action_report(data, place, ZRP_LOCAL_EVENT_STAGED, cb->ticket);
    zrp_user_event_deliver(data, copy, place);
}

void zrp_net_stage_hold(ZRP_THREAD_DATA* data, int place, ZRP_MSG_CB* msg_cb) {
    ZRP_SOCKET_CB* cb = data->socket_cb[place];
    zrp_queue_append(&cb->held, &msg_cb->q_hdr);
    if (zrp_msg_type(msg_cb->message) == ZRP_MSG_TYPE_DM) {
        ZRP_TRACE("The staged connection has spoken");
        cb->spoken = 1;
        // Nothing more is read from it until it has a slot: what it sends meanwhile waits in its
        // socket, not in the library.
        nshm_WSAEventSelect(cb->socket, data->stage_event, static_cast<long>(cb->events & ~ZRP_NET_READ));
        zrp_net_stage_report(data, place, msg_cb);
    }
}

void zrp_net_stage_gone(ZRP_THREAD_DATA* data, int place) {
    const ZRP_SOCKET_CB* cb = data->socket_cb[place];
    if (cb != nullptr && cb->reported && !data->terminating) {
        ZRP_TRACE("The staged connection %d leaves the stage", place);
        zrp_user_action_report(data, place, ZRP_LOCAL_EVENT_CLOSE, 0);
    }
}

int zrp_net_stage_closed(const ZRP_THREAD_DATA* data) {
    return zrp_net_free_slot_index(data) == 0 && __atomic_load_n(&data->shared->stage_room, __ATOMIC_ACQUIRE) == 1u;
}

void zrp_net_stage_take_answers(ZRP_THREAD_DATA* data) {
    ZRP_SHARED* shared = data->shared;
    if (__atomic_load_n(&shared->answers_waiting, __ATOMIC_ACQUIRE) == 0) {
        return;
    }
    uint32_t tickets[ZRP_MAX_STAGED];
    uint8_t answers[ZRP_MAX_STAGED];
    shared->mutex.lock();
    memcpy(tickets, shared->stage_answer_ticket, sizeof tickets);
    memcpy(answers, shared->stage_answer, sizeof answers);
    memset(shared->stage_answer, 0, sizeof shared->stage_answer);
    __atomic_store_n(&shared->answers_waiting, 0u, __ATOMIC_RELEASE);
    shared->mutex.unlock();
    for (int n = 0; n < ZRP_MAX_STAGED; ++n) {
        ZRP_SOCKET_CB* cb = data->socket_cb[ZRP_STAGE_FIRST + n];
        if (answers[n] == 0 || cb == nullptr || cb->closing || !cb->reported || cb->ticket != tickets[n]) {
            continue;
        }
        switch (answers[n] - 1) {
            case ZRP_STAGED_ADMIT:
                ZRP_TRACE("Staged connection %d admitted", ZRP_STAGE_FIRST + n);
                if (cb->admitted == 0) {
                    cb->admitted = ++data->admissions;
                }
                break;
            case ZRP_STAGED_WAIT:
                ZRP_TRACE("Staged connection %d waits for a slot", ZRP_STAGE_FIRST + n);
                cb->told_to_wait = 1;
                break;
            default:
                ZRP_TRACE("Staged connection %d refused - closed", ZRP_STAGE_FIRST + n);
                zrp_net_action_free_slot(data, ZRP_STAGE_FIRST + n);
                break;
        }
    }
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
    // Whether anyone still waits, before the application hears of the slot's new connection.
    zrp_net_stage_publish_waiting(data);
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
            if (cb != nullptr && cb->admitted != 0 && !cb->closing &&
                (first == 0 || static_cast<int32_t>(cb->admitted - data->socket_cb[first]->admitted) < 0)) {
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
    uint32_t waiting = 0;
    if (zrp_net_free_slot_index(data) == 0) {
        for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT && waiting == 0; ++p) {
            const ZRP_SOCKET_CB* cb = data->socket_cb[p];
            waiting = cb != nullptr && !cb->closing && (cb->admitted != 0 || cb->told_to_wait) ? 1u : 0u;
        }
    }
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
