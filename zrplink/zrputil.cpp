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

#if ZRP_SPARES_POISONED
#include <sanitizer/asan_interface.h>
#define ZRP_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define ZRP_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define ZRP_POISON(block, size) ((void)(block), (void)(size))
#define ZRP_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

// A spare waits with its link readable and the rest of it poisoned.
static void zrp_spare_poison(void* spare, size_t size) {
    ZRP_POISON(static_cast<uint8_t*>(spare) + sizeof(ZRP_Q_HDR), size - sizeof(ZRP_Q_HDR));
}

// A thread's spare message control blocks: a block freed is kept for the thread's next message
// instead of going back to the allocator (up to ZRP_MSG_CB_SPARES of them), so that the network
// thread's messages in steady play take no allocation for their control blocks. They are freed when
// the thread ends.
#define ZRP_MSG_CB_SPARES 512

// The spare blocks of messages and queue nodes, by size class. A class is one of the allocator's
// chunk sizes: 32 to 1024 bytes in steps of 16, then to 4096 in steps of 256; its blocks hold the
// chunk less the allocator's header, so that a block made for a class takes the chunk the allocator
// would give for any size of that class, and the heap it keeps is what a block of its own would.
// Each thread keeps up to ZRP_BLOCK_THREAD_MOST blocks of a class for itself (the network thread
// makes the messages it receives of what it frees); past that a freed block goes to the class's
// common stack, up to ZRP_BLOCK_COMMON_MOST, which the threads that send take whole when their own
// run out. Pushing onto a common stack is a compare-and-swap, taking it an exchange of its head: no
// lock, and no block is ever taken by two. Wider blocks go back to the allocator.
#define ZRP_BLOCK_HEADER 8u
#define ZRP_BLOCK_FINE_STEP 16u
#define ZRP_BLOCK_FINE_MOST 1024u
#define ZRP_BLOCK_COARSE_STEP 256u
#define ZRP_BLOCK_COARSE_MOST 4096u
#define ZRP_BLOCK_FINE_CLASSES ((ZRP_BLOCK_FINE_MOST - 32u) / ZRP_BLOCK_FINE_STEP + 1u)
#define ZRP_BLOCK_CLASSES \
    static_cast<int>(ZRP_BLOCK_FINE_CLASSES + (ZRP_BLOCK_COARSE_MOST - ZRP_BLOCK_FINE_MOST) / ZRP_BLOCK_COARSE_STEP)
#define ZRP_BLOCK_THREAD_MOST 16u
#define ZRP_BLOCK_COMMON_MOST 64

// The chunk of class c, and the bytes its blocks hold.
static size_t zrp_block_chunk(int c) {
    const size_t fine = static_cast<size_t>(ZRP_BLOCK_FINE_CLASSES);
    return static_cast<size_t>(c) < fine
               ? 32u + static_cast<size_t>(c) * ZRP_BLOCK_FINE_STEP
               : ZRP_BLOCK_FINE_MOST + (static_cast<size_t>(c) - fine + 1u) * ZRP_BLOCK_COARSE_STEP;
}
static size_t zrp_block_capacity(int c) { return zrp_block_chunk(c) - ZRP_BLOCK_HEADER; }

// The smallest class whose blocks hold size bytes; -1 when none does.
static int zrp_block_class_for(size_t size) {
    const size_t chunk = zrp_heap_bytes_for(size);
    if (chunk <= ZRP_BLOCK_FINE_MOST) {
        return static_cast<int>((chunk - 32u) / ZRP_BLOCK_FINE_STEP);
    }
    if (chunk <= ZRP_BLOCK_COARSE_MOST) {
        return static_cast<int>(ZRP_BLOCK_FINE_CLASSES + (chunk - ZRP_BLOCK_FINE_MOST - 1u) / ZRP_BLOCK_COARSE_STEP);
    }
    return -1;
}

// The class a block of usable bytes serves: the greatest whose blocks it holds; -1 when it is too
// narrow for any or wider than the widest class by a step or more.
static int zrp_block_class_of(size_t usable) {
    const int widest = ZRP_BLOCK_CLASSES - 1;
    if (usable < zrp_block_capacity(0) || usable >= zrp_block_capacity(widest) + ZRP_BLOCK_COARSE_STEP) {
        return -1;
    }
    if (usable >= zrp_block_capacity(widest)) {
        return widest;
    }
    const int above = zrp_block_class_for(usable + 1);
    return above - 1;
}

namespace {
// Frees a chain of spares (of size bytes each; 0: as wide as each is).
void zrp_spares_release(ZRP_Q_HDR* spare, size_t size) {
    while (spare != nullptr) {
        ZRP_Q_HDR* next = spare->next;
        ZRP_UNPOISON(spare, size != 0 ? size : malloc_usable_size(spare));
        free(spare);
        spare = next;
    }
}

struct ZrpBlockCommon {
    ZRP_Q_HDR* first[ZRP_BLOCK_CLASSES] = {};
    int32_t count[ZRP_BLOCK_CLASSES] = {};
    ~ZrpBlockCommon() {
        for (ZRP_Q_HDR*& head : first) {
            zrp_spares_release(__atomic_exchange_n(&head, nullptr, __ATOMIC_ACQUIRE), 0);
        }
    }
};
ZrpBlockCommon zrp_block_common;

// A thread's spares. Plain data in the initial-exec model: reaching them is no call into the
// dynamic loader and no check of a constructor's. The thread's end frees them (ZrpSparesAtExit),
// armed the first time the thread keeps one.
struct ZrpThreadSpares {
    ZRP_Q_HDR* cb_first;  // message control blocks
    uint32_t cb_count;
    uint32_t armed;
    ZRP_Q_HDR* first[ZRP_BLOCK_CLASSES];  // blocks, by class
    uint32_t count[ZRP_BLOCK_CLASSES];
};
thread_local __attribute__((tls_model("initial-exec"))) ZrpThreadSpares zrp_spares;

struct ZrpSparesAtExit {
    uint32_t armed = 0;
    ~ZrpSparesAtExit() {
        ZrpThreadSpares& spares = zrp_spares;
        zrp_spares_release(spares.cb_first, sizeof(ZRP_MSG_CB));
        for (ZRP_Q_HDR* first : spares.first) {
            zrp_spares_release(first, 0);
        }
        spares = ZrpThreadSpares{};
    }
};
thread_local ZrpSparesAtExit zrp_spares_at_exit;

void zrp_spares_arm(ZrpThreadSpares& spares) {
    if (!spares.armed) {
        spares.armed = 1;
        zrp_spares_at_exit.armed = 1;
    }
}
}  // namespace

