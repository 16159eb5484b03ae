// The network thread: its main loop, initialisation and termination, the primary socket, and the
// basic actions on socket slots (creating sockets, queueing messages, closing in error).
#include <stdlib.h>
#include <string.h>

#include "zrpcdx.h"
#include "zrpclog.h"
#include "zrpint.h"
#include "zrpmsg.h"
#include "zrptrace.h"

// The wait array: the event of every used slot in ascending order, then work_write, then
// work_stop. slot_of maps each socket position to its slot. Result: the number of handles.
static DWORD zrp_net_build_wait_array(ZRP_THREAD_DATA* data, HANDLE* handles, int* slot_of) {
    ZRP_TRACE_FUNCTION("zrp_net_build_wait_array");
    ZRP_TRACE("IN     data    = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     handles = %p", static_cast<void*>(handles));
    ZRP_TRACE("IN     slot_of = %p", static_cast<void*>(slot_of));
    DWORD count = 0;
    for (int i = 0; i < ZRP_SLOT_COUNT; ++i) {
        if (data->socket_cb[i] != nullptr) {
            ZRP_TRACE("Found a socket in use");
            slot_of[count] = i;
            handles[count++] = data->socket_cb[i]->event;
        }
    }
    for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT; ++p) {
        if (data->socket_cb[p] != nullptr) {
            ZRP_TRACE("The stage is in use");
            slot_of[count] = -1;
            handles[count++] = data->stage_event;
            break;
        }
    }
    handles[count++] = data->shared->work_write;
    handles[count++] = data->shared->work_stop;
    ZRP_TRACE("RET - Handles: %u", static_cast<unsigned>(count));
    return count;
}

// The network thread's wait: the wait array and the position served last. Every ready handle is
// served in turn: the wait reports the lowest signalled position of the array it is given, so it is
// given the array rotated to begin just after the position served last. One busy peer then cannot
// hold off the others, the application's messages or accepts.
struct ZRP_WAIT_SET {
    HANDLE handles[ZRP_SLOT_COUNT + 3];
    int slot_of[ZRP_SLOT_COUNT + 1];
    HANDLE rotated[ZRP_SLOT_COUNT + 3];
    DWORD count;
    DWORD next;
};
static_assert(ZRP_SLOT_COUNT + 3 <= MAXIMUM_WAIT_OBJECTS, "one wait covers every slot and the stage");

// The phases of the main loop below. They open no trace block of their own: their lines are the
// main loop's.

// Waits until a handle of the set is signalled or the armed timer is due. Result: the wait's code,
// with a signalled position counted in the set's own (unrotated) order.
static DWORD zrp_network_wait(ZRP_THREAD_DATA* data, ZRP_WAIT_SET* set) {
    DWORD timeout = INFINITE;
    if (data->timer_armed) {
        int32_t left = static_cast<int32_t>(data->timer_due - GetTickCount());
        timeout = left > 0 ? static_cast<DWORD>(left) : 0;
    }
    if (set->next >= set->count) {
        set->next = 0;
    }
    for (DWORD i = 0; i < set->count; ++i) {
        set->rotated[i] = set->handles[(set->next + i) % set->count];
    }
    DWORD wait_rc = WaitForMultipleObjects(set->count, set->rotated, FALSE, timeout);
    if (wait_rc < WAIT_OBJECT_0 + set->count) {
        wait_rc = (set->next + (wait_rc - WAIT_OBJECT_0)) % set->count + WAIT_OBJECT_0;
        set->next = wait_rc - WAIT_OBJECT_0 + 1;
    }
    return wait_rc;
}

