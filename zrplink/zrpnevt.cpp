// Network events: dispatch of a slot's events, connecting, accepting, framing the byte stream
// into whole messages, the protocol checks of the handshake, writing and closing.
#include <stdlib.h>
#include <string.h>

#include "zrpclog.h"
#include "zrpint.h"
#include "zrpmsg.h"
#include "zrptrace.h"

// One turn's reading of a connection: up to ZRP_READ_BUDGET whole messages, so that a busy peer's
// messages are not each paid for with a whole round of the other connections. The socket is asked no
// more once a receive has found it empty and nothing read ahead is left. Result: that of the last read.
int zrp_net_event_read_turn(ZRP_THREAD_DATA* data, int index, uint32_t err) {
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    cb->read_resumes = 0;
    // A staged connection is read no further than its first message until it has a slot.
    const int staged = zrp_net_is_staged(index);
    if (staged && cb->spoken) {
        return ZRP_READ_DONE;
    }
    int result = zrp_net_event_handle_read(data, index, err);
    if (staged && (result != ZRP_READ_MESSAGE || cb->spoken)) {
        return result;
    }
    for (int taken = 1; result == ZRP_READ_MESSAGE && taken < ZRP_READ_BUDGET && !zrp_stop_requested(data->shared);
         ++taken) {
        if (cb->socket_drained && zrp_net_event_read_ahead_bytes(cb) == 0) {
            return ZRP_READ_DONE;
        }
        result = zrp_net_event_handle_read(data, index, 0);
        if (staged && (result != ZRP_READ_MESSAGE || cb->spoken)) {
            return result;
        }
    }
    if (staged && result == ZRP_READ_MESSAGE) {
        // The stage's event comes back for the rest.
        SetEvent(data->stage_event);
        return result;
    }
    if (result == ZRP_READ_MESSAGE && (zrp_net_event_read_ahead_bytes(cb) != 0 || !cb->socket_drained)) {
        // The budget ran out with messages read ahead, or with the socket not known empty since its
        // last report: the socket would report neither, so the slot's event is set for the next turn.
        ZRP_TRACE("Data left for the next turn");
        cb->read_resumes = 1;
        SetEvent(cb->event);
    }
    return result;
}

void zrp_net_event_handle(ZRP_THREAD_DATA* data, int index) {
    ZRP_TRACE_FUNCTION("zrp_net_event_handle");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    WSANETWORKEVENTS events;
    memset(&events, 0, sizeof events);
    if (cb->socket == INVALID_SOCKET || nshm_WSAEnumNetworkEvents(cb->socket, cb->event, &events) != 0) {
        ZRP_TRACE("Network system failure");
        if (cb->socket == INVALID_SOCKET) {
            ResetEvent(cb->event);
        }
        return;
    }
    long happened = events.lNetworkEvents;
    ZRP_TRACE("Events to handle: %d", static_cast<int>(happened));

    if (happened & FD_CONNECT) {
        ZRP_TRACE("CONNECT event");
        // A connection already completed (a connect that succeeded at once) is not completed again.
        if (cb->events & ZRP_NET_CONNECT) {
            zrp_net_event_handle_connect(data, static_cast<uint32_t>(events.iErrorCode[FD_CONNECT_BIT]));
        }
        if (data->socket_cb[index] != cb) {
            return;
        }
        if (cb->outbound_q.first == nullptr) {
            ZRP_TRACE("Clear the WRITE flag on CONNECT");
            happened &= ~static_cast<long>(FD_WRITE);
        }
    }
    if (happened & FD_ACCEPT) {
        ZRP_TRACE("ACCEPT event");
        zrp_net_event_handle_accept(data, static_cast<uint32_t>(events.iErrorCode[FD_ACCEPT_BIT]));
        if (data->socket_cb[index] != cb) {
            return;
        }
    }
    if ((happened & FD_READ) || cb->read_resumes) {
        ZRP_TRACE("READ event");
        if (happened & FD_READ) {
            // Bytes came since the last receive; the socket reports no more until the next one.
            cb->socket_drained = 0;
        }
        if (zrp_net_event_read_turn(data, index, static_cast<uint32_t>(events.iErrorCode[FD_READ_BIT])) ==
            ZRP_READ_FREED) {
            return;
        }
    }
    if (happened & FD_WRITE) {
        ZRP_TRACE("WRITE event");
        cb->write_blocked = 0;
        if (!zrp_net_event_handle_write(data, index, static_cast<uint32_t>(events.iErrorCode[FD_WRITE_BIT]))) {
            return;
        }
    }
    if (happened & FD_CLOSE) {
        ZRP_TRACE("CLOSE event");
        zrp_net_event_handle_close(data, index, static_cast<uint32_t>(events.iErrorCode[FD_CLOSE_BIT]));
    }
}

