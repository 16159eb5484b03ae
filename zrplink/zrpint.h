/*
 * zrpint.h - the library's internal operations, shared between its modules. Everything here runs
 * on the network thread unless said otherwise; data is the thread's ZRP_THREAD_DATA and index a
 * socket slot (0 the primary socket, 1 to 49 a server's accepted connections).
 */
#ifndef ZRPINT_H
#define ZRPINT_H

#include <stddef.h>
#include <stdint.h>

#include "zrprec.h"

/* zrpnact: the thread and its actions. */
uint32_t zrp_network_thread_main(ZRP_SHARED* params);
int zrp_net_action_initialise(ZRP_THREAD_DATA* data);
void zrp_net_action_terminate(ZRP_THREAD_DATA* data);
int zrp_net_action_open_primary(ZRP_THREAD_DATA* data);
int zrp_net_action_socket_create(ZRP_SOCKET_CB* socket_cb);
void zrp_net_action_close_in_error(ZRP_THREAD_DATA* data, int index, uint16_t err);
/* Reports the connection on index closed and frees its slot at once; what is still queued for it
 * goes out from a closing place (none free: the connection closes without it). */
void zrp_net_action_close_after_queue(ZRP_THREAD_DATA* data, int index);
/* Queues msg_cb on the slot (at the head when jump is nonzero) and writes what the socket takes.
 * Result 1 when the slot is still in use afterwards, 0 when a write failure freed it. */
int zrp_net_action_send_message(ZRP_THREAD_DATA* data, int index, ZRP_MSG_CB* msg_cb, int jump);
/* Queues msg_cb on the slot (at the head when jump is nonzero), charged to its queue, without
 * writing. */
void zrp_net_action_queue_message(ZRP_THREAD_DATA* data, int index, ZRP_MSG_CB* msg_cb, int jump);
/* Frees a slot's control block, empties the slot and marks the sockets changed. */
void zrp_net_action_free_slot(ZRP_THREAD_DATA* data, int index);
/* Empties a slot whose control block was freed or moved to a closing place: the one place where an
 * index goes out of use. Everything the thread keeps across a turn that names the index (its
 * deferred writes, a connection held in the listen backlog for slot 0) is dropped with it. */
void zrp_net_action_vacate(ZRP_THREAD_DATA* data, int index);
/* Gives the slot's control block a deadline (ms from now) and makes sure the thread wakes for it. */
void zrp_net_action_set_deadline(ZRP_THREAD_DATA* data, int index, uint32_t ms);
/* Gives the message being read on the slot its deadline (ZRP_MESSAGE_LIMIT_MS from now), unless it
 * has one. */
void zrp_net_action_time_message(ZRP_THREAD_DATA* data, int index);
/* Drops the slot's handshake deadline (handshake non-zero) or its message's, met in time. When the
 * thread's timer was armed for that deadline it is armed again for the deadlines left, or not at
 * all, so that a connection that keeps its times leaves every wait of the thread untimed. */
void zrp_net_action_clear_deadline(ZRP_THREAD_DATA* data, int index, int handshake);
/* Acts on every deadline that has passed: a handshake not done in time, a message not complete in
 * time, a closing that lasts too long. */
void zrp_net_action_timers(ZRP_THREAD_DATA* data);

/* Publishes what the connection on index has queued (0 once the index is free) for the
 * application's threads (zrp_server_queued_bytes), when its oldest queued message came
 * (zrp_server_queued_age_ms), and with blocked what of it waits because the
 * socket would not take it (zrp_server_blocked_bytes). The write loop leaves the blocked count as it
 * was until it knows whether the socket took everything. Closing places are nobody's index. */
static inline void zrp_net_action_publish(ZRP_THREAD_DATA* data, int index, int blocked) {
    if (index >= 0 && index < ZRP_MAX_SOCKETS) {
        const ZRP_SOCKET_CB* cb = data->socket_cb[index];
        const uint32_t queued = cb != nullptr ? cb->queued_bytes : 0u;
        __atomic_store_n(&data->shared->queued_bytes[index], queued, __ATOMIC_RELEASE);
        const ZRP_MSG_CB* oldest = cb != nullptr ? reinterpret_cast<const ZRP_MSG_CB*>(cb->outbound_q.first) : nullptr;
        const uint64_t since = oldest != nullptr ? ZRP_OLDEST_QUEUED_SET | oldest->queued_at : 0u;
        __atomic_store_n(&data->shared->oldest_queued[index], since, __ATOMIC_RELEASE);
        if (blocked) {
            const uint32_t held = cb != nullptr && cb->write_blocked ? queued : 0u;
            __atomic_store_n(&data->shared->blocked_bytes[index], held, __ATOMIC_RELEASE);
        }
    }
}
static inline void zrp_net_action_publish_queued(ZRP_THREAD_DATA* data, int index) {
    zrp_net_action_publish(data, index, 1);
}

