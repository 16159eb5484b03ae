// The exported functions: life cycle, addresses, the server's and the client's sending and
// receiving, and format conversion. They run on the application's threads and share only the two
// queues (under the mutex) and the options with the network thread.
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "osktrace.h"
#include "zrpcdx.h"
#include "zrpint.h"
#include "zrpmsg.h"

ZRP_USER_DATA* user_data = nullptr;

// The thread of a stop that timed out: it releases the state itself when it ends, and its handle
// is closed by the next start once it has ended.
static HANDLE zrp_orphan_thread = nullptr;

// Copies handed in by the application are padded with zero bytes to at least this size, so that a
// codec reading the fixed fields of a short message stays inside the buffer and finds its texts
// terminated.
#define ZRP_COPY_MIN_SIZE 96

// The bytes of the library's copy of a message of length bytes: one more, and ZRP_COPY_MIN_SIZE at
// least.
static size_t zrp_copy_size(int length) {
    const size_t size = static_cast<size_t>(length) + 1;
    return size < ZRP_COPY_MIN_SIZE ? ZRP_COPY_MIN_SIZE : size;
}

static void zrp_queue_free_all(ZRP_QUEUE* q) {
    while (ZRP_Q_HDR* node = zrp_queue_pop(q)) {
        zrp_user_cb_free(reinterpret_cast<ZRP_USER_CB*>(node));
    }
}

// Releases the library's state in the order stop uses. The thread handle is closed only by the
// application's side (close_thread); the thread releasing its own state leaves it.
static void zrp_release(ZRP_USER_DATA* ud, int close_thread) {
    nshm_WSACleanup();
    if (g_trace_file != nullptr) {
        // A conversion on another of the application's threads writes trace lines too.
        zrp_codex_conversions_close();
        osk_trace_terminate();
        zrp_codex_conversions_open();
    }
    if (close_thread && ud->thread_handle != nullptr) {
        CloseHandle(ud->thread_handle);
    }
    if (ud->shared.work_write != nullptr) {
        CloseHandle(ud->shared.work_write);
    }
    if (ud->shared.work_stop != nullptr) {
        CloseHandle(ud->shared.work_stop);
    }
    // No other thread is left to take the mutex.
    zrp_queue_free_all(&ud->shared.user_bound_q);
    zrp_queue_free_all(&ud->shared.network_bound_q);
    free(ud->shared.options.rm_data);
    delete ud;
}

// The network thread hands each message to the application's thread and takes its replies back.
// As a batch thread, its wake-up does not preempt the thread that woke it: where both share a
// processor, the application handles a message and queues every reply to it before this thread
// runs and writes them in one send. It keeps its full share of the processor; only the
// preemption on wake-up goes, and a wake-up still takes an idle processor at once.
static void zrp_thread_defers_to_its_waker(void) {
#ifdef __linux__
    struct sched_param param;
    memset(&param, 0, sizeof param);
    // Refused (a policy set from outside, say), the thread runs as it was: nothing else changes.
    (void)sched_setscheduler(0, SCHED_BATCH, &param);
#endif
}

static DWORD zrp_thread_procedure(void* parameter) {
    ZRP_USER_DATA* ud = static_cast<ZRP_USER_DATA*>(parameter);
    zrp_thread_defers_to_its_waker();
    DWORD exit_code = zrp_network_thread_main(&ud->shared);
    if (__atomic_exchange_n(&ud->owner, ZRP_OWNER_THREAD_ENDED, __ATOMIC_ACQ_REL) == ZRP_OWNER_ORPHANED) {
        zrp_release(ud, 0);
    }
    return exit_code;
}

static int zrp_thread_running(HANDLE thread) {
    DWORD code = 0;
    return GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
}

// The options a run can work with: a representation with a codec row (or raw), and a callback
// exactly in callback mode.
static int zrp_options_valid(const ZRP_OPTIONS* options) {
    uint8_t r = options->representation;
    int callback = options->notification == ZRP_NOTIFICATION_CALLBACK;
    return options->scheduling == 0 && (options->notification == ZRP_NOTIFICATION_POLL || callback) &&
           (r < ZRP_CODEX_ROWS || r == ZRP_REPRESENTATION_RAW) &&
           (options->message_callback != nullptr) == (callback != 0);
}

