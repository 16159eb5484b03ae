// The application's side of the network thread: taking what the application queued (messages
// and requests), and delivering messages and reports to it by callback or poll queue.
#include <stdlib.h>
#include <string.h>

#include "zrpcdx.h"
#include "zrpint.h"
#include "zrpmsg.h"
#include "zrptrace.h"

// Whether a message from the application for index may go out now: the slot is in use, belongs to
// the connection the application last heard of on that index, and is not closing. A server's slot
// 0 is its listening socket and takes no messages.
static int zrp_user_event_slot_takes(ZRP_THREAD_DATA* data, const ZRP_USER_CB* node) {
    int index = node->index;
    if (index < 0 || index >= ZRP_MAX_SOCKETS || data->socket_cb[index] == nullptr) {
        return 0;
    }
    const ZRP_SOCKET_CB* cb = data->socket_cb[index];
    if (cb->closing) {
        return 0;
    }
    if (!data->shared->options.client && (index == 0 || node->generation != cb->generation)) {
        return 0;
    }
    return 1;
}

// Checks the bytes the application passed before any codec reads them: a raw or host-order message
// holds at least its header and every byte its header announces; a text is terminated.
static int zrp_user_event_well_formed(uint8_t representation, const uint8_t* bytes, int length) {
    switch (representation) {
        case ZRP_REPRESENTATION_RAW:
            return length >= ZRP_MSG_HDR_SIZE && zrp_msg_size(bytes) <= static_cast<uint32_t>(length);
        case ZRP_REPRESENTATION_HOST_ORDER:
            return length >= ZRP_MSG_HDR_SIZE &&
                   ZRP_MSG_HDR_SIZE + static_cast<uint32_t>(zrp_get_host16(bytes + 2)) <= static_cast<uint32_t>(length);
        case ZRP_REPRESENTATION_STRING:
            return length > 0 && memchr(bytes, 0, static_cast<size_t>(length)) != nullptr;
        default:
            return length > 0;
    }
}

// Whether msg_cb would take the connection's queue past its limit, with what waits behind it.
static int zrp_user_event_over_limit(const ZRP_THREAD_DATA* data, int index, uint32_t footprint, size_t behind) {
    return data->socket_cb[index]->queued_bytes + footprint + behind > ZRP_MAX_QUEUED_BYTES;
}

void zrp_user_event_write_deferred(ZRP_THREAD_DATA* data, uint64_t which) {
    // The set is read again after every write: a write that fails frees its slot, and vacating a
    // slot drops its bit, so each bit taken names the control block it was set for.
    for (uint64_t left; (left = data->deferred_writes & which) != 0;) {
        const int index = __builtin_ctzll(left);
        zrp_deferred_drop(data, index);
        if (data->socket_cb[index] != nullptr) {
            zrp_net_event_handle_write(data, index, 0);
        }
    }
}

// Takes up to most of the application's messages off its queue, oldest first, in one hold of the
// mutex: the application, queueing meanwhile, waits for it once a turn, not once a message. *more:
// whether others wait behind them.
static ZRP_USER_CB* zrp_user_event_take(ZRP_SHARED* shared, int most, int* more) {
    shared->mutex.lock();
    ZRP_Q_HDR* first = shared->network_bound_q.first;
    ZRP_Q_HDR* last = first;
    for (int n = 1; last != nullptr && n < most && last->next != nullptr; ++n) {
        last = last->next;
    }
    if (last != nullptr) {
        shared->network_bound_q.first = last->next;
        if (last->next == nullptr) {
            shared->network_bound_q.last = nullptr;
        }
        last->next = nullptr;
    }
    *more = shared->network_bound_q.first != nullptr;
    shared->mutex.unlock();
    return reinterpret_cast<ZRP_USER_CB*>(first);
}

// Puts back, at the head of the application's queue and in their order, messages a turn took and
// did not get to.
static void zrp_user_event_put_back(ZRP_SHARED* shared, ZRP_USER_CB* chain) {
    ZRP_Q_HDR* last = &chain->q_hdr;
    while (last->next != nullptr) {
        last = last->next;
    }
    shared->mutex.lock();
    last->next = shared->network_bound_q.first;
    if (last->next == nullptr) {
        shared->network_bound_q.last = last;
    }
    shared->network_bound_q.first = &chain->q_hdr;
    shared->mutex.unlock();
}

