// Socket and message control blocks, and the library's error and message boxes.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zrpclog.h"
#include "zrpint.h"
#include "zrptrace.h"

ZRP_SOCKET_CB* zrp_socket_cb_alloc(ZRP_THREAD_DATA* data) {
    ZRP_TRACE_FUNCTION("zrp_socket_cb_alloc");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    ZRP_SOCKET_CB* cb = static_cast<ZRP_SOCKET_CB*>(calloc(1, sizeof(ZRP_SOCKET_CB)));
    if (cb == nullptr) {
        ZRP_TRACE("Failed to allocate memory for a socket CB");
    } else {
        cb->event = nshm_WSACreateEvent();
        if (cb->event == WSA_INVALID_EVENT) {
            ZRP_TRACE("Failed to create an event");
            free(cb);
            cb = nullptr;
        } else {
            cb->socket = INVALID_SOCKET;
            cb->events = 0;
            cb->remaining_hdr = ZRP_MSG_HDR_SIZE;
            if (data->shared->options.client) {
                ZRP_TRACE("Client mode");
                cb->state = ZRP_SOCKET_STATE_AWAITING_RM;
            } else {
                ZRP_TRACE("Server mode");
                cb->state = ZRP_SOCKET_STATE_AWAITING_IM;
            }
        }
    }
    ZRP_TRACE("RET - Socket CB: %p", static_cast<void*>(cb));
    return cb;
}

void zrp_socket_cb_free(ZRP_THREAD_DATA* data, int index) {
    ZRP_TRACE_FUNCTION("zrp_socket_cb_free");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    if (cb->socket != INVALID_SOCKET) {
        ZRP_TRACE("Close the socket");
        // A graceful close: the peer gets everything queued before (an error message, a final
        // message) and then the end of the stream. Whatever the peer sent and nobody will read is
        // taken off first, since closing a socket with unread data resets the connection, and the
        // reset can destroy what was last sent to it.
        // What is taken off goes on record in the connection log like every other receive.
        nshm_shutdown(cb->socket, NSHM_SD_SEND);
        char scratch[1024];
        int connection_log = data->shared->options.connection_log && cb->log_file != nullptr;
        for (int i = 0; i < 64; ++i) {
            int received = nshm_recv(cb->socket, scratch, sizeof scratch, 0);
            if (connection_log) {
                zrp_connection_log_recv(data, index, received, reinterpret_cast<uint8_t*>(scratch));
            }
            if (received <= 0) {
                break;
            }
        }
        nshm_closesocket(cb->socket);
        cb->socket = INVALID_SOCKET;
    }
    nshm_WSACloseEvent(cb->event);
    // At the thread's end, what a peer that does not read left queued goes without a trace of each
    // message.
    const int quiet = data->terminating &&
                      (cb->write_blocked || (index < ZRP_MAX_SOCKETS && (data->unread_at_stop & zrp_slot_bit(index))));
    while (ZRP_Q_HDR* node = zrp_queue_pop(&cb->outbound_q)) {
        ZRP_MSG_CB* msg_cb = reinterpret_cast<ZRP_MSG_CB*>(node);
        if (quiet) {
            zrp_msg_cb_drop_message(msg_cb);
            free(msg_cb);
            continue;
        }
        ZRP_TRACE("Found message %p on the outbound queue", static_cast<void*>(node));
        zrp_free_message_cb(msg_cb);
    }
    while (ZRP_Q_HDR* node = zrp_queue_pop(&cb->held)) {
        zrp_free_message_cb(reinterpret_cast<ZRP_MSG_CB*>(node));
    }
    if (cb->temp_msg != nullptr) {
        ZRP_TRACE("Free the temporary (inbound) message");
        zrp_free_message_cb(cb->temp_msg);
        cb->temp_msg = nullptr;
    }
    if (data->shared->options.connection_log && cb->log_name[0] != '\0') {
        ZRP_TRACE("Close the connection log");
        zrp_connection_log_close(data, index);
    }
    free(cb);
}

// A thread's spare message control blocks: a block freed is kept for the thread's next message
// instead of going back to the allocator (up to ZRP_MSG_CB_SPARES of them), so that the network
// thread's messages in steady play take no allocation for their control blocks. They are freed when
// the thread ends.
#define ZRP_MSG_CB_SPARES 512
namespace {
struct ZrpMsgCbSpares {
    ZRP_Q_HDR* first = nullptr;
    uint32_t count = 0;
    ~ZrpMsgCbSpares() {
        while (ZRP_Q_HDR* spare = first) {
            first = spare->next;
            free(spare);
        }
    }
};
thread_local ZrpMsgCbSpares zrp_msg_cb_spares;
}  // namespace