int zrp_start(const ZRP_OPTIONS* options) {
    if (user_data != nullptr || options == nullptr || !zrp_options_valid(options)) {
        return 0;
    }
    if (HANDLE orphan = __atomic_load_n(&zrp_orphan_thread, __ATOMIC_ACQUIRE)) {
        // An earlier run's thread outlived its stop; until it has ended the codecs and the trace
        // are still its own. It was asked to end, so it is given a moment.
        if (WaitForSingleObject(orphan, 1000) != WAIT_OBJECT_0) {
            return 0;
        }
        CloseHandle(orphan);
        __atomic_store_n(&zrp_orphan_thread, static_cast<HANDLE>(nullptr), __ATOMIC_RELEASE);
    }
    NSHM_WSADATA wsa;
    if (nshm_WSAStartup(0x0202, &wsa) != 0) {
        return 0;
    }
    // Value-initialised: zero throughout, as calloc would leave it, with its mutex made.
    ZRP_USER_DATA* ud = new (std::nothrow) ZRP_USER_DATA();
    if (ud == nullptr) {
        nshm_WSACleanup();
        return 0;
    }
    ud->shared.options = *options;
    ud->shared.options.rm_data = nullptr;
    ud->shared.options.address.sin_addr = 0;
    const char* trace_name = options->trace_file_name != nullptr ? options->trace_file_name : "";
    zrp_codex_conversions_close();
    const int traced = g_trace_file == nullptr && osk_trace_initialise(trace_name, options->trace);
    zrp_codex_conversions_open();
    if (!traced) {
        zrp_release(ud, 1);
        return 0;
    }
    ud->shared.work_write = CreateEvent(FALSE, FALSE);
    ud->shared.work_stop = CreateEvent(TRUE, FALSE);
    if (ud->shared.work_write == nullptr || ud->shared.work_stop == nullptr) {
        zrp_release(ud, 1);
        return 0;
    }
    DWORD thread_id = 0;
    ud->thread_handle = CreateThread(zrp_thread_procedure, ud, TRUE, &thread_id);
    if (ud->thread_handle == nullptr) {
        zrp_release(ud, 1);
        return 0;
    }
    ud->thread_id = thread_id;
    g_trace_thread_id = thread_id;
    user_data = ud;
    ResumeThread(ud->thread_handle);
    Sleep(1000);
    if (!zrp_thread_running(ud->thread_handle)) {
        // The thread could not initialise: the library is not started.
        WaitForSingleObject(ud->thread_handle, INFINITE);
        user_data = nullptr;
        zrp_release(ud, 1);
        return 0;
    }
    return 1;
}

void zrp_callback_gate_close(ZRP_SHARED* shared) {
    __atomic_store_n(&shared->delivery_closed, 1u, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&shared->callbacks_entering, __ATOMIC_ACQUIRE) != 0) {
        Sleep(0);
    }
}

// Asks the thread to end and closes the callback gate: from here on no new call of the
// application's callback starts.
static void zrp_request_end(ZRP_SHARED* shared, int abort) {
    if (abort) {
        __atomic_store_n(&shared->abort_requested, 1u, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&shared->stop_requested, 1u, __ATOMIC_RELEASE);
    SetEvent(shared->work_stop);
    zrp_callback_gate_close(shared);
}

// Leaves the state to the still running thread, which releases it when it ends; the next start
// waits for it. Result 1 when the thread had ended meanwhile (the caller then releases). Once the
// state is handed over the thread may free it at any moment: everything the caller still needs of
// it is read before.
static int zrp_orphan(ZRP_USER_DATA* ud) {
    HANDLE thread = ud->thread_handle;
    user_data = nullptr;
    if (__atomic_exchange_n(&ud->owner, ZRP_OWNER_ORPHANED, __ATOMIC_ACQ_REL) == ZRP_OWNER_THREAD_ENDED) {
        return 1;
    }
    // Set on the network thread too when the callback stops the library; the next start reads it.
    __atomic_store_n(&zrp_orphan_thread, thread, __ATOMIC_RELEASE);
    return 0;
}

static int zrp_on_network_thread(const ZRP_USER_DATA* ud) { return GetCurrentThreadId() == ud->thread_id; }

int zrp_stop(uint32_t timeout) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr) {
        return 0;
    }
    zrp_request_end(&ud->shared, 0);
    if (zrp_on_network_thread(ud)) {
        // Called from the callback: the thread cannot wait for itself. It ends when the callback
        // has returned and releases the library then.
        zrp_orphan(ud);
        return 0;
    }
    DWORD start = GetTickCount();
    int running = zrp_thread_running(ud->thread_handle);
    while (running) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeout) {
            break;
        }
        DWORD left = timeout - elapsed;
        WaitForSingleObject(ud->thread_handle, left < 100 ? left : 100);
        running = zrp_thread_running(ud->thread_handle);
    }
    if (running && !zrp_orphan(ud)) {
        // Still running (a callback that has not returned): what it uses stays with it, it
        // releases that when it ends, and it calls the callback no more.
        return 0;
    }
    user_data = nullptr;
    // Ended (or ending past the point where it touches the state).
    WaitForSingleObject(ud->thread_handle, INFINITE);
    zrp_release(ud, 1);
    return running ? 0 : 1;
}