// At a stop: whether the connection a message is for has not been reading (noted when the stop came,
// or its socket has held back what it was sent since): it is sent nothing more, and its messages cost
// no decoding and no trace.
static int zrp_user_event_unread(const ZRP_THREAD_DATA* data, const ZRP_USER_CB* node) {
    const int index = node->index;
    if (!data->terminating || index < 0 || index >= ZRP_MAX_SOCKETS || data->socket_cb[index] == nullptr) {
        return 0;
    }
    return (data->unread_at_stop & zrp_slot_bit(index)) != 0 || data->socket_cb[index]->write_blocked;
}

void zrp_user_event_note_unread(ZRP_THREAD_DATA* data) {
    data->unread_at_stop = 0;
    for (int i = 1; i < ZRP_MAX_SOCKETS; ++i) {
        const ZRP_SOCKET_CB* cb = data->socket_cb[i];
        if (cb == nullptr) {
            continue;
        }
        const size_t waiting = __atomic_load_n(&data->shared->waiting_bytes[i], __ATOMIC_RELAXED);
        if (cb->write_blocked || waiting > ZRP_STOP_UNREAD_BYTES || cb->queued_bytes > ZRP_STOP_UNREAD_BYTES) {
            data->unread_at_stop |= zrp_slot_bit(i);
        }
    }
}

// Gives back what a message the application queued counted toward its connection's limit. Result:
// what the application has queued behind it for the same connection.
static size_t zrp_user_event_taken(ZRP_SHARED* shared, const ZRP_USER_CB* node) {
    if (node->index < 0 || node->index >= ZRP_MAX_SOCKETS) {
        return 0;
    }
    return __atomic_sub_fetch(&shared->waiting_bytes[node->index], node->footprint, __ATOMIC_RELAXED);
}