void zrp_net_event_handle_connect(ZRP_THREAD_DATA* data, uint32_t err) {
    ZRP_TRACE_FUNCTION("zrp_net_event_handle_connect");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     err  = %u", static_cast<unsigned>(err));
    zrp_user_action_send_local(data, 0, ZRP_LOCAL_EVENT_CONNECTED, err);
    if (err != 0) {
        ZRP_TRACE("Error whilst connecting a socket");
        return;
    }
    ZRP_SOCKET_CB* cb = data->socket_cb[0];
    cb->events &= ~ZRP_NET_CONNECT;
    ZRP_MSG_CB* msg_cb = zrp_alloc_message_cb();
    if (msg_cb != nullptr) {
        msg_cb->message = zrp_msg_build_im();
    }
    if (msg_cb == nullptr || msg_cb->message == nullptr) {
        // Without its IM the connection can never become active.
        ZRP_TRACE("Failed to allocate the initial message");
        if (msg_cb != nullptr) {
            zrp_free_message_cb(msg_cb);
        }
        zrp_user_action_send_local(data, 0, ZRP_LOCAL_EVENT_WRITE, WSA_NOT_ENOUGH_MEMORY);
        zrp_net_action_free_slot(data, 0);
        return;
    }
    zrp_net_action_set_deadline(data, 0, ZRP_HANDSHAKE_LIMIT_MS);
    // The IM goes first, before anything the application queued while the connection was made.
    if (!zrp_net_action_send_message(data, 0, msg_cb, 1)) {
        return;
    }
    if (cb->outbound_q.first != nullptr) {
        ZRP_TRACE("Queued data existed already");
        zrp_net_event_handle_write(data, 0, 0);
    }
}

int zrp_net_free_slot_index(const ZRP_THREAD_DATA* data) {
    for (int i = 1; i < ZRP_MAX_SOCKETS; ++i) {
        if (data->socket_cb[i] == nullptr) {
            return i;
        }
    }
    return 0;
}

void zrp_net_event_handle_accept(ZRP_THREAD_DATA* data, uint32_t err) {
    ZRP_TRACE_FUNCTION("zrp_net_event_handle_accept");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     err  = %u", static_cast<unsigned>(err));
    if (err != 0) {
        ZRP_TRACE("Error whilst accepting a connection");
        zrp_user_action_send_local(data, 0, ZRP_LOCAL_EVENT_ACCEPTED, err);
        return;
    }
    if (zrp_net_stage_closed(data)) {
        // A full house the application will free no slot of: the peer sees its connection closed
        // at once, with no RM; the application hears nothing of it.
        ZRP_TRACE("Every slot is taken and none will free - the connection is closed");
        zrp_net_action_hold_accept(data, 0);
        SOCKET socket = nshm_accept(data->socket_cb[0]->socket, nullptr, nullptr);
        if (socket != INVALID_SOCKET) {
            ZRP_TRACE("Opened a socket to close");
            nshm_shutdown(socket, NSHM_SD_SEND);
            nshm_closesocket(socket);
        }
        return;
    }
    if (zrp_net_stage_wanted(data)) {
        if (zrp_net_stage_accept(data)) {
            zrp_net_action_hold_accept(data, 0);
            return;
        }
        // Not accepted: the listener reports nothing more until the next accept, which the network
        // thread makes once the stage has room.
        ZRP_TRACE("The stage is full: the connection waits");
        zrp_net_action_hold_accept(data, 1);
        return;
    }
    if (zrp_net_free_slot_index(data) == 0) {
        // Not accepted: the listener reports nothing more until the next accept, which the network
        // thread makes once a slot is free.
        ZRP_TRACE("Every connection slot is taken: the connection waits");
        zrp_net_action_hold_accept(data, 1);
        return;
    }
    NSHM_SOCKADDR_IN peer;
    int peer_size = sizeof peer;
    SOCKET socket = nshm_accept(data->socket_cb[0]->socket, reinterpret_cast<NSHM_SOCKADDR*>(&peer), &peer_size);
    if (socket == INVALID_SOCKET) {
        int code = nshm_WSAGetLastError();
        ZRP_TRACE("Failed to accept a connection");
        // Would-block: the waiting connection went away before it was taken; nothing to report.
        if (code != ZRP_WOULD_BLOCK) {
            zrp_user_action_send_local(data, 0, ZRP_LOCAL_EVENT_ACCEPTED, static_cast<uint32_t>(code));
        }
        return;
    }
    zrp_net_event_accept_socket(data, socket, &peer);
}