void zrp_abort(void) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr) {
        return;
    }
    // No callback starts from here on; the thread ends as soon as the one that may be running has
    // returned, never inside a callback or while it holds the mutex.
    zrp_request_end(&ud->shared, 1);
    if (zrp_on_network_thread(ud)) {
        zrp_orphan(ud);
        return;
    }
    WaitForSingleObject(ud->thread_handle, INFINITE);
    user_data = nullptr;
    zrp_release(ud, 1);
}

int zrp_convert_address(const char* addr, uint8_t format, uint16_t port) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr || addr == nullptr) {
        return 0;
    }
    ZRP_SOCKADDR_IN* address = &ud->shared.options.address;
    if (format == ZRP_ADDRESS_FORMAT_DOTTED) {
        uint32_t ip = nshm_inet_addr(addr);
        address->sin_family = ZRP_AF_INET;
        address->sin_port = port;
        address->sin_addr = ip;
        ud->port_network = 0;
        return ip != NSHM_INADDR_NONE;
    }
    if (format == ZRP_ADDRESS_FORMAT_HOSTNAME) {
        NSHM_HOSTENT* host = nshm_gethostbyname(addr);
        if (host == nullptr || host->h_addrtype != NSHM_AF_INET || host->h_length != 4 ||
            host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
            return 0;
        }
        address->sin_family = ZRP_AF_INET;
        address->sin_port = port;
        memcpy(&address->sin_addr, host->h_addr_list[0], 4);
        ud->port_network = 0;
        return 1;
    }
    return 0;
}

int zrp_server_use_default_address(uint16_t port) {
    char name[256];
    if (nshm_gethostname(name, sizeof name) != 0) {
        return 0;
    }
    name[sizeof name - 1] = '\0';
    return zrp_convert_address(name, ZRP_ADDRESS_FORMAT_HOSTNAME, port);
}

int zrp_server_set_rm(const void* rm) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr || rm == nullptr || ud->shared.options.rm_data != nullptr) {
        return 0;
    }
    uint32_t size = zrp_msg_size(rm);
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (copy == nullptr) {
        return 0;
    }
    memcpy(copy, rm, size);
    ud->shared.options.rm_data = copy;
    return 1;
}

// The calling thread's hold on its sends (zrp_hold_sends): how deep, and whether it has queued
// anything the network thread has not been woken for.
static thread_local struct {
    int depth;
    int pending;
} zrp_sends_held;

// Wakes the network thread for what was just queued; while the calling thread holds its sends, the
// release wakes it once for everything held instead. Set after the unlock, so that the network
// thread it wakes finds the mutex free. The thread takes the messages queued when it wakes (a turn's
// share at a time, setting the event again for the rest), so a set that comes after it has taken
// these only makes it look once more at an empty queue.
static void zrp_queued_for_network(ZRP_SHARED* shared) {
    if (zrp_sends_held.depth > 0) {
        zrp_sends_held.pending = 1;
        return;
    }
    SetEvent(shared->work_write);
}