// The one-message step of taking what the application queued, for the node a turn took off the
// queue (none: the queue was found empty, the step that ends the loop). Result 1 when it took the
// node, whatever became of it; 0 when it took nothing (no node, or no message control block for it:
// the node then stays the caller's).
static int zrp_user_event_handle_write(ZRP_THREAD_DATA* data, ZRP_USER_CB* node) {
    ZRP_TRACE_FUNCTION("zrp_user_event_handle_write");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    if (node == nullptr) {
        ZRP_TRACE("No message/no resources");
        ZRP_TRACE("RET - Message handled? %d", 0);
        return 0;
    }
    ZRP_TRACE("A message exists");
    ZRP_MSG_CB* msg_cb = zrp_alloc_message_cb();
    if (msg_cb == nullptr) {
        ZRP_TRACE("Failed to allocate a network message CB");
        ZRP_TRACE("RET - Message handled? %d", 0);
        return 0;
    }
    ZRP_TRACE("Allocated a network message CB");
    ZRP_SHARED* shared = data->shared;
    // What the application has queued behind this message for the same connection counts toward
    // its queue limit too: a peer that does not read costs the limit however far ahead the
    // application is.
    const size_t behind = zrp_user_event_taken(shared, node);

    // A message for a connection that has gone costs no decoding. (A request from the application
    // may be for slot 0 without its control block: opening the primary socket makes one.)
    const int header_read = shared->options.representation == ZRP_REPRESENTATION_RAW ||
                            shared->options.representation == ZRP_REPRESENTATION_HOST_ORDER;
    const int request = !header_read || node->length < ZRP_MSG_HDR_SIZE || node->msg_data[0] == ZRP_MSG_TYPE_LM;
    if (!request && (node->index < 0 || node->index >= ZRP_MAX_SOCKETS || data->socket_cb[node->index] == nullptr)) {
        ZRP_TRACE("The socket CB no longer exists (window condition)");
        zrp_free_message_cb(msg_cb);
        zrp_user_cb_free(node);
        ZRP_TRACE("RET - Message handled? %d", 1);
        return 1;
    }

    uint8_t representation = shared->options.representation;
    uint8_t* raw = nullptr;
    ZRP_SHARED_MSG* shared_msg = node->shared_msg;
    if (zrp_user_event_well_formed(representation, node->msg_data, node->length)) {
        ZRP_TRACE("Process the user message");
        if (representation == ZRP_REPRESENTATION_RAW) {
            ZRP_TRACE("Raw format message");
            raw = node->msg_data;
        } else if (shared_msg != nullptr) {
            ZRP_TRACE("Not a raw message");
            // A message shared by several connections is decoded into its raw form once; while the
            // trace is written, each recipient's step decodes it again (to the same bytes, before
            // any of them is written) so that each has the lines its own copy would have.
            if (!shared_msg->raw_ready || zrp_trace_enabled()) {
                memcpy(shared_msg->raw, shared_msg->coded, shared_msg->copy_size);
                ZRP_CODEX* row = &zrp_codex[representation];
                raw = static_cast<uint8_t*>(row->decode(zrp_codex_data_get(&row->data), shared_msg->raw));
                shared_msg->raw_ready = raw != nullptr;
            } else {
                raw = shared_msg->raw;
            }
        } else {
            ZRP_TRACE("Not a raw message");
            ZRP_CODEX* row = &zrp_codex[representation];
            raw = static_cast<uint8_t*>(row->decode(zrp_codex_data_get(&row->data), node->msg_data));
            if (raw != nullptr && raw != node->msg_data) {
                ZRP_TRACE("Conversion wasn't in-place.  Free the original CB.");
                zrp_block_free(node->msg_data);
            }
        }
        if (shared_msg == nullptr) {
            if (raw == nullptr) {
                zrp_block_free(node->msg_data);
            }
            node->msg_data = nullptr;
        }
    } else {
        ZRP_TRACE("The message is shorter than its header says - discarded");
    }

    // A shared message's node lives in its block, which the last reference frees: once the node's
    // reference has gone with the message, the step goes on with a copy of the node.
    ZRP_USER_CB passed;
    if (raw != nullptr) {
        msg_cb->message = raw;
        if (shared_msg != nullptr) {
            // The node's reference goes with the message to whatever becomes of it.
            msg_cb->shared_msg = shared_msg;
            node->msg_data = nullptr;
            passed = *node;
            node = &passed;
        }
        if (zrp_msg_type(raw) == ZRP_MSG_TYPE_LM) {
            ZRP_TRACE("Local message");
            zrp_user_event_write_deferred(data, ZRP_ALL_SLOTS);
            if (zrp_msg_size(raw) >= ZRP_LM_SIZE) {
                zrp_user_event_process_local(data, node->index, raw);
            }
            zrp_free_message_cb(msg_cb);
        } else {
            // What this turn has queued for the connection leaves first when this message would not
            // fit its queue beside it, as it might once that has gone out.
            const uint32_t footprint = zrp_msg_cb_footprint(msg_cb);
            if (zrp_user_event_slot_takes(data, node) &&
                zrp_user_event_over_limit(data, node->index, footprint, behind)) {
                zrp_user_event_write_deferred(data, zrp_slot_bit(node->index));
            }
            if (!zrp_user_event_slot_takes(data, node)) {
                ZRP_TRACE("The socket CB no longer exists (window condition)");
                zrp_free_message_cb(msg_cb);
            } else if (zrp_user_event_over_limit(data, node->index, footprint, behind)) {
                // The peer does not take what is sent to it: it costs no more than the limit.
                ZRP_TRACE("The connection's queue is full - closed as a write error");
                zrp_free_message_cb(msg_cb);
                zrp_user_action_send_local(data, node->index, ZRP_LOCAL_EVENT_WRITE, WSAENOBUFS);
                zrp_net_action_free_slot(data, node->index);
            } else {
                ZRP_TRACE("Network message");
                // A server's final message ends the connection: the application is told it is
                // closed, and the message leaves as the connection's last.
                const int final_message = !shared->options.client && zrp_msg_type(raw) == ZRP_MSG_TYPE_FM;
                if (!final_message) {
                    // It leaves with whatever else the turn takes for this connection, once the
                    // turn has taken what the application handed over.
                    ZRP_TRACE("Queued - written with the rest of the turn's messages for the connection");
                    zrp_net_action_queue_message(data, node->index, msg_cb, 0);
                    data->deferred_writes |= zrp_slot_bit(node->index);
                    if (data->terminating) {
                        // At a stop it goes at once: a peer that does not read is seen at its first
                        // message, and sent nothing more.
                        zrp_user_event_write_deferred(data, zrp_slot_bit(node->index));
                    }
                } else {
                    zrp_deferred_drop(data, node->index);
                    if (zrp_net_action_send_message(data, node->index, msg_cb, 0)) {
                        ZRP_TRACE("Final message - the connection closes once it is written");
                        zrp_net_action_close_after_queue(data, node->index);
                    }
                }
            }
        }
    } else {
        zrp_free_message_cb(msg_cb);
    }
    zrp_user_cb_free(node);
    ZRP_TRACE("RET - Message handled? %d", 1);
    return 1;
}