void zrp_net_event_publish_peer(ZRP_THREAD_DATA* data, int index, const NSHM_SOCKADDR_IN* peer) {
    ZRP_SHARED* shared = data->shared;
    ZRP_SOCKADDR_IN address;
    memset(&address, 0, sizeof address);
    if (peer != nullptr) {
        address.sin_family = peer->sin_family;
        address.sin_port = nshm_ntohs(peer->sin_port);
        memcpy(&address.sin_addr, &peer->sin_addr, sizeof address.sin_addr);
    }
    shared->mutex.lock();
    shared->peer_address[index] = address;
    shared->peer_address_valid[index] = peer != nullptr;
    shared->mutex.unlock();
}

void zrp_net_event_accept_socket(ZRP_THREAD_DATA* data, SOCKET socket, const NSHM_SOCKADDR_IN* peer) {
    ZRP_TRACE_FUNCTION("zrp_net_event_accept_socket");
    ZRP_TRACE("IN     data   = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     socket = %lu", static_cast<unsigned long>(socket));
    int index = 0;
    for (int i = 1; i < ZRP_MAX_SOCKETS; ++i) {
        if (data->socket_cb[i] != nullptr) {
            ZRP_TRACE("Found a taken connection slot");
        } else {
            ZRP_TRACE("Found a free connection slot");
            index = i;
            break;
        }
    }
    ZRP_SOCKET_CB* cb = index != 0 ? zrp_socket_cb_alloc(data) : nullptr;
    if (cb != nullptr) {
        data->socket_cb[index] = cb;
        data->sockets_changed = 1;
        if (data->shared->options.connection_log) {
            ZRP_TRACE("Open the connection log");
            if (!zrp_connection_log_open(data, index)) {
                ZRP_TRACE("Failed to open the connection log");
                zrp_net_action_free_slot(data, index);
                cb = nullptr;
            }
        }
    }
    if (cb == nullptr) {
        // No room: the peer sees its connection closed; the application hears nothing of it.
        ZRP_TRACE("Failed to accept a connection");
        ZRP_TRACE("Opened a socket to close");
        nshm_shutdown(socket, NSHM_SD_SEND);
        nshm_closesocket(socket);
        return;
    }
    cb->socket = socket;
    cb->generation = ++data->generation[index];
    // Accepted connections register WRITE too, so that a send that would block resumes.
    cb->events = ZRP_NET_READ | ZRP_NET_WRITE | ZRP_NET_CLOSE;
    if (nshm_WSAEventSelect(cb->socket, cb->event, static_cast<long>(cb->events)) != 0) {
        ZRP_TRACE("Failed to register for the required events");
        zrp_user_action_send_local(data, 0, ZRP_LOCAL_EVENT_ACCEPTED, static_cast<uint32_t>(nshm_WSAGetLastError()));
        zrp_net_action_free_slot(data, index);
        return;
    }
    zrp_net_action_set_deadline(data, index, ZRP_HANDSHAKE_LIMIT_MS);
    zrp_net_event_publish_peer(data, index, peer);
    // The application hears of the connection before any message of it.
    zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_ACCEPTED, 0);
    zrp_net_event_read_turn(data, index, 0);
}

int zrp_net_event_read_ahead_bytes(const ZRP_SOCKET_CB* cb) {
    return cb->closing ? 0 : cb->ahead_end - cb->ahead_start;
}

// What the framing made of the bytes just read.
enum ZrpFrameStep { ZRP_FRAME_MORE, ZRP_FRAME_WHOLE, ZRP_FRAME_FREED };

// Where the next bytes of the stream go, and how many of them: the rest of the header or of the body,
// or, for a closing slot, the scratch buffer whose contents are dropped.
static int zrp_net_event_read_target(ZRP_SOCKET_CB* cb, char* scratch, int scratch_size, uint8_t** buffer) {
    if (cb->closing) {
        *buffer = reinterpret_cast<uint8_t*>(scratch);
        return scratch_size;
    }
    if (cb->remaining_hdr != 0) {
        ZRP_TRACE("Read the data into the header");
        *buffer = cb->header + (ZRP_MSG_HDR_SIZE - cb->remaining_hdr);
        return cb->remaining_hdr;
    }
    ZRP_TRACE("Read the data into the message body");
    *buffer = cb->temp_msg->message + cb->temp_msg->already_processed;
    return static_cast<int>(zrp_msg_size(cb->header) - cb->temp_msg->already_processed);
}