// Serves what the wait reported: a socket's event, the application's messages or its stop.
// Result: whether the loop ends.
static int zrp_network_serve(ZRP_THREAD_DATA* data, const ZRP_WAIT_SET* set, DWORD wait_rc) {
    DWORD sockets = set->count - 2;
    int stop = 0;
    if (wait_rc == WAIT_FAILED) {
        ZRP_TRACE("WAIT_FAILED");
        zrp_print_error();
        stop = 1;
    } else if (wait_rc < WAIT_OBJECT_0 + sockets) {
        ZRP_TRACE("NETWORK EVENT");
        const int slot = set->slot_of[wait_rc - WAIT_OBJECT_0];
        if (slot < 0) {
            zrp_net_stage_serve(data);
        } else {
            zrp_net_event_handle(data, slot);
        }
    } else if (wait_rc == WAIT_OBJECT_0 + sockets) {
        ZRP_TRACE("USER WRITE REQUEST");
        // A turn's share of the application's messages: it may queue them as fast as they are taken,
        // and the sockets (the reads of every peer, the writes to those that wait) take their turns
        // in between. The event set again brings the thread back for the rest after them. Each
        // connection's messages of the turn are written together at its end: what the application
        // handed over at once leaves at once, in as few sends as each connection's bytes need.
        int more = 0;
        zrp_user_event_handle_writes(data, ZRP_USER_WRITES_PER_TURN, &more);
        if (more) {
            // More may wait: the connections that get more in the next turn leave with it, and
            // those held over a turn's end once already leave now.
            SetEvent(data->shared->work_write);
            zrp_user_event_write_deferred(data, data->deferred_kept);
            data->deferred_kept = data->deferred_writes;
        } else {
            zrp_user_event_write_deferred(data, ZRP_ALL_SLOTS);
        }
    } else if (wait_rc == WAIT_OBJECT_0 + sockets + 1) {
        ZRP_TRACE("USER STOP REQUEST");
        stop = 1;
    } else if (wait_rc != WAIT_TIMEOUT) {
        ZRP_TRACE("Invalid wait_rc %d", static_cast<int>(wait_rc));
    }
    return stop;
}

// After each turn: the timers that are due run, a connection held in the backlog takes a slot
// that came free, and the wait array follows the slots in use.
static void zrp_network_after_turn(ZRP_THREAD_DATA* data, ZRP_WAIT_SET* set) {
    if (data->timer_armed && static_cast<int32_t>(GetTickCount() - data->timer_due) >= 0) {
        zrp_net_action_timers(data);
    }
    zrp_net_stage_take_answers(data);
    zrp_net_stage_promote_all(data);
    if (data->accept_held &&
        (zrp_net_stage_closed(data) ||
         (zrp_net_stage_wanted(data) ? zrp_net_stage_has_room(data) : zrp_net_free_slot_index(data) != 0))) {
        ZRP_TRACE("A slot came free for the waiting connection");
        zrp_net_action_hold_accept(data, 0);
        // The accept also lets the listener report the next waiting connection.
        zrp_net_event_handle_accept(data, 0);
    }
    zrp_net_stage_publish_waiting(data);
    if (data->sockets_changed) {
        ZRP_TRACE("Network event updated used sockets");
        set->count = zrp_net_build_wait_array(data, set->handles, set->slot_of);
        data->sockets_changed = 0;
    }
}