// The main loop's line before each step; the thread's termination, which takes what is left, has
// no such line of its own.
static void zrp_user_event_next_step(const ZRP_THREAD_DATA* data) {
    if (!data->terminating) {
        ZRP_TRACE("Possibly more work to do");
    }
}

int zrp_user_event_handle_writes(ZRP_THREAD_DATA* data, int most, int* more) {
    // The steps' lines go under the caller's block: the thread's main loop, or its termination.
    ZRP_SHARED* shared = data->shared;
    ZRP_USER_CB* chain = zrp_user_event_take(shared, most, more);
    int taken = 0;
    while (chain != nullptr) {
        ZRP_USER_CB* node = chain;
        if (zrp_user_event_unread(data, node)) {
            chain = reinterpret_cast<ZRP_USER_CB*>(node->q_hdr.next);
            zrp_user_event_taken(shared, node);
            zrp_user_cb_free(node);
            ++taken;
            continue;
        }
        zrp_user_event_next_step(data);
        // A stop or abort is seen between messages; what is left goes back, for a stop to take.
        if (taken > 0 && !data->terminating && zrp_stop_requested(shared)) {
            ZRP_TRACE("Stop requested - the rest stays queued");
            break;
        }
        chain = reinterpret_cast<ZRP_USER_CB*>(node->q_hdr.next);
        node->q_hdr.next = nullptr;
        if (!zrp_user_event_handle_write(data, node)) {
            // No memory for its control block: it stays queued, and the thread tries again.
            node->q_hdr.next = chain != nullptr ? &chain->q_hdr : nullptr;
            chain = node;
            break;
        }
        ++taken;
    }
    if (chain != nullptr) {
        zrp_user_event_put_back(shared, chain);
        *more = 1;
    } else if (!*more) {
        // The step that finds the queue empty ends the loop; what came meanwhile is the next turn's.
        shared->mutex.lock();
        *more = shared->network_bound_q.first != nullptr;
        shared->mutex.unlock();
        if (!*more) {
            zrp_user_event_next_step(data);
            zrp_user_event_handle_write(data, nullptr);
        }
    }
    if (taken == 0 && !*more) {
        zrp_user_event_write_deferred(data, ZRP_ALL_SLOTS);
    }
    return taken;
}

void zrp_user_event_process_local(ZRP_THREAD_DATA* data, int index, const uint8_t* lm) {
    ZRP_TRACE_FUNCTION("zrp_user_event_process_local");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_TRACE("IN     lm    = %p", static_cast<const void*>(lm));
    uint16_t event;
    memcpy(&event, lm + 8, sizeof event);
    if (data->terminating) {
        ZRP_TRACE("The thread is ending - request ignored");
    } else if (event == ZRP_LOCAL_EVENT_CONNECT || event == ZRP_LOCAL_EVENT_LISTEN) {
        ZRP_TRACE("ZRP_LOCAL_EVENT_CONNECT/_LISTEN");
        int rc = zrp_net_action_open_primary(data);
        if (rc != 0) {
            ZRP_TRACE("Failed to open the primary connection");
            zrp_user_action_send_local(data, 0, ZRP_LOCAL_EVENT_LISTEN, static_cast<uint32_t>(rc));
        }
    } else {
        ZRP_TRACE("Invalid event %hu", event);
    }
}