// Framing: counts the bytes just received into the header or the body. A whole header gets its
// message's buffer (without one the stream cannot be followed, and the connection is given up); a
// whole message ends the reading.
static ZrpFrameStep zrp_net_event_frame(ZRP_THREAD_DATA* data, int index, ZRP_SOCKET_CB* cb, int received) {
    if (cb->remaining_hdr != 0) {
        ZRP_TRACE("Reading the header");
        cb->remaining_hdr = static_cast<uint16_t>(cb->remaining_hdr - received);
        if (cb->remaining_hdr != 0) {
            ZRP_TRACE("%d bytes required for a complete header", static_cast<int>(cb->remaining_hdr));
            return ZRP_FRAME_MORE;
        }
        ZRP_TRACE("Finished reading a header");
        uint32_t size = zrp_msg_size(cb->header);
        ZRP_MSG_CB* msg_cb = zrp_alloc_message_cb();
        uint8_t* message = msg_cb != nullptr ? static_cast<uint8_t*>(zrp_block_alloc(size)) : nullptr;
        if (message == nullptr) {
            ZRP_TRACE("Failed to allocate a message");
            free(msg_cb);
            zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_READ, WSA_NOT_ENOUGH_MEMORY);
            zrp_net_action_free_slot(data, index);
            return ZRP_FRAME_FREED;
        }
        memcpy(message, cb->header, ZRP_MSG_HDR_SIZE);
        msg_cb->message = message;
        msg_cb->already_processed = ZRP_MSG_HDR_SIZE;
        cb->temp_msg = msg_cb;
        if (size == ZRP_MSG_HDR_SIZE) {
            ZRP_TRACE("The message is a header only - enqueue");
            return ZRP_FRAME_WHOLE;
        }
        ZRP_TRACE("The message has a body");
        return ZRP_FRAME_MORE;
    }
    ZRP_TRACE("Reading the message");
    cb->temp_msg->already_processed += static_cast<uint32_t>(received);
    if (cb->temp_msg->already_processed == zrp_msg_size(cb->header)) {
        ZRP_TRACE("Finished reading a message");
        return ZRP_FRAME_WHOLE;
    }
    ZRP_TRACE("%d bytes required for a complete message",
              static_cast<int>(zrp_msg_size(cb->header) - cb->temp_msg->already_processed));
    return ZRP_FRAME_MORE;
}