uint32_t zrp_network_thread_main(ZRP_SHARED* params) {
    ZRP_TRACE_FUNCTION("zrp_network_thread_main");
    ZRP_TRACE("IN     params = %p", static_cast<void*>(params));
    uint32_t exit_code = ZRP_THREAD_EXIT_INIT_FAILED;
    ZRP_THREAD_DATA data;
    memset(&data, 0, sizeof data);
    data.shared = params;
    if (!zrp_net_action_initialise(&data)) {
        ZRP_TRACE("Failed to initialise the network thread");
        zrp_net_action_terminate(&data);
        ZRP_TRACE("RET - ZRP_THREAD_EXIT_CODE: %u", static_cast<unsigned>(exit_code));
        return exit_code;
    }

    ZRP_WAIT_SET set;
    set.count = zrp_net_build_wait_array(&data, set.handles, set.slot_of);
    set.next = 0;
    int stop = 0;
    while (!stop) {
        ZRP_TRACE("Waiting for some work to do...");
        DWORD wait_rc = zrp_network_wait(&data, &set);
        // A stop or abort is seen before the next event is served, however busy the sockets are.
        if (zrp_stop_requested(params)) {
            ZRP_TRACE("USER STOP REQUEST");
            break;
        }
        stop = zrp_network_serve(&data, &set, wait_rc);
        zrp_network_after_turn(&data, &set);
    }

    exit_code =
        __atomic_load_n(&params->abort_requested, __ATOMIC_ACQUIRE) ? ZRP_THREAD_EXIT_ABORTED : ZRP_THREAD_EXIT_STOPPED;
    zrp_net_action_terminate(&data);
    ZRP_TRACE("RET - ZRP_THREAD_EXIT_CODE: %u", static_cast<unsigned>(exit_code));
    return exit_code;
}

// Gives slot 0 a control block (and its connection log) when it has none.
static int zrp_net_action_alloc_primary(ZRP_THREAD_DATA* data) {
    ZRP_TRACE_FUNCTION("zrp_net_action_alloc_primary");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    int ok = 1;
    if (data->socket_cb[0] == nullptr) {
        ZRP_SOCKET_CB* cb = zrp_socket_cb_alloc(data);
        if (cb == nullptr) {
            ZRP_TRACE("Failed to allocate a socket CB");
            ok = 0;
        } else {
            data->socket_cb[0] = cb;
            data->sockets_changed = 1;
            if (data->shared->options.connection_log) {
                ZRP_TRACE("Open the connection log");
                if (!zrp_connection_log_open(data, 0)) {
                    ZRP_TRACE("Failed to open the connection log");
                    zrp_net_action_free_slot(data, 0);
                    ok = 0;
                }
            }
        }
    }
    ZRP_TRACE("RET - Success? %d", ok);
    return ok;
}

int zrp_net_action_initialise(ZRP_THREAD_DATA* data) {
    ZRP_TRACE_FUNCTION("zrp_net_action_initialise");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    for (int i = 0; i < ZRP_CODEX_ROWS; ++i) {
        ZRP_TRACE("Initialise codex %d", i);
        if (zrp_codex[i].initialise != nullptr) {
            ZRP_TRACE("Codex requires initialisation");
            zrp_codex_data_set(&zrp_codex[i].data, zrp_codex[i].initialise());
        }
    }
    for (int i = 0; i < ZRP_PLACE_COUNT; ++i) {
        data->socket_cb[i] = nullptr;
    }
    data->sockets_changed = 0;
    data->stage_event = nshm_WSACreateEvent();
    int ok = data->stage_event != WSA_INVALID_EVENT && zrp_net_action_alloc_primary(data);
    ZRP_TRACE("RET - Success? %d", ok);
    return ok;
}