void zrp_user_event_send_message(ZRP_THREAD_DATA* data, ZRP_MSG_CB* msg_cb, int index) {
    ZRP_TRACE_FUNCTION("zrp_user_event_send_message");
    ZRP_TRACE("IN     data   = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     msg_cb = %p", static_cast<void*>(msg_cb));
    ZRP_TRACE("IN     index  = %d", index);
    if (zrp_net_is_staged(index)) {
        zrp_net_stage_hold(data, index, msg_cb);
        return;
    }
    zrp_user_event_deliver(data, msg_cb, index);
}

void zrp_user_event_deliver(ZRP_THREAD_DATA* data, ZRP_MSG_CB* msg_cb, int index) {
    ZRP_SHARED* shared = data->shared;
    // The application knows a staged place by its number of the stage's, never a connection index.
    const int told_index = zrp_net_is_staged(index) ? index - ZRP_STAGE_FIRST + ZRP_STAGED_PLACE_FIRST : index;
    // A callback is handed the message while the node lives on this stack; the poll queue keeps a
    // node of its own until the application takes the message.
    const int callback = shared->options.notification == ZRP_NOTIFICATION_CALLBACK;
    ZRP_USER_CB delivered;
    ZRP_USER_CB* node = &delivered;
    if (!callback) {
        node = static_cast<ZRP_USER_CB*>(zrp_block_alloc(sizeof(ZRP_USER_CB)));
        if (node == nullptr) {
            ZRP_TRACE("No memory for a delivery node - dropped");
            zrp_free_message_cb(msg_cb);
            return;
        }
    }
    memset(node, 0, sizeof *node);
    node->index = told_index;
    node->generation = index >= 0 && index < ZRP_MAX_SOCKETS ? data->generation[index] : 0;
    uint8_t* raw = msg_cb->message;
    if (shared->options.representation == ZRP_REPRESENTATION_RAW) {
        ZRP_TRACE("User wants raw messages");
        node->msg_data = raw;
        node->length = static_cast<int>(zrp_msg_size(raw));
    } else {
        ZRP_TRACE("User doesn't want raw messages - pass to the codex");
        ZRP_CODEX* row = &zrp_codex[shared->options.representation];
        void* coded = nullptr;
        node->length = row->encode(zrp_codex_data_get(&row->data), raw, &coded);
        node->msg_data = static_cast<uint8_t*>(coded);
        if (coded != raw) {
            ZRP_TRACE("Conversion not done in-place.  Free original CB.");
            zrp_block_free(raw);
        }
    }
    msg_cb->message = nullptr;
    zrp_free_message_cb(msg_cb);

    if (node->msg_data == nullptr) {
        ZRP_TRACE("Message doesn't contain any user-interesting data");
        if (!callback) {
            zrp_block_free(node);
        }
        return;
    }
    ZRP_TRACE("Message contains a user-interesting part");
    if (callback) {
        ZRP_TRACE("ZRP_NOTIFICATION_CALLBACK");
        if (zrp_callback_enter(shared)) {
            if (index >= 0 && index < ZRP_MAX_SOCKETS) {
                __atomic_store_n(&shared->app_generation[index], node->generation, __ATOMIC_RELEASE);
            }
            zrp_callback_starts(shared);
            shared->options.message_callback(node->msg_data, node->length, told_index,
                                             shared->options.callback_context);
        } else {
            ZRP_TRACE("The application has stopped the library - not delivered");
        }
        zrp_block_free(node->msg_data);
    } else {
        ZRP_TRACE("ZRP_NOTIFICATION_POLL");
        shared->mutex.lock();
        zrp_queue_append(shared->user_bound_q, &node->q_hdr);
        shared->mutex.unlock();
    }
}