// Reads from the socket into where the framing wants the bytes; whole messages go to the protocol
// checks. A slot that is closing (closed toward the application) only has its incoming data taken
// off and dropped.
int zrp_net_event_handle_read(ZRP_THREAD_DATA* data, int index, uint32_t err) {
    ZRP_TRACE_FUNCTION("zrp_net_event_handle_read");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_TRACE("IN     err   = %u", static_cast<unsigned>(err));
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    if (err != 0) {
        ZRP_TRACE("Error whilst reading data");
        if (!cb->closing) {
            zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_READ, err);
        }
        zrp_net_action_free_slot(data, index);
        ZRP_TRACE("RET - Read result: %d", ZRP_READ_FREED);
        return ZRP_READ_FREED;
    }
    int connection_log = data->shared->options.connection_log && cb->log_file != nullptr;
    for (int drained = 0;; ++drained) {
        if (cb->closing && drained == 64) {
            ZRP_TRACE("RET - Read result: %d", ZRP_READ_DONE);  // the rest at the next READ event
            return ZRP_READ_DONE;
        }
        uint8_t* buffer;
        char scratch[512];
        int wanted = zrp_net_event_read_target(cb, scratch, sizeof scratch, &buffer);
        int received;
        const int held = zrp_net_event_read_ahead_bytes(cb);
        if (held != 0) {
            received = held < wanted ? held : wanted;
            memcpy(buffer, cb->read_ahead + cb->ahead_start, static_cast<size_t>(received));
            cb->ahead_start = static_cast<uint16_t>(cb->ahead_start + received);
            ZRP_TRACE("Took %d bytes read ahead", received);
        } else {
            // What the framing wants less of than the buffer holds is read ahead; the rest of a long
            // body goes straight into its message.
            const int ahead = !cb->closing && wanted < ZRP_READ_AHEAD;
            uint8_t* into = ahead ? cb->read_ahead : buffer;
            const int asked = ahead ? ZRP_READ_AHEAD : wanted;
            received = nshm_recv(cb->socket, reinterpret_cast<char*>(into), asked, 0);
            if (connection_log) {
                ZRP_TRACE("Connection logging is on");
                zrp_connection_log_recv(data, index, received, into);
            }
            if (received == SOCKET_ERROR) {
                int code = nshm_WSAGetLastError();
                ZRP_TRACE("An error occured");
                if (code == ZRP_WOULD_BLOCK) {
                    ZRP_TRACE("...but not to worry, there's just no data to read");
                    cb->socket_drained = 1;
                    if (!cb->closing && (cb->remaining_hdr != ZRP_MSG_HDR_SIZE || cb->temp_msg != nullptr)) {
                        // A message has begun: the rest must follow in time.
                        zrp_net_action_time_message(data, index);
                    }
                    ZRP_TRACE("RET - Read result: %d", ZRP_READ_DONE);
                    return ZRP_READ_DONE;
                }
                ZRP_TRACE("Network error");
                if (!cb->closing) {
                    zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_READ, static_cast<uint32_t>(code));
                }
                zrp_net_action_free_slot(data, index);
                ZRP_TRACE("RET - Read result: %d", ZRP_READ_FREED);
                return ZRP_READ_FREED;
            }
            if (received == 0) {
                ZRP_TRACE("The socket was closed gracefully");
                ZRP_TRACE("RET - Read result: %d", ZRP_READ_DONE);
                return ZRP_READ_DONE;
            }
            ZRP_TRACE("Read %d bytes", received);
            cb->socket_drained = received < asked;
            if (cb->closing) {
                continue;
            }
            if (ahead) {
                cb->ahead_start = 0;
                cb->ahead_end = static_cast<uint16_t>(received);
                continue;
            }
        }
        const ZrpFrameStep step = zrp_net_event_frame(data, index, cb, received);
        if (step == ZRP_FRAME_FREED) {
            ZRP_TRACE("RET - Read result: %d", ZRP_READ_FREED);
            return ZRP_READ_FREED;
        }
        if (step == ZRP_FRAME_WHOLE) {
            break;
        }
    }
    zrp_net_event_process_msg(data, index);
    int result = data->socket_cb[index] == cb ? ZRP_READ_MESSAGE : ZRP_READ_FREED;
    ZRP_TRACE("RET - Read result: %d", result);
    return result;
}

void zrp_net_event_handle_close(ZRP_THREAD_DATA* data, int index, uint32_t err) {
    ZRP_TRACE_FUNCTION("zrp_net_event_handle_close");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_TRACE("IN     err   = %u", static_cast<unsigned>(err));
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    // Messages the peer sent before it closed are still delivered (a staged connection's, never).
    if (!cb->closing && !zrp_net_is_staged(index)) {
        for (int i = 0; i < 1024 && !zrp_stop_requested(data->shared); ++i) {
            int result = zrp_net_event_handle_read(data, index, 0);
            if (result == ZRP_READ_FREED) {
                return;
            }
            if (result == ZRP_READ_DONE) {
                break;
            }
        }
        zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_CLOSE, err);
    }
    zrp_net_action_free_slot(data, index);
}