void zrp_net_action_terminate(ZRP_THREAD_DATA* data) {
    ZRP_TRACE_FUNCTION("zrp_net_action_terminate");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    data->terminating = 1;
    // On a stop (not an abort), what the application queued before it gets its one chance to leave
    // with the rest, to the connections that read; requests are no longer performed.
    zrp_user_event_note_unread(data);
    if (!__atomic_load_n(&data->shared->abort_requested, __ATOMIC_ACQUIRE)) {
        for (int more = 1; more && zrp_user_event_handle_writes(data, ZRP_USER_WRITES_PER_TURN, &more) > 0;) {
        }
    }
    if (data->shared->options.client) {
        ZRP_TRACE("Perform cleanup for a client");
    } else {
        ZRP_TRACE("Perform cleanup for a server");
    }
    for (int p = ZRP_STAGE_FIRST; p < ZRP_PLACE_COUNT; ++p) {
        if (data->socket_cb[p] != nullptr) {
            zrp_net_action_free_slot(data, p);
        }
    }
    for (int i = 0; i < ZRP_SLOT_COUNT; ++i) {
        if (data->socket_cb[i] == nullptr) {
            continue;
        }
        if (data->shared->options.client) {
            ZRP_TRACE("The socket is still open");
        } else {
            ZRP_TRACE("Socket %d still in use", i);
        }
        // What is still queued (a final message, say) gets one last chance to leave, unless the peer
        // does not read what it was sent.
        const int unread = i < ZRP_MAX_SOCKETS && (data->unread_at_stop & zrp_slot_bit(i)) != 0;
        if ((unread || data->socket_cb[i]->write_blocked || zrp_net_event_handle_write(data, i, 0)) &&
            data->socket_cb[i] != nullptr) {
            zrp_net_action_free_slot(data, i);
        }
    }
    if (data->stage_event != nullptr && data->stage_event != WSA_INVALID_EVENT) {
        nshm_WSACloseEvent(data->stage_event);
        data->stage_event = nullptr;
    }
    // The codecs go last: the application's last messages above were decoded with them. A conversion
    // on the application's thread finishes first; one that starts meanwhile answers with an error.
    zrp_codex_conversions_close();
    for (int i = 0; i < ZRP_CODEX_ROWS; ++i) {
        void* codex = zrp_codex_data_get(&zrp_codex[i].data);
        if (codex != nullptr) {
            ZRP_TRACE("Terminate codex %d", i);
            if (zrp_codex[i].terminate != nullptr) {
                ZRP_TRACE("Codex requires termination");
                zrp_codex[i].terminate(codex);
            }
            zrp_codex_data_set(&zrp_codex[i].data, nullptr);
        }
    }
    zrp_codex_conversions_open();
}

int zrp_net_action_open_primary(ZRP_THREAD_DATA* data) {
    ZRP_TRACE_FUNCTION("zrp_net_action_open_primary");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    ZRP_OPTIONS* options = &data->shared->options;
    int rc = 0;
    if (!zrp_net_action_alloc_primary(data)) {
        rc = 1;
        ZRP_TRACE("RET - Socket Error Code: %d", rc);
        return rc;
    }
    ZRP_SOCKET_CB* cb = data->socket_cb[0];
    if (cb->socket != INVALID_SOCKET) {
        // A new request replaces the primary socket; what was being read on it is dropped, what the
        // application queued stays queued.
        ZRP_TRACE("Replace the primary socket");
        nshm_closesocket(cb->socket);
        cb->socket = INVALID_SOCKET;
        if (cb->temp_msg != nullptr) {
            zrp_free_message_cb(cb->temp_msg);
            cb->temp_msg = nullptr;
        }
        cb->remaining_hdr = ZRP_MSG_HDR_SIZE;
        cb->state = options->client ? ZRP_SOCKET_STATE_AWAITING_RM : ZRP_SOCKET_STATE_AWAITING_IM;
        cb->events = 0;
        cb->timed = 0;
        cb->message_timed = 0;
        // A message partly written on the old connection goes out whole on the new one.
        for (ZRP_Q_HDR* node = cb->outbound_q.first; node != nullptr; node = node->next) {
            reinterpret_cast<ZRP_MSG_CB*>(node)->already_processed = 0;
        }
    }
    if (!zrp_net_action_socket_create(cb)) {
        ZRP_TRACE("Failed to create a socket");
        zrp_net_action_free_slot(data, 0);
        rc = 1;
        ZRP_TRACE("RET - Socket Error Code: %d", rc);
        return rc;
    }
    const NSHM_SOCKADDR* address = reinterpret_cast<const NSHM_SOCKADDR*>(&options->address);
    if (options->client) {
        ZRP_TRACE("Client mode");
        cb->events = ZRP_NET_READ | ZRP_NET_WRITE | ZRP_NET_CONNECT | ZRP_NET_CLOSE;
        if (nshm_WSAEventSelect(cb->socket, cb->event, static_cast<long>(cb->events)) != 0) {
            ZRP_TRACE("Failed to register for the required events");
            rc = nshm_WSAGetLastError();
        } else if (nshm_connect(cb->socket, address, sizeof options->address) == 0) {
            ZRP_TRACE("Socket connected");
            zrp_net_event_handle_connect(data, 0);
        } else {
            ZRP_TRACE("Socket not connected yet");
            rc = nshm_WSAGetLastError();
            if (rc == ZRP_WOULD_BLOCK) {
                rc = 0;
            }
        }
    } else {
        ZRP_TRACE("Server mode");
        cb->events = ZRP_NET_ACCEPT;
        if (nshm_WSAEventSelect(cb->socket, cb->event, static_cast<long>(cb->events)) != 0) {
            ZRP_TRACE("Failed to register for the required events");
            rc = nshm_WSAGetLastError();
        } else if (nshm_bind(cb->socket, address, sizeof options->address) != 0) {
            ZRP_TRACE("Failed to bind the socket to the local address");
            rc = nshm_WSAGetLastError();
        } else if (nshm_listen(cb->socket, ZRP_LISTEN_BACKLOG) != 0) {
            ZRP_TRACE("Failed to put the socket in listening mode");
            rc = nshm_WSAGetLastError();
        } else {
            NSHM_SOCKADDR_IN peer;
            int peer_size = sizeof peer;
            SOCKET waiting = nshm_accept(cb->socket, reinterpret_cast<NSHM_SOCKADDR*>(&peer), &peer_size);
            if (waiting != INVALID_SOCKET) {
                ZRP_TRACE("Got a connection already");
                zrp_net_event_accept_socket(data, waiting, &peer);
            }
        }
    }
    ZRP_TRACE("RET - Socket Error Code: %d", rc);
    return rc;
}