void zrp_net_stage_publish_waiting(ZRP_THREAD_DATA* data);
/* Holds a connection in the listen backlog until a slot frees (held non-zero), or no longer, and
 * publishes it for the application's threads (zrp_server_connections_waiting). */
static inline void zrp_net_action_hold_accept(ZRP_THREAD_DATA* data, uint32_t held) {
    data->accept_held = held;
    zrp_net_stage_publish_waiting(data);
}

/* Makes the thread wake by the tick count due, unless it already wakes earlier. */
void zrp_net_action_arm_timer(ZRP_THREAD_DATA* data, uint32_t due);

/* zrpnstg: the stage (zrprec.h). A staged connection's index is its place, from ZRP_STAGE_FIRST;
 * the application hears nothing of a place: its reports are dropped, its messages held. */
int zrp_net_is_staged(int index);
/* Whether a new connection goes to the stage (at most one slot is free). */
int zrp_net_stage_wanted(const ZRP_THREAD_DATA* data);
/* Whether a connection waiting in the backlog could be staged now. */
int zrp_net_stage_has_room(ZRP_THREAD_DATA* data);
/* Accepts the next waiting connection into the stage. 0 when there is no room for it. */
int zrp_net_stage_accept(ZRP_THREAD_DATA* data);
/* Holds a message a staged connection said (the network thread's delivery to a place). */
void zrp_net_stage_hold(ZRP_THREAD_DATA* data, int place, ZRP_MSG_CB* msg_cb);
/* Serves the stage's event: every staged socket's events. */
void zrp_net_stage_serve(ZRP_THREAD_DATA* data);
/* Gives each free slot to the staged connection the application admitted first. */
void zrp_net_stage_promote_all(ZRP_THREAD_DATA* data);
/* Takes the application's answers for staged connections (zrp_server_name_staged) and acts on
 * them. */
void zrp_net_stage_take_answers(ZRP_THREAD_DATA* data);
/* Whether no slot is free and the application has said it will free none (its stage room is 0):
 * a new connection is then accepted and closed at once. */
int zrp_net_stage_closed(const ZRP_THREAD_DATA* data);
/* A staged connection the application was told of leaves the stage: its place is reported
 * closed. */
void zrp_net_stage_gone(ZRP_THREAD_DATA* data, int place);
/* Publishes whether a connection waits for a slot (zrp_server_connections_waiting). */
void zrp_net_stage_publish_waiting(ZRP_THREAD_DATA* data);
void zrp_net_arm_stage_timer(ZRP_THREAD_DATA* data, const ZRP_SOCKET_CB* cb);
/* Acts on the staged connection's times. Result 0 when it was closed. */
int zrp_net_stage_timers(ZRP_THREAD_DATA* data, int place);

/* Whether the spare blocks below are poisoned while they wait (an address-sanitizer build): a
 * pointer kept to a block after it was freed then faults at its first use, as it would had the block
 * gone back to the allocator. */
#if defined(__SANITIZE_ADDRESS__)
#define ZRP_SPARES_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRP_SPARES_POISONED 1
#endif
#endif
#ifndef ZRP_SPARES_POISONED
#define ZRP_SPARES_POISONED 0
#endif

/* zrputil: the blocks of messages and queue nodes. A block is a malloc block; one freed here is kept
 * as a spare for the next block of its size class (by the thread that frees it, or, past that
 * thread's share, for any thread), so that a message in steady play costs no allocation, whichever
 * thread makes it and whichever frees it. Either runs on any thread; zrp_block_free takes any block
 * from malloc (NULL too), and what zrp_block_alloc gives may be freed with free as well. Result NULL
 * when memory runs out. */
void* zrp_block_alloc(size_t size);
void zrp_block_free(void* block);

/* zrputil: control blocks and boxes. */
ZRP_SOCKET_CB* zrp_socket_cb_alloc(ZRP_THREAD_DATA* data);
void zrp_socket_cb_free(ZRP_THREAD_DATA* data, int index);
ZRP_MSG_CB* zrp_alloc_message_cb(void);
void zrp_free_message_cb(ZRP_MSG_CB* msg_cb);
/* The heap a block from malloc takes: what it can hold and the allocator's own header. 0 for
 * NULL. Runs on any thread. */