int zrp_net_event_handle_write(ZRP_THREAD_DATA* data, int index, uint32_t err) {
    ZRP_TRACE_FUNCTION("zrp_net_event_handle_write");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_TRACE("IN     err   = %u", static_cast<unsigned>(err));
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    int report = !cb->closing && !data->terminating;
    if (err != 0) {
        ZRP_TRACE("Error whilst waiting to write data to the network");
        if (report) {
            zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_WRITE, err);
        }
        zrp_net_action_free_slot(data, index);
        ZRP_TRACE("RET - Slot in use? %d", 0);
        return 0;
    }
    if ((cb->events & ZRP_NET_CONNECT) || cb->socket == INVALID_SOCKET || (cb->events & ZRP_NET_ACCEPT)) {
        // Not connected (yet): what is queued waits for the connection.
        ZRP_TRACE("Still waiting for a connect - don't write any data");
        ZRP_TRACE("RET - Slot in use? %d", 1);
        return 1;
    }
    if (cb->write_blocked) {
        // The socket has no room; asking it again for every message queued meanwhile would only
        // cost the copy of what waits to be gathered.
        ZRP_TRACE("Waiting for room to write");
        ZRP_TRACE("RET - Slot in use? %d", 1);
        return 1;
    }
    int connection_log = data->shared->options.connection_log && cb->log_file != nullptr;
    while (cb->outbound_q.first != nullptr) {
        ZRP_MSG_CB* msg_cb = reinterpret_cast<ZRP_MSG_CB*>(cb->outbound_q.first);
        uint32_t size = zrp_msg_size(msg_cb->message);
        ZRP_TRACE("Network byte-order length = %d", static_cast<int>(zrp_get_host16(msg_cb->message + 2)));
        ZRP_TRACE("Host byte-order length = %d", static_cast<int>(zrp_msg_length(msg_cb->message)));
        ZRP_TRACE("Header is %d bytes", ZRP_MSG_HDR_SIZE);
        ZRP_TRACE("Already processed %d bytes", static_cast<int>(msg_cb->already_processed));
        const uint8_t* from = msg_cb->message + msg_cb->already_processed;
        uint32_t length = size - msg_cb->already_processed;
        // The messages queued behind this one go with it while they fit whole in one buffer.
        ZRP_MSG_CB* behind = reinterpret_cast<ZRP_MSG_CB*>(msg_cb->q_hdr.next);
        if (behind != nullptr && length + zrp_msg_size(behind->message) <= ZRP_WRITE_GATHER) {
            memcpy(data->write_gather, from, length);
            int messages = 1;
            do {
                const uint32_t more = zrp_msg_size(behind->message);
                memcpy(data->write_gather + length, behind->message, more);
                length += more;
                ++messages;
                behind = reinterpret_cast<ZRP_MSG_CB*>(behind->q_hdr.next);
            } while (behind != nullptr && length + zrp_msg_size(behind->message) <= ZRP_WRITE_GATHER);
            ZRP_TRACE("%d queued messages go in one write of %d bytes", messages, static_cast<int>(length));
            from = data->write_gather;
        }
        int sent = nshm_send(cb->socket, reinterpret_cast<const char*>(from), static_cast<int>(length), 0);
        if (connection_log) {
            ZRP_TRACE("Connection logging is on");
            zrp_connection_log_send(data, index, sent, from);
        }
        if (sent == SOCKET_ERROR) {
            int code = nshm_WSAGetLastError();
            if (code == ZRP_WOULD_BLOCK) {
                // The rest stays queued; the WRITE event resumes it once there is room.
                ZRP_TRACE("The socket would block - the rest waits for room");
                cb->write_blocked = 1;
                zrp_net_action_publish_queued(data, index);
                ZRP_TRACE("RET - Slot in use? %d", 1);
                return 1;
            }
            ZRP_TRACE("Error %d whilst writing data", code);
            if (report) {
                zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_WRITE, static_cast<uint32_t>(code));
            }
            zrp_net_action_free_slot(data, index);
            ZRP_TRACE("RET - Slot in use? %d", 0);
            return 0;
        }
        ZRP_TRACE("Wrote %d bytes", sent);
        // What was sent completes the messages it covers, in queue order; the last may be part sent.
        uint32_t left = static_cast<uint32_t>(sent);
        while (left > 0) {
            msg_cb = reinterpret_cast<ZRP_MSG_CB*>(cb->outbound_q.first);
            uint32_t rest = zrp_msg_size(msg_cb->message) - msg_cb->already_processed;
            if (left < rest) {
                msg_cb->already_processed += left;
                break;
            }
            left -= rest;
            ZRP_TRACE("A complete message has been written");
            zrp_queue_pop(&cb->outbound_q);
            cb->queued_bytes -= msg_cb->footprint;
            zrp_net_action_publish(data, index, 0);
            if (!msg_cb->static_message) {
                ZRP_TRACE("Free the message data");
            }
            zrp_free_message_cb(msg_cb);
        }
    }
    // The socket took everything: nothing is held back for it.
    zrp_net_action_publish_queued(data, index);
    if (cb->closing) {
        ZRP_TRACE("Everything queued has been written - close");
        zrp_net_action_free_slot(data, index);
        ZRP_TRACE("RET - Slot in use? %d", 0);
        return 0;
    }
    ZRP_TRACE("RET - Slot in use? %d", 1);
    return 1;
}