int zrp_net_action_socket_create(ZRP_SOCKET_CB* socket_cb) {
    ZRP_TRACE_FUNCTION("zrp_net_action_socket_create");
    ZRP_TRACE("IN     socket_cb = %p", static_cast<void*>(socket_cb));
    int ok = 0;
    socket_cb->socket =
        nshm_WSASocket(NSHM_AF_INET, NSHM_SOCK_STREAM, NSHM_IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket_cb->socket == INVALID_SOCKET) {
        ZRP_TRACE("Failed to create a socket");
    } else {
        unsigned long non_blocking = 1;
        if (nshm_ioctlsocket(socket_cb->socket, static_cast<long>(NSHM_FIONBIO), &non_blocking) != 0) {
            ZRP_TRACE("Failed to make the socket non-blocking");
            nshm_closesocket(socket_cb->socket);
            socket_cb->socket = INVALID_SOCKET;
        } else {
            ok = 1;
        }
    }
    ZRP_TRACE("RET - Success? %d", ok);
    return ok;
}

void zrp_net_action_close_in_error(ZRP_THREAD_DATA* data, int index, uint16_t err) {
    ZRP_TRACE_FUNCTION("zrp_net_action_close_in_error");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_TRACE("IN     err   = %u", static_cast<unsigned>(err));
    ZRP_MSG_CB* msg_cb = zrp_alloc_message_cb();
    if (msg_cb != nullptr) {
        msg_cb->message = zrp_msg_build_em(err);
        if (msg_cb->message != nullptr) {
            ZRP_TRACE("Allocated the error message - send it");
            if (!zrp_net_action_send_message(data, index, msg_cb, 0)) {
                return;  // the write failed: the slot is freed and reported
            }
        } else {
            ZRP_TRACE("Failed to allocate the error message");
            zrp_free_message_cb(msg_cb);
        }
    }
    zrp_net_action_close_after_queue(data, index);
}