uint32_t zrp_heap_bytes(const void* block);
/* What zrp_heap_bytes gives for a block malloc returned for size bytes. Runs on any thread. */
uint32_t zrp_heap_bytes_for(size_t size);
/* The heap an outbound message keeps: its control block and, unless it is the shared RM, its
 * message (one shared by several connections counts for each as a copy of its own). */
uint32_t zrp_msg_cb_footprint(const ZRP_MSG_CB* msg_cb);
/* Drops one reference to a message shared by several connections; the last frees it. Runs on any
 * thread. */
void zrp_shared_msg_release(ZRP_SHARED_MSG* shared_msg);
/* Frees what a message control block holds of its message (nothing for the shared RM), not the
 * block. */
void zrp_msg_cb_drop_message(ZRP_MSG_CB* msg_cb);
/* Frees a node of either application queue with its copy, or drops the reference a recipient's node
 * of a shared message still holds. Runs on any thread. */
void zrp_user_cb_free(ZRP_USER_CB* node);
void zrp_print_error(void);
void zrp_print_known_error(uint32_t err);
void zrp_print_msg(const char* msg);

/* zrpnevt: network events, framing and the protocol checks. */
void zrp_net_event_handle(ZRP_THREAD_DATA* data, int index);
void zrp_net_event_handle_connect(ZRP_THREAD_DATA* data, uint32_t err);
void zrp_net_event_handle_accept(ZRP_THREAD_DATA* data, uint32_t err);
/* The lowest free connection index (1 to ZRP_MAX_CONNECTIONS); 0 when every one is taken. */
int zrp_net_free_slot_index(const ZRP_THREAD_DATA* data);
/* Takes a connection accepted from slot 0 into the lowest free slot (or closes it); peer is its
 * address as accept gave it, or NULL when unknown. */
void zrp_net_event_accept_socket(ZRP_THREAD_DATA* data, SOCKET socket, const NSHM_SOCKADDR_IN* peer);
/* Result of one read: the slot was freed, a whole message was handled, or nothing more for now. */
#define ZRP_READ_FREED 0
#define ZRP_READ_MESSAGE 1
#define ZRP_READ_DONE 2
int zrp_net_event_handle_read(ZRP_THREAD_DATA* data, int index, uint32_t err);
/* One turn's reading of a connection (up to ZRP_READ_BUDGET whole messages). */
int zrp_net_event_read_turn(ZRP_THREAD_DATA* data, int index, uint32_t err);
/* Publishes the peer's address of the connection now on index, for zrp_server_peer_address. */
void zrp_net_event_publish_peer(ZRP_THREAD_DATA* data, int index, const NSHM_SOCKADDR_IN* peer);
/* The bytes read ahead from the connection's socket and not framed yet (none once it is closing). */
int zrp_net_event_read_ahead_bytes(const ZRP_SOCKET_CB* cb);
void zrp_net_event_handle_close(ZRP_THREAD_DATA* data, int index, uint32_t err);
/* One write attempt: sends what the socket takes. Result 1 slot in use, 0 slot freed. */
int zrp_net_event_handle_write(ZRP_THREAD_DATA* data, int index, uint32_t err);
void zrp_net_event_process_msg(ZRP_THREAD_DATA* data, int index);
uint16_t zrp_net_event_check_dm(const uint8_t* dm);

/* zrpuact / zrpuevt: the application's side. */
void zrp_user_action_send_local(ZRP_THREAD_DATA* data, int index, uint16_t event, uint32_t err);
/* The same for a staged place too (zrp_user_action_send_local drops a place's reports). */
void zrp_user_action_report(ZRP_THREAD_DATA* data, int index, uint16_t event, uint32_t err);
/* Takes up to most messages and requests off the application's queue, in one hold of its mutex, and
 * performs them; a stop seen between them (outside the thread's end) or a lack of memory leaves the
 * rest queued. Result: how many were performed; 0 when the queue was empty, and nothing is left
 * deferred then. *more: whether any still wait. */
int zrp_user_event_handle_writes(ZRP_THREAD_DATA* data, int most, int* more);
/* At a stop: notes the connections that have not been reading (ZRP_STOP_UNREAD_BYTES). */
void zrp_user_event_note_unread(ZRP_THREAD_DATA* data);
/* The bit of a connection's slot (below ZRP_MAX_SOCKETS) in the thread's sets of deferred writes,
 * and all of them. */