uint16_t zrp_net_event_check_dm(const uint8_t* dm) {
    ZRP_TRACE_FUNCTION("zrp_net_event_check_dm");
    ZRP_TRACE("IN     dm = %p", static_cast<const void*>(dm));
    uint16_t err = ZRP_PROT_ERR_NONE;
    uint16_t length = zrp_msg_length(dm);
    if (length % 2 != 0) {
        ZRP_TRACE("Invalid length %d", static_cast<int>(length));
        err = ZRP_PROT_ERR_BAD_LENGTH;
    }
    ZRP_TRACE("RET - ZRP_PROT_ERR: %d", static_cast<int>(err));
    return err;
}

// Checks an IM against the connection's state: the first failing check decides.
static uint16_t zrp_net_event_check_im(ZRP_THREAD_DATA* data, ZRP_SOCKET_CB* cb, const uint8_t* im) {
    ZRP_TRACE_FUNCTION("zrp_net_event_check_im");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     cb   = %p", static_cast<void*>(cb));
    ZRP_TRACE("IN     im   = %p", static_cast<const void*>(im));
    uint16_t err = ZRP_PROT_ERR_NONE;
    uint16_t length = zrp_msg_length(im);
    if (data->shared->options.client) {
        ZRP_TRACE("Client mode - shouldn't receive IM");
        err = ZRP_PROT_ERR_IM_TO_CLIENT;
    } else if (length != ZRP_IM_BODY_SIZE) {
        ZRP_TRACE("Expecting 4 byte IM, received %d bytes", static_cast<int>(length));
        err = ZRP_PROT_ERR_BAD_LENGTH;
    } else if (zrp_get_be16(im + 6) != ZRP_IM_MAGIC) {
        ZRP_TRACE("Magic number is wrong...");
        if (im[6] == (ZRP_IM_MAGIC & 0xFF) && im[7] == (ZRP_IM_MAGIC >> 8)) {
            ZRP_TRACE("...wrong endian");
            err = ZRP_PROT_ERR_IM_WRONG_ENDIAN;
        } else {
            ZRP_TRACE("...totally wrong");
            err = ZRP_PROT_ERR_IM_WRONG_MAGIC;
        }
    } else if (zrp_get_be16(im + 4) != ZRP_IM_VERSION) {
        ZRP_TRACE("Protocol version is incorrect");
        err = ZRP_PROT_ERR_IM_WRONG_VERSION;
    } else if (cb->state != ZRP_SOCKET_STATE_AWAITING_IM) {
        ZRP_TRACE("Invalid state");
        err = ZRP_PROT_ERR_IM_REPEATED;
    } else {
        ZRP_TRACE("No error was found in the IM");
    }
    ZRP_TRACE("RET - ZRP_PROT_ERR: %d", static_cast<int>(err));
    return err;
}

// The phases of zrp_net_event_process_msg below, one per kind of message. They open no trace block
// of their own: their lines are zrp_net_event_process_msg's. Each either takes the message (it is
// delivered, or freed with the slot) and returns ZRP_PROT_ERR_NONE, or returns the protocol error
// the message makes, leaving the message to the caller.

// An IM to a server: the connection becomes active, the RM (when the application gave one) goes
// out, and the IM is delivered.
static uint16_t zrp_net_event_accept_im(ZRP_THREAD_DATA* data, int index, ZRP_MSG_CB* msg_cb) {
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    uint16_t err = zrp_net_event_check_im(data, cb, msg_cb->message);
    if (err != ZRP_PROT_ERR_NONE) {
        ZRP_TRACE("An error was found in the IM");
        return err;
    }
    cb->state = ZRP_SOCKET_STATE_ACTIVE;
    zrp_net_action_clear_deadline(data, index, 1);
    if (data->shared->options.rm_data != nullptr) {
        ZRP_MSG_CB* rm_cb = zrp_alloc_message_cb();
        if (rm_cb == nullptr) {
            zrp_free_message_cb(msg_cb);
            zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_WRITE, WSA_NOT_ENOUGH_MEMORY);
            zrp_net_action_free_slot(data, index);
            return ZRP_PROT_ERR_NONE;
        }
        rm_cb->message = data->shared->options.rm_data;
        rm_cb->static_message = 1;
        if (!zrp_net_action_send_message(data, index, rm_cb, 0)) {
            zrp_free_message_cb(msg_cb);  // the write failed: slot freed and reported
            return ZRP_PROT_ERR_NONE;
        }
    }
    zrp_user_event_send_message(data, msg_cb, index);
    return ZRP_PROT_ERR_NONE;
}