void zrp_net_action_close_after_queue(ZRP_THREAD_DATA* data, int index) {
    ZRP_TRACE_FUNCTION("zrp_net_action_close_after_queue");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_CLOSE, 0);
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    int place = 0;
    if (cb->outbound_q.first != nullptr) {
        for (int i = ZRP_MAX_SOCKETS; i < ZRP_SLOT_COUNT && place == 0; ++i) {
            place = data->socket_cb[i] == nullptr ? i : 0;
        }
    }
    if (place == 0) {
        zrp_net_action_free_slot(data, index);
        return;
    }
    // The socket would not take everything yet. The slot is free at once, as the application was
    // told; the connection lives on in a closing place until what was queued (its error or final message last) has gone out, the
    // connection fails or its time is up.
    ZRP_TRACE("Closing once the queued data is written");
    cb->closing = 1;
    data->socket_cb[place] = cb;
    zrp_net_action_vacate(data, index);
    zrp_net_action_set_deadline(data, place, ZRP_CLOSE_LINGER_MS);
}

void zrp_net_action_arm_timer(ZRP_THREAD_DATA* data, uint32_t due) {
    if (!data->timer_armed || static_cast<int32_t>(due - data->timer_due) < 0) {
        data->timer_due = due;
        data->timer_armed = 1;
    }
}

void zrp_net_action_set_deadline(ZRP_THREAD_DATA* data, int index, uint32_t ms) {
    ZRP_TRACE_FUNCTION("zrp_net_action_set_deadline");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_TRACE("IN     ms    = %u", static_cast<unsigned>(ms));
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    cb->deadline = GetTickCount() + ms;
    cb->timed = 1;
    zrp_net_action_arm_timer(data, cb->deadline);
}

void zrp_net_action_time_message(ZRP_THREAD_DATA* data, int index) {
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    if (!cb->message_timed) {
        cb->message_deadline = GetTickCount() + ZRP_MESSAGE_LIMIT_MS;
        cb->message_timed = 1;
        zrp_net_action_arm_timer(data, cb->message_deadline);
    }
}

// Makes the thread wake for what the control block still has timed.
static void zrp_net_arm_timer_for(ZRP_THREAD_DATA* data, const ZRP_SOCKET_CB* cb) {
    if (cb->timed) {
        zrp_net_action_arm_timer(data, cb->deadline);
    }
    if (cb->message_timed) {
        zrp_net_action_arm_timer(data, cb->message_deadline);
    }
}

void zrp_net_action_clear_deadline(ZRP_THREAD_DATA* data, int index, int handshake) {
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    uint8_t* timed = handshake ? &cb->timed : &cb->message_timed;
    if (!*timed) {
        return;
    }
    *timed = 0;
    const uint32_t due = handshake ? cb->deadline : cb->message_deadline;
    if (!data->timer_armed || due != data->timer_due) {
        return;  // the timer is for an earlier deadline, still held or dropped since
    }
    data->timer_armed = 0;
    for (int i = 0; i < ZRP_PLACE_COUNT; ++i) {
        if (data->socket_cb[i] != nullptr) {
            zrp_net_arm_timer_for(data, data->socket_cb[i]);
            if (zrp_net_is_staged(i)) {
                zrp_net_arm_stage_timer(data, data->socket_cb[i]);
            }
        }
    }
}

// Whether the tick count due has come.
static int zrp_net_due(uint32_t due) { return static_cast<int32_t>(due - GetTickCount()) <= 0; }