static inline uint64_t zrp_slot_bit(int index) { return static_cast<uint64_t>(1) << index; }
#define ZRP_ALL_SLOTS UINT64_MAX
/* Takes a slot out of the thread's sets of deferred writes (written, about to be, or vacated). */
static inline void zrp_deferred_drop(ZRP_THREAD_DATA* data, int index) {
    data->deferred_writes &= ~zrp_slot_bit(index);
    data->deferred_kept &= ~zrp_slot_bit(index);
}
/* Writes what the connections in which (zrp_slot_bit of each, or ZRP_ALL_SLOTS) have had queued in
 * this turn without writing it, each connection's in as few sends as its bytes need. */
void zrp_user_event_write_deferred(ZRP_THREAD_DATA* data, uint64_t which);
void zrp_user_event_process_local(ZRP_THREAD_DATA* data, int index, const uint8_t* lm);
void zrp_user_event_send_message(ZRP_THREAD_DATA* data, ZRP_MSG_CB* msg_cb, int index);
/* Hands msg_cb to the application under index, a staged place's too (zrp_user_event_send_message
 * holds a place's messages instead). */
void zrp_user_event_deliver(ZRP_THREAD_DATA* data, ZRP_MSG_CB* msg_cb, int index);

/* Whether the application has asked the thread to end (zrp_stop or zrp_abort); read before every
 * event the thread serves. */
static inline int zrp_stop_requested(ZRP_SHARED* shared) {
    return __atomic_load_n(&shared->stop_requested, __ATOMIC_ACQUIRE) != 0;
}

/* The callback gate, network thread's side. Counts the thread in, then reads the gate: 0 when it
 * is closed (the thread is counted out again and makes no call); 1 when it is open, and the thread
 * stays counted until zrp_callback_starts, which it calls right before the call. Nothing that can
 * block lies between the two. */
static inline int zrp_callback_enter(ZRP_SHARED* shared) {
    __atomic_fetch_add(&shared->callbacks_entering, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&shared->delivery_closed, __ATOMIC_SEQ_CST) != 0) {
        __atomic_fetch_sub(&shared->callbacks_entering, 1u, __ATOMIC_RELEASE);
        return 0;
    }
    return 1;
}

static inline void zrp_callback_starts(ZRP_SHARED* shared) {
    __atomic_fetch_sub(&shared->callbacks_entering, 1u, __ATOMIC_RELEASE);
}

/* The callback gate, stopping side (zrpextn): closes it and waits until the thread is no longer
 * between its check and the start of a call. From its return on no call starts: a call that had
 * passed the gate has started (and finishes), any later check finds the gate closed. The wait is
 * the few instructions of that step, whatever the callback does; called from inside the callback
 * the thread is past the step already. */
void zrp_callback_gate_close(ZRP_SHARED* shared);

/* zrpextn: the codec rows' data is read on the application's thread too. */
static inline void* zrp_codex_data_get(void** field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
static inline void zrp_codex_data_set(void** field, void* value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }

/* The codecs' data against the application's conversions (zrp_convert_message_format), which run on
 * its threads while the network thread may be ending: a conversion counts itself in, then reads the
 * gate; closed, it is counted out again and answers with an error. The network thread closes the gate
 * and waits for the count to drain before it releases the data, and opens it again once the rows'
 * data is none, so that a conversion finishes with the data it began with or never touches it. */
extern uint32_t zrp_codex_conversions; /* conversions in progress */
extern uint32_t zrp_codex_closed;      /* how many are releasing the data (or the trace's state) */

static inline int zrp_codex_conversion_enter(void) {
    __atomic_fetch_add(&zrp_codex_conversions, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&zrp_codex_closed, __ATOMIC_SEQ_CST) != 0) {
        __atomic_fetch_sub(&zrp_codex_conversions, 1u, __ATOMIC_RELEASE);
        return 0;
    }
    return 1;
}

static inline void zrp_codex_conversion_leave(void) {
    __atomic_fetch_sub(&zrp_codex_conversions, 1u, __ATOMIC_RELEASE);
}

/* Closes the gate and waits until no conversion is in progress (a conversion never blocks, so the
 * wait is that of one conversion at most): the network thread before it releases the codecs' data,
 * and start and stop around the trace's state, which a conversion's trace lines read. Never called
 * from inside a conversion. */
void zrp_codex_conversions_close(void);
/* Opens the gate again (each close is matched by one open). */
static inline void zrp_codex_conversions_open(void) { __atomic_fetch_sub(&zrp_codex_closed, 1u, __ATOMIC_SEQ_CST); }

#endif /* ZRPINT_H */