// What the application hands over for one connection costs its node and its own copy, as the
// allocator would give them for that copy alone; a recipient of a shared message is charged the same.
static uint32_t zrp_copy_footprint(size_t size) {
    return zrp_heap_bytes_for(sizeof(ZRP_USER_CB)) + zrp_heap_bytes_for(size);
}

// Queues a copy of buffer for each of the count connections of conn_ids, all in one hold of the
// queue mutex. Several recipients in the raw and host-order representations share one block: the
// count of its references, a queue node for each, the bytes and (decoded on the network thread) their
// raw form, which for a raw message is the bytes themselves. A single recipient, and each of the
// other representations' (whose codecs make a raw form of their own from each copy), has a node and
// a copy of its own.
static int zrp_queue_copies(ZRP_SHARED* shared, const void* buffer, int length, const int* conn_ids, int count) {
    const size_t size = zrp_copy_size(length);
    const uint32_t footprint = zrp_copy_footprint(size);
    const uint8_t representation = shared->options.representation;
    ZRP_USER_CB* nodes = nullptr;
    if (count > 1 && (representation == ZRP_REPRESENTATION_RAW || representation == ZRP_REPRESENTATION_HOST_ORDER)) {
        const int decoded = representation != ZRP_REPRESENTATION_RAW;
        const size_t head = (sizeof(ZRP_SHARED_MSG) + static_cast<size_t>(count) * sizeof(ZRP_USER_CB) + 15u) &
                            ~static_cast<size_t>(15u);
        uint8_t* block = static_cast<uint8_t*>(zrp_block_alloc(head + size * (decoded ? 2u : 1u)));
        if (block == nullptr) {
            return 0;
        }
        memset(block, 0, head);
        ZRP_SHARED_MSG* shared_msg = reinterpret_cast<ZRP_SHARED_MSG*>(block);
        shared_msg->references = static_cast<uint32_t>(count);
        shared_msg->copy_size = static_cast<uint32_t>(size);
        shared_msg->copy_heap = zrp_heap_bytes_for(size);
        shared_msg->coded = block + head;
        shared_msg->raw = decoded ? block + head + size : shared_msg->coded;
        memcpy(shared_msg->coded, buffer, static_cast<size_t>(length));
        memset(shared_msg->coded + length, 0, size - static_cast<size_t>(length));
        nodes = reinterpret_cast<ZRP_USER_CB*>(block + sizeof(ZRP_SHARED_MSG));
        for (int i = 0; i < count; ++i) {
            nodes[i].msg_data = shared_msg->coded;
            nodes[i].shared_msg = shared_msg;
        }
    } else {
        // Made and linked in order before the hold, so that a lack of memory queues none of them.
        for (int i = count - 1; i >= 0; --i) {
            ZRP_USER_CB* node = static_cast<ZRP_USER_CB*>(zrp_block_alloc(sizeof(ZRP_USER_CB)));
            uint8_t* copy = node != nullptr ? static_cast<uint8_t*>(zrp_block_alloc(size)) : nullptr;
            if (copy == nullptr) {
                zrp_block_free(node);
                while (nodes != nullptr) {
                    ZRP_USER_CB* next = reinterpret_cast<ZRP_USER_CB*>(nodes->q_hdr.next);
                    zrp_user_cb_free(nodes);
                    nodes = next;
                }
                return 0;
            }
            memset(node, 0, sizeof *node);
            memcpy(copy, buffer, static_cast<size_t>(length));
            memset(copy + length, 0, size - static_cast<size_t>(length));
            node->msg_data = copy;
            node->q_hdr.next = nodes != nullptr ? &nodes->q_hdr : nullptr;
            nodes = node;
        }
    }
    const int shared_block = nodes->shared_msg != nullptr;
    shared->mutex.lock();
    ZRP_USER_CB* node = nodes;
    for (int i = 0; i < count; ++i) {
        ZRP_USER_CB* next = shared_block ? node + 1 : reinterpret_cast<ZRP_USER_CB*>(node->q_hdr.next);
        const int conn_id = conn_ids[i];
        node->index = conn_id;
        node->length = length;
        node->footprint = footprint;
        if (conn_id >= 0 && conn_id < ZRP_MAX_SOCKETS) {
            node->generation = __atomic_load_n(&shared->app_generation[conn_id], __ATOMIC_ACQUIRE);
            __atomic_add_fetch(&shared->waiting_bytes[conn_id], footprint, __ATOMIC_RELAXED);
        }
        zrp_queue_append(shared->network_bound_q, &node->q_hdr);
        node = next;
    }
    shared->mutex.unlock();
    zrp_queued_for_network(shared);
    return 1;
}