// An RM to a client: the connection becomes active and the RM is delivered.
static uint16_t zrp_net_event_accept_rm(ZRP_THREAD_DATA* data, int index, ZRP_MSG_CB* msg_cb) {
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    uint16_t err = ZRP_PROT_ERR_NONE;
    if (!data->shared->options.client) {
        ZRP_TRACE("Server mode - shouldn't receive RM");
        err = ZRP_PROT_ERR_RM_TO_SERVER;
    } else if (zrp_msg_length(msg_cb->message) % ZRP_REP_ITEM_SIZE != 0) {
        ZRP_TRACE("RM data should be 6n bytes long but isn't");
        err = ZRP_PROT_ERR_BAD_LENGTH;
    } else if (cb->state != ZRP_SOCKET_STATE_AWAITING_RM) {
        ZRP_TRACE("RM already received");
        err = ZRP_PROT_ERR_RM_REPEATED;
    }
    if (err != ZRP_PROT_ERR_NONE) {
        ZRP_TRACE("An error was found in the RM");
        return err;
    }
    cb->state = ZRP_SOCKET_STATE_ACTIVE;
    zrp_net_action_clear_deadline(data, index, 1);
    zrp_user_event_send_message(data, msg_cb, index);
    return ZRP_PROT_ERR_NONE;
}

// A DM on an active connection is delivered.
static uint16_t zrp_net_event_accept_dm(ZRP_THREAD_DATA* data, int index, ZRP_MSG_CB* msg_cb) {
    uint16_t err = ZRP_PROT_ERR_NONE;
    if (data->socket_cb[index]->state != ZRP_SOCKET_STATE_ACTIVE) {
        ZRP_TRACE("Received a DM when not active");
        if (data->shared->options.client) {
            ZRP_TRACE("Client mode");
            err = ZRP_PROT_ERR_DM_BEFORE_RM;
        } else {
            ZRP_TRACE("Server mode");
            err = ZRP_PROT_ERR_DM_BEFORE_IM;
        }
    } else {
        err = zrp_net_event_check_dm(msg_cb->message);
    }
    if (err != ZRP_PROT_ERR_NONE) {
        ZRP_TRACE("An error was found in the DM");
        return err;
    }
    zrp_user_event_send_message(data, msg_cb, index);
    return ZRP_PROT_ERR_NONE;
}

void zrp_net_event_process_msg(ZRP_THREAD_DATA* data, int index) {
    ZRP_TRACE_FUNCTION("zrp_net_event_process_msg");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    ZRP_MSG_CB* msg_cb = cb->temp_msg;
    // The slot waits for the next header whatever becomes of this message.
    cb->temp_msg = nullptr;
    cb->remaining_hdr = ZRP_MSG_HDR_SIZE;
    zrp_net_action_clear_deadline(data, index, 0);
    uint16_t err = ZRP_PROT_ERR_NONE;

    switch (zrp_msg_type(msg_cb->message)) {
        case ZRP_MSG_TYPE_IM:
            ZRP_TRACE("ZRP_MSG_TYPE_IM");
            err = zrp_net_event_accept_im(data, index, msg_cb);
            break;
        case ZRP_MSG_TYPE_RM:
            ZRP_TRACE("ZRP_MSG_TYPE_RM");
            err = zrp_net_event_accept_rm(data, index, msg_cb);
            break;
        case ZRP_MSG_TYPE_DM:
            ZRP_TRACE("ZRP_MSG_TYPE_DM");
            err = zrp_net_event_accept_dm(data, index, msg_cb);
            break;
        case ZRP_MSG_TYPE_FM:
        case ZRP_MSG_TYPE_EM:
            ZRP_TRACE("ZRP_MSG_TYPE_EM/_FM");
            zrp_free_message_cb(msg_cb);
            zrp_user_action_send_local(data, index, ZRP_LOCAL_EVENT_CLOSE, 0);
            zrp_net_action_free_slot(data, index);
            return;
        default:
            ZRP_TRACE("Invalid message type %d", static_cast<int>(zrp_msg_type(msg_cb->message)));
            zrp_free_message_cb(msg_cb);
            return;
    }
    if (err != ZRP_PROT_ERR_NONE) {
        // A protocol error: the offending message is not delivered.
        zrp_free_message_cb(msg_cb);
        zrp_net_action_close_in_error(data, index, err);
    }
}