ZRP_MSG_CB* zrp_alloc_message_cb(void) {
    ZRP_TRACE_FUNCTION("zrp_alloc_message_cb");
    ZrpMsgCbSpares& spares = zrp_msg_cb_spares;
    ZRP_MSG_CB* cb;
    if (ZRP_Q_HDR* spare = spares.first) {
        spares.first = spare->next;
        --spares.count;
        cb = reinterpret_cast<ZRP_MSG_CB*>(spare);
        memset(cb, 0, sizeof *cb);
    } else {
        cb = static_cast<ZRP_MSG_CB*>(calloc(1, sizeof(ZRP_MSG_CB)));
    }
    if (cb != nullptr) {
        ZRP_TRACE("Allocated a message CB");
    }
    ZRP_TRACE("RET - Message CB: %p", static_cast<void*>(cb));
    return cb;
}

void zrp_shared_msg_release(ZRP_SHARED_MSG* shared_msg) {
    if (__atomic_sub_fetch(&shared_msg->references, 1u, __ATOMIC_ACQ_REL) == 0) {
        free(shared_msg);
    }
}

void zrp_msg_cb_drop_message(ZRP_MSG_CB* msg_cb) {
    if (msg_cb->shared_msg != nullptr) {
        zrp_shared_msg_release(msg_cb->shared_msg);
        msg_cb->shared_msg = nullptr;
    } else if (!msg_cb->static_message) {
        free(msg_cb->message);
    }
    msg_cb->message = nullptr;
}

void zrp_user_cb_free(ZRP_USER_CB* node) {
    if (node->shared_msg != nullptr) {
        if (node->msg_data != nullptr) {
            zrp_shared_msg_release(node->shared_msg);
        }
        return;
    }
    free(node->msg_data);
    free(node);
}

void zrp_free_message_cb(ZRP_MSG_CB* msg_cb) {
    ZRP_TRACE_FUNCTION("zrp_free_message_cb");
    ZRP_TRACE("IN     msg_cb = %p", static_cast<void*>(msg_cb));
    zrp_msg_cb_drop_message(msg_cb);
    ZrpMsgCbSpares& spares = zrp_msg_cb_spares;
    if (spares.count < ZRP_MSG_CB_SPARES) {
        msg_cb->q_hdr.next = spares.first;
        spares.first = &msg_cb->q_hdr;
        ++spares.count;
        return;
    }
    free(msg_cb);
}

uint32_t zrp_heap_bytes(const void* block) {
    return block != nullptr ? static_cast<uint32_t>(malloc_usable_size(const_cast<void*>(block)) + sizeof(size_t)) : 0u;
}

uint32_t zrp_heap_bytes_for(size_t size) {
    // The allocator's chunk: the bytes asked for and its header, rounded up to its 16-byte steps, 32
    // at least.
    const size_t chunk = (size + sizeof(size_t) + 15u) & ~static_cast<size_t>(15u);
    return static_cast<uint32_t>(chunk < 32u ? 32u : chunk);
}

uint32_t zrp_msg_cb_footprint(const ZRP_MSG_CB* msg_cb) {
    if (msg_cb->shared_msg != nullptr) {
        return zrp_heap_bytes(msg_cb) + msg_cb->shared_msg->copy_heap;
    }
    return zrp_heap_bytes(msg_cb) + (msg_cb->static_message ? 0u : zrp_heap_bytes(msg_cb->message));
}

static const char zrp_error_title[] = "Error from Tessarch AI Client DLL";
static const char zrp_message_title[] = "Message from Tessarch AI Client DLL";

void zrp_print_known_error(uint32_t err) {
    ZRP_TRACE_FUNCTION("zrp_print_known_error");
    ZRP_TRACE("IN     err = %u", static_cast<unsigned>(err));
    char text[512];
    if (FormatMessage(err, text, sizeof text) == 0) {
        snprintf(text, sizeof text, "Error %u", static_cast<unsigned>(err));
    }
    MessageBox(text, zrp_error_title, MB_OK | MB_ICONINFORMATION);
}

void zrp_print_error(void) {
    ZRP_TRACE_FUNCTION("zrp_print_error");
    zrp_print_known_error(GetLastError());
}

void zrp_print_msg(const char* msg) {
    ZRP_TRACE_FUNCTION("zrp_print_msg");
    ZRP_TRACE("IN     msg = %p", static_cast<const void*>(msg));
    MessageBox(msg, zrp_message_title, MB_OK);
}