static int zrp_queue_for_network(const void* buffer, int length, int conn_id) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr || buffer == nullptr || length <= 0) {
        return 0;
    }
    return zrp_queue_copies(&ud->shared, buffer, length, &conn_id, 1);
}

int zrp_server_send_broadcast(const void* buffer, int length, const int* conn_ids, int count) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr || buffer == nullptr || length <= 0 || conn_ids == nullptr || count <= 0 ||
        count > ZRP_MAX_BROADCAST) {
        return 0;
    }
    return zrp_queue_copies(&ud->shared, buffer, length, conn_ids, count);
}

void zrp_hold_sends(void) { ++zrp_sends_held.depth; }

void zrp_release_sends(void) {
    if (zrp_sends_held.depth == 0) {
        return;
    }
    --zrp_sends_held.depth;
    if (!zrp_sends_held.pending) {
        return;
    }
    zrp_sends_held.pending = 0;
    ZRP_USER_DATA* ud = user_data;
    if (ud != nullptr) {
        SetEvent(ud->shared.work_write);
    }
}

int zrp_server_send_message(const void* buffer, int length, int conn_id) {
    return zrp_queue_for_network(buffer, length, conn_id);
}

int zrp_client_send_message(const void* buffer, int length) { return zrp_queue_for_network(buffer, length, 0); }

// The listen and connect requests: a local message on connection 0, in the application's
// representation, taken by the network thread like any message.
static int zrp_request(uint16_t event) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr) {
        return 0;
    }
    if (!ud->port_network) {
        ud->shared.options.address.sin_port = nshm_htons(ud->shared.options.address.sin_port);
        ud->port_network = 1;
    }
    uint8_t lm[ZRP_LM_SIZE];
    zrp_msg_fill_lm(lm, event, 0);
    uint8_t representation = ud->shared.options.representation;
    if (representation == ZRP_REPRESENTATION_RAW) {
        return zrp_queue_for_network(lm, ZRP_LM_SIZE, 0);
    }
    uint8_t converted[50];
    int length = zrp_convert_message_format(lm, ZRP_REPRESENTATION_RAW, converted, representation, sizeof converted);
    if (length <= 0 || length > static_cast<int>(sizeof converted)) {
        return 0;
    }
    return zrp_queue_for_network(converted, length, 0);
}

int zrp_server_listen(void) { return zrp_request(ZRP_LOCAL_EVENT_LISTEN); }

int zrp_client_connect(void) { return zrp_request(ZRP_LOCAL_EVENT_CONNECT); }

int zrp_server_receive_message(void* data, int* conn_id) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr) {
        return 0;
    }
    ZRP_SHARED* shared = &ud->shared;
    int length = 0;
    shared->mutex.lock();
    ZRP_USER_CB* node = reinterpret_cast<ZRP_USER_CB*>(shared->user_bound_q.first);
    if (node != nullptr) {
        length = node->length;
        if (data != nullptr) {
            memcpy(data, node->msg_data, static_cast<size_t>(length));
            if (!shared->options.client && conn_id != nullptr) {
                *conn_id = node->index;
            }
            if (node->index >= 0 && node->index < ZRP_MAX_SOCKETS) {
                __atomic_store_n(&shared->app_generation[node->index], node->generation, __ATOMIC_RELEASE);
            }
            zrp_queue_pop(shared->user_bound_q);
        } else {
            node = nullptr;
        }
    }
    shared->mutex.unlock();
    if (node != nullptr) {
        zrp_block_free(node->msg_data);
        zrp_block_free(node);
    }
    return length;
}