void zrp_net_action_timers(ZRP_THREAD_DATA* data) {
    ZRP_TRACE_FUNCTION("zrp_net_action_timers");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    data->timer_armed = 0;
    for (int i = 0; i < ZRP_PLACE_COUNT; ++i) {
        ZRP_SOCKET_CB* cb = data->socket_cb[i];
        if (cb == nullptr) {
            continue;
        }
        if (zrp_net_is_staged(i)) {
            zrp_net_stage_timers(data, i);
            continue;
        }
        if (cb->timed && zrp_net_due(cb->deadline)) {
            cb->timed = 0;
            if (cb->closing) {
                ZRP_TRACE("Closing connection %d took too long - closed", i);
                zrp_net_action_free_slot(data, i);
            } else if (cb->state != ZRP_SOCKET_STATE_ACTIVE && i < ZRP_MAX_SOCKETS) {
                ZRP_TRACE("Connection %d did not finish its handshake in time", i);
                zrp_net_action_close_in_error(data, i, ZRP_PROT_ERR_HANDSHAKE_TIMEOUT);
            }
            if (data->socket_cb[i] != cb) {
                continue;
            }
        }
        if (cb->message_timed && zrp_net_due(cb->message_deadline)) {
            cb->message_timed = 0;
            if (!cb->closing && i < ZRP_MAX_SOCKETS) {
                ZRP_TRACE("Connection %d did not complete a message in time", i);
                zrp_net_action_close_in_error(data, i, ZRP_PROT_ERR_MESSAGE_TIMEOUT);
                continue;
            }
        }
        zrp_net_arm_timer_for(data, cb);
    }
}

void zrp_net_action_queue_message(ZRP_THREAD_DATA* data, int index, ZRP_MSG_CB* msg_cb, int jump) {
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    msg_cb->footprint = zrp_msg_cb_footprint(msg_cb);
    cb->queued_bytes += msg_cb->footprint;
    // The age of what waits is that of its oldest byte: a message put first inherits the time of the
    // one it goes before.
    const ZRP_MSG_CB* first = reinterpret_cast<const ZRP_MSG_CB*>(cb->outbound_q.first);
    msg_cb->queued_at = jump && first != nullptr ? first->queued_at : GetTickCount();
    if (jump) {
        zrp_queue_push_front(&cb->outbound_q, &msg_cb->q_hdr);
    } else {
        zrp_queue_append(&cb->outbound_q, &msg_cb->q_hdr);
    }
    zrp_net_action_publish_queued(data, index);
}

int zrp_net_action_send_message(ZRP_THREAD_DATA* data, int index, ZRP_MSG_CB* msg_cb, int jump) {
    ZRP_TRACE_FUNCTION("zrp_net_action_send_message");
    ZRP_TRACE("IN     data   = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index  = %d", index);
    ZRP_TRACE("IN     msg_cb = %p", static_cast<void*>(msg_cb));
    ZRP_TRACE("IN     jump   = %d", jump);
    ZRP_TRACE("%s", jump ? "Urgent message" : "Normal message");
    zrp_net_action_queue_message(data, index, msg_cb, jump);
    int alive = zrp_net_event_handle_write(data, index, 0);
    ZRP_TRACE("RET - Slot in use? %d", alive);
    return alive;
}

void zrp_net_action_free_slot(ZRP_THREAD_DATA* data, int index) {
    ZRP_TRACE_FUNCTION("zrp_net_action_free_slot");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    if (zrp_net_is_staged(index)) {
        zrp_net_stage_gone(data, index);
    }
    zrp_socket_cb_free(data, index);
    zrp_net_action_vacate(data, index);
}

void zrp_net_action_vacate(ZRP_THREAD_DATA* data, int index) {
    data->socket_cb[index] = nullptr;
    data->sockets_changed = 1;
    zrp_net_action_publish_queued(data, index);
    // What the thread holds across a turn for the connection that was here goes with it, so that
    // nothing reads a freed control block or hands one connection's work to the next on this index.
    if (index < ZRP_MAX_SOCKETS && (data->deferred_writes & zrp_slot_bit(index)) != 0) {
        ZRP_TRACE("Connection %d had a deferred write - dropped with it", index);
        zrp_deferred_drop(data, index);
    }
    if (index == 0 && data->accept_held) {
        // The listener that held a connection in its backlog is gone: a new one starts afresh.
        ZRP_TRACE("The held connection goes with the listener");
        zrp_net_action_hold_accept(data, 0);
    }
}