void* zrp_block_alloc(size_t size) {
    const int c = zrp_block_class_for(size);
    if (c < 0) {
        return malloc(size);
    }
    ZrpThreadSpares& spares = zrp_spares;
    ZRP_Q_HDR* block = spares.first[c];
    if (block == nullptr && __atomic_load_n(&zrp_block_common.first[c], __ATOMIC_RELAXED) != nullptr) {
        // What is taken is the thread's own from here: its end frees what it has not handed out.
        zrp_spares_arm(spares);
        block = __atomic_exchange_n(&zrp_block_common.first[c], nullptr, __ATOMIC_ACQUIRE);
        int32_t taken = 0;
        for (ZRP_Q_HDR* spare = block; spare != nullptr; spare = spare->next) {
            ++taken;
        }
        __atomic_sub_fetch(&zrp_block_common.count[c], taken, __ATOMIC_RELAXED);
        spares.count[c] += static_cast<uint32_t>(taken);
    }
    if (block == nullptr) {
        return malloc(zrp_block_capacity(c));
    }
    spares.first[c] = block->next;
    --spares.count[c];
    ZRP_UNPOISON(block, malloc_usable_size(block));
    return block;
}

void zrp_block_free(void* block) {
    if (block == nullptr) {
        return;
    }
    const size_t usable = malloc_usable_size(block);
    const int c = zrp_block_class_of(usable);
    if (c < 0) {
        free(block);
        return;
    }
    ZRP_Q_HDR* spare = static_cast<ZRP_Q_HDR*>(block);
    ZrpThreadSpares& spares = zrp_spares;
    if (spares.count[c] < ZRP_BLOCK_THREAD_MOST) {
        zrp_spares_arm(spares);
        spare->next = spares.first[c];
        spares.first[c] = spare;
        ++spares.count[c];
        zrp_spare_poison(spare, usable);
        return;
    }
    if (__atomic_add_fetch(&zrp_block_common.count[c], 1, __ATOMIC_RELAXED) > ZRP_BLOCK_COMMON_MOST) {
        __atomic_sub_fetch(&zrp_block_common.count[c], 1, __ATOMIC_RELAXED);
        free(block);
        return;
    }
    zrp_spare_poison(spare, usable);
    ZRP_Q_HDR* head = __atomic_load_n(&zrp_block_common.first[c], __ATOMIC_RELAXED);
    do {
        spare->next = head;
    } while (!__atomic_compare_exchange_n(&zrp_block_common.first[c], &head, spare, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
}

ZRP_MSG_CB* zrp_alloc_message_cb(void) {
    ZRP_TRACE_FUNCTION("zrp_alloc_message_cb");
    ZrpThreadSpares& spares = zrp_spares;
    ZRP_MSG_CB* cb;
    if (ZRP_Q_HDR* spare = spares.cb_first) {
        spares.cb_first = spare->next;
        --spares.cb_count;
        cb = reinterpret_cast<ZRP_MSG_CB*>(spare);
        ZRP_UNPOISON(cb, sizeof *cb);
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
        zrp_block_free(shared_msg);
    }
}

void zrp_msg_cb_drop_message(ZRP_MSG_CB* msg_cb) {
    if (msg_cb->shared_msg != nullptr) {
        zrp_shared_msg_release(msg_cb->shared_msg);
        msg_cb->shared_msg = nullptr;
    } else if (!msg_cb->static_message) {
        zrp_block_free(msg_cb->message);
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
    zrp_block_free(node->msg_data);
    zrp_block_free(node);
}

void zrp_free_message_cb(ZRP_MSG_CB* msg_cb) {
    ZRP_TRACE_FUNCTION("zrp_free_message_cb");
    ZRP_TRACE("IN     msg_cb = %p", static_cast<void*>(msg_cb));
    zrp_msg_cb_drop_message(msg_cb);
    ZrpThreadSpares& spares = zrp_spares;
    if (spares.cb_count < ZRP_MSG_CB_SPARES) {
        zrp_spares_arm(spares);
        msg_cb->q_hdr.next = spares.cb_first;
        spares.cb_first = &msg_cb->q_hdr;
        ++spares.cb_count;
        zrp_spare_poison(msg_cb, sizeof *msg_cb);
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
    // Every control block is one allocation of its size, a spare or not.
    const uint32_t own = zrp_heap_bytes_for(sizeof(ZRP_MSG_CB));
    if (msg_cb->shared_msg != nullptr) {
        return own + msg_cb->shared_msg->copy_heap;
    }
    return own + (msg_cb->static_message ? 0u : zrp_heap_bytes(msg_cb->message));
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