int zrp_server_peer_address(int conn_id, ZRP_SOCKADDR_IN* address) {
    ZRP_USER_DATA* ud = user_data;
    const int place = conn_id >= ZRP_STAGED_PLACE_FIRST && conn_id < ZRP_STAGED_PLACE_FIRST + ZRP_MAX_STAGED;
    if (ud == nullptr || address == nullptr || ud->shared.options.client || conn_id < 1 ||
        (conn_id >= ZRP_MAX_SOCKETS && !place)) {
        return 0;
    }
    if (place) {
        conn_id = conn_id - ZRP_STAGED_PLACE_FIRST + ZRP_STAGE_FIRST;
    }
    ZRP_SHARED* shared = &ud->shared;
    shared->mutex.lock();
    int known = shared->peer_address_valid[conn_id];
    if (known) {
        *address = shared->peer_address[conn_id];
    }
    shared->mutex.unlock();
    return known;
}

uint64_t zrp_server_queued_bytes(int conn_id) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr || ud->shared.options.client || conn_id < 1 || conn_id >= ZRP_MAX_SOCKETS) {
        return 0;
    }
    ZRP_SHARED* shared = &ud->shared;
    uint64_t bytes = __atomic_load_n(&shared->waiting_bytes[conn_id], __ATOMIC_RELAXED);
    return bytes + __atomic_load_n(&shared->queued_bytes[conn_id], __ATOMIC_ACQUIRE);
}

uint64_t zrp_server_blocked_bytes(int conn_id) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr || ud->shared.options.client || conn_id < 1 || conn_id >= ZRP_MAX_SOCKETS) {
        return 0;
    }
    return __atomic_load_n(&ud->shared.blocked_bytes[conn_id], __ATOMIC_ACQUIRE);
}

uint32_t zrp_server_queued_age_ms(int conn_id) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr || ud->shared.options.client || conn_id < 1 || conn_id >= ZRP_MAX_SOCKETS) {
        return 0;
    }
    const uint64_t since = __atomic_load_n(&ud->shared.oldest_queued[conn_id], __ATOMIC_ACQUIRE);
    if ((since & ZRP_OLDEST_QUEUED_SET) == 0) {
        return 0;
    }
    // Unsigned difference: a wrap of the tick count does no harm. A message queued by the network
    // thread after this thread read the clock reads as no older than now.
    const int32_t age = static_cast<int32_t>(GetTickCount() - static_cast<uint32_t>(since));
    return age > 0 ? static_cast<uint32_t>(age) : 0u;
}

int zrp_server_connections_waiting(void) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr || ud->shared.options.client) {
        return 0;
    }
    return __atomic_load_n(&ud->shared.connection_waiting, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

int zrp_server_name_staged(int place, uint32_t ticket, int answer) {
    ZRP_USER_DATA* ud = user_data;
    const int n = place - ZRP_STAGED_PLACE_FIRST;
    if (ud == nullptr || ud->shared.options.client || n < 0 || n >= ZRP_MAX_STAGED ||
        (answer != ZRP_STAGED_ADMIT && answer != ZRP_STAGED_REFUSE && answer != ZRP_STAGED_WAIT)) {
        return 0;
    }
    ZRP_SHARED* shared = &ud->shared;
    shared->mutex.lock();
    shared->stage_answer_ticket[n] = ticket;
    shared->stage_answer[n] = static_cast<uint8_t>(answer + 1);
    __atomic_store_n(&shared->answers_waiting, 1u, __ATOMIC_RELEASE);
    shared->mutex.unlock();
    // Set after the unlock, as a send's: the thread takes the answers after the turn it wakes for.
    if (zrp_sends_held.depth > 0) {
        zrp_sends_held.pending = 1;
    } else {
        SetEvent(shared->work_write);
    }
    return 1;
}

void zrp_server_set_stage_room(int room) {
    ZRP_USER_DATA* ud = user_data;
    if (ud == nullptr || ud->shared.options.client) {
        return;
    }
    const uint32_t stored = room <= 0 ? 1u : static_cast<uint32_t>(room) + 1u;
    __atomic_store_n(&ud->shared.stage_room, stored, __ATOMIC_RELEASE);
}

int zrp_client_receive_message(void* data) { return zrp_server_receive_message(data, nullptr); }

int zrp_client_receive_message_vb(void** data) { return zrp_client_receive_message(data != nullptr ? *data : nullptr); }

// A private copy of a message in the given representation, when its size can be told from its
// bytes; NULL otherwise (and when memory runs out).
static uint8_t* zrp_copy_input(const void* input, uint8_t format) {
    size_t size;
    switch (format) {
        case ZRP_REPRESENTATION_RAW:
            size = zrp_msg_size(input);
            break;
        case ZRP_REPRESENTATION_HOST_ORDER:
            size = ZRP_MSG_HDR_SIZE + static_cast<size_t>(zrp_get_host16(static_cast<const uint8_t*>(input) + 2));
            break;
        case ZRP_REPRESENTATION_STRING:
            size = strlen(static_cast<const char*>(input)) + 1;
            break;
        default:
            return nullptr;
    }
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (copy != nullptr) {
        memcpy(copy, input, size);
    }
    return copy;
}

uint32_t zrp_codex_conversions = 0;
uint32_t zrp_codex_closed = 0;

void zrp_codex_conversions_close(void) {
    __atomic_fetch_add(&zrp_codex_closed, 1u, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&zrp_codex_conversions, __ATOMIC_ACQUIRE) != 0) {
        Sleep(0);
    }
}

// The conversion itself; the caller holds the codecs' data (zrp_codex_conversion_enter).
static int zrp_convert_with_codecs(const void* input, uint8_t input_format, void* output, uint8_t output_format,
                                   uint16_t output_len);

int zrp_convert_message_format(const void* input, uint8_t input_format, void* output, uint8_t output_format,
                               uint16_t output_len) {
    if (!zrp_codex_conversion_enter()) {
        return -1;  // the library is stopping and releases the codecs' tables
    }
    int length = zrp_convert_with_codecs(input, input_format, output, output_format, output_len);
    zrp_codex_conversion_leave();
    return length;
}

static int zrp_convert_with_codecs(const void* input, uint8_t input_format, void* output, uint8_t output_format,
                                   uint16_t output_len) {
    if (input == nullptr || output == nullptr ||
        (input_format == ZRP_REPRESENTATION_RAW && output_format == ZRP_REPRESENTATION_RAW) ||
        (input_format != ZRP_REPRESENTATION_RAW && input_format >= ZRP_CODEX_ROWS) ||
        (output_format != ZRP_REPRESENTATION_RAW && output_format >= ZRP_CODEX_ROWS)) {
        return -1;
    }
    // Everything below works on a copy: the in-place codecs never write into the caller's input.
    uint8_t* copy = nullptr;
    uint8_t* raw;
    if (input_format == ZRP_REPRESENTATION_PKD) {
        // The packed codec always builds a new message and only reads its input.
        ZRP_CODEX* row = &zrp_codex[input_format];
        raw = static_cast<uint8_t*>(row->decode(zrp_codex_data_get(&row->data), const_cast<void*>(input)));
        if (raw == input) {
            raw = zrp_copy_input(input, ZRP_REPRESENTATION_RAW);
        }
    } else {
        copy = zrp_copy_input(input, input_format);
        if (copy == nullptr) {
            return -1;
        }
        if (input_format == ZRP_REPRESENTATION_RAW) {
            raw = copy;
        } else {
            ZRP_CODEX* row = &zrp_codex[input_format];
            raw = static_cast<uint8_t*>(row->decode(zrp_codex_data_get(&row->data), copy));
            if (raw != copy) {
                free(copy);
            }
        }
    }
    if (raw == nullptr) {
        return -1;
    }
    uint8_t* converted;
    int length;
    if (output_format == ZRP_REPRESENTATION_RAW) {
        converted = raw;
        length = static_cast<int>(zrp_msg_size(raw));
    } else {
        ZRP_CODEX* row = &zrp_codex[output_format];
        void* coded = nullptr;
        length = row->encode(zrp_codex_data_get(&row->data), raw, &coded);
        converted = static_cast<uint8_t*>(coded);
        if (converted != raw) {
            free(raw);
        }
        if (converted == nullptr) {
            return 0;  // no form in that representation
        }
    }
    if (length <= output_len) {
        memcpy(output, converted, static_cast<size_t>(length));
    }
    free(converted);
    return length;
}
