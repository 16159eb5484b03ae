/*
 * zrprec.h - the records the library's modules share: its process-wide state with the two queues
 * toward and from the application, and the network thread's data with its socket and message
 * control blocks.
 */
#ifndef ZRPREC_H
#define ZRPREC_H

#include <stdint.h>
#include <stdio.h>

#include "locks.h"
#include "netshim.h"
#include "win32.h"
#include "zrplink.h"

#define ZRP_MAX_SOCKETS 50
#define ZRP_MAX_CONNECTIONS (ZRP_MAX_SOCKETS - 1)

/* A connection closed in error while data was still queued for it is reported closed and leaves
 * its slot at once; it lives on in one of these closing places, after the slots, only to write
 * out what was queued (the error message last), for at most ZRP_CLOSE_LINGER_MS. With every
 * closing place taken, a further one is closed without its queue. */
#define ZRP_MAX_CLOSING 8
#define ZRP_SLOT_COUNT (ZRP_MAX_SOCKETS + ZRP_MAX_CLOSING)
#define ZRP_CLOSE_LINGER_MS 5000u

/* While at most one slot is free, a server takes a new connection into its stage, places of its
 * own after the closing places, instead of a slot: there it does the handshake and reads the first
 * message. That message goes to the application with the place and the connection's ticket, and
 * the application names the connection: admitted (it takes the next free slot, those admitted
 * first, first), refused (closed at once) or told to wait (for a slot the application frees). One
 * that has said nothing is never given a slot. With every stage place taken, a connection waiting
 * in the listen backlog takes the place of a silent one (no first message yet) staged at least
 * ZRP_STAGE_QUIET_MS ago, or failing one of one the application has not named ZRP_STAGE_ANSWER_MS
 * after it spoke, chosen at
 * random among its kind, so that no number of connections from any number of addresses keeps out
 * for long one the application admits. A staged connection leaves the stage ZRP_STAGE_LIMIT_MS
 * after it came, slot or not. The staged sockets share one event, so that the stage takes one
 * handle of the thread's wait whatever its size. */
#define ZRP_MAX_STAGED 64
#define ZRP_STAGE_FIRST ZRP_SLOT_COUNT
#define ZRP_PLACE_COUNT (ZRP_SLOT_COUNT + ZRP_MAX_STAGED)
#define ZRP_STAGE_QUIET_MS 4000u
/* The time the application has to name a staged connection that has spoken before that connection
 * may make room for another: it names one at once, so a claimant's is never taken from it while the
 * application's answer is on its way. */
#define ZRP_STAGE_ANSWER_MS 1000u
#define ZRP_STAGE_LIMIT_MS 30000u

/* While the stage (below) has no room, a server leaves new connections in the listen backlog
 * instead of accepting and closing them; they are accepted in the order they came once it has. The
 * backlog has room for more waiting connections than there are slots. */
#define ZRP_LISTEN_BACKLOG 128

/* The number of closed connections' logs a run keeps (zrpclog.h): as many as a server has
 * connections. */
#define ZRP_CLOG_KEEP_CLOSED ZRP_MAX_CONNECTIONS

/* A connection whose handshake is not done this long after it was made (a server's connection
 * without an accepted IM, a client's without the RM) is closed in error with
 * ZRP_PROT_ERR_HANDSHAKE_TIMEOUT, so that silent or stalled peers cannot keep slots taken. */
#define ZRP_HANDSHAKE_LIMIT_MS 30000u

/* Once the first byte of a message has arrived, the rest must follow this long after it at the
 * latest; otherwise the connection is closed in error with ZRP_PROT_ERR_MESSAGE_TIMEOUT, so that
 * peers that trickle their messages cannot keep slots taken. */
#define ZRP_MESSAGE_LIMIT_MS 30000u

/* The most bytes of memory the application's messages for one connection may hold while its peer
 * has not taken them: well above a whole game's traffic to an observer. Every queued message is
 * charged with all the heap it keeps (its copy with the padding, its control block and the
 * allocator's own bytes for each), in the application's queue toward the thread and in the
 * connection's queue alike. A message that would take the two past it closes the connection as a
 * write error (ZRP_LOCAL_EVENT_WRITE with WSAENOBUFS), and the queue is released with the slot. */
#define ZRP_MAX_QUEUED_BYTES (8u * 1024u * 1024u)
/* The application's messages the network thread takes over in one turn before it serves the sockets
 * again. The messages of a turn for one connection are written together at its end. */
#define ZRP_USER_WRITES_PER_TURN 256
/* At a stop, a connection for which more than this waits (the application's messages the thread has
 * not taken, or its own queue), or whose socket holds back what it was sent, has not been reading: it
 * is sent nothing more, and what waits for it is dropped without decoding or trace. Far above what a
 * reader has waiting at the program's end (its OFF, a final message, a few answers). */
#define ZRP_STOP_UNREAD_BYTES (64u * 1024u)

/* Handshake state of a connection. */
#define ZRP_SOCKET_STATE_AWAITING_IM 0
#define ZRP_SOCKET_STATE_AWAITING_RM 1
#define ZRP_SOCKET_STATE_ACTIVE 2

/* Network event bits as registered with the socket layer. */
#define ZRP_NET_READ 0x01u
#define ZRP_NET_WRITE 0x02u
#define ZRP_NET_ACCEPT 0x08u
#define ZRP_NET_CONNECT 0x10u
#define ZRP_NET_CLOSE 0x20u

/* The most whole messages one turn of the network thread takes off one connection before it
 * serves the next ready one. */
#define ZRP_READ_BUDGET 16

/* A connection's incoming bytes are read ahead into a buffer of this size, so that one receive
 * takes a small message whole, with the messages behind it; the rest of a longer body is read
 * straight into its message. */
#define ZRP_READ_AHEAD 4096

/* Small messages queued for one connection leave together: up to this many bytes of them are
 * copied into one buffer and handed to the socket in one send. */
#define ZRP_WRITE_GATHER 4096

/* The socket layer's would-block error code. */
#define ZRP_WOULD_BLOCK 10035

/* A queue link; every queued record starts with one. */
typedef struct ZRP_Q_HDR {
    struct ZRP_Q_HDR* next;
} ZRP_Q_HDR;

typedef struct ZRP_QUEUE {
    ZRP_Q_HDR* first;
    ZRP_Q_HDR* last;
} ZRP_QUEUE;

/* The most connections one zrp_server_send_broadcast names. */
#define ZRP_MAX_BROADCAST 65535

/* One message the application sent to several connections at once (zrp_server_send_broadcast): one
 * block holds this count of references, one queue node for each recipient, the application's bytes
 * and room for their raw form, which the network thread makes once. Each recipient's node holds a
 * reference, passed on to the message control block its connection's queue takes; the last one
 * dropped frees the block. */
typedef struct ZRP_SHARED_MSG {
    uint32_t references; /* changed atomically */
    uint32_t copy_heap;  /* the heap a copy of its own would take (what each recipient is charged) */
    uint32_t copy_size;  /* bytes of coded and of raw */
    uint32_t raw_ready;  /* raw holds the raw form (network thread) */
    uint8_t* coded;      /* the application's bytes, padded as its copy of one message is */
    uint8_t* raw;        /* the raw form; coded itself when the application's representation is raw */
} ZRP_SHARED_MSG;

/* One node of either application queue. */
typedef struct ZRP_USER_CB {
    ZRP_Q_HDR q_hdr;
    int index;           /* connection index */
    int length;          /* bytes in msg_data */
    uint8_t* msg_data;   /* owned copy, in the application's representation (shared_msg: its bytes) */
    uint32_t generation; /* which connection of that index the message belongs to */
    uint32_t footprint;  /* heap bytes of the node and its copy (network_bound_q) */
    /* A recipient's node of a message sent to several connections: the node lives in that block and
     * holds one of its references until it passes it on, which clears msg_data. */
    ZRP_SHARED_MSG* shared_msg;
} ZRP_USER_CB;

typedef struct ZRP_SHARED {
    /* Guards the two queues, the peers' addresses and the stage's answers; plain, not recursive:
     * nobody takes it while holding it, and nothing is called under it but the queue and copy code. */
    locks::Mutex mutex;
    ZRP_QUEUE user_bound_q GUARDED_BY(mutex);    /* poll mode: messages waiting for the application */
    ZRP_QUEUE network_bound_q GUARDED_BY(mutex); /* messages and requests waiting for the network thread */
    HANDLE work_stop;                            /* manual reset: stop request */
    HANDLE work_write;                           /* auto reset: something was added to network_bound_q */
    ZRP_OPTIONS options;                         /* the library's copy */
    /* Per connection index, the generation of the connection whose messages the application has
     * last been handed. A message the application sends carries it, so that a message meant for a
     * connection that has since closed never reaches a newer connection on the same index. Written
     * and read atomically (on the network thread, in callback mode, without the mutex). */
    uint32_t app_generation[ZRP_MAX_SOCKETS];
    /* Per connection index, the heap bytes of the messages waiting for it on network_bound_q (and
     * taken off it by the thread but not yet performed); changed and read atomically. */
    size_t waiting_bytes[ZRP_MAX_SOCKETS];
    /* Per connection index, the network thread's copy of its connection's queued_bytes (0 while the
     * index is free), for zrp_server_queued_bytes; written and read atomically. */
    uint32_t queued_bytes[ZRP_MAX_SOCKETS];
    /* Per connection index, the same while the connection's writes are blocked (its socket would not
     * take more: it does not read what it is sent), 0 while they are not; for zrp_server_blocked_bytes. */
    uint32_t blocked_bytes[ZRP_MAX_SOCKETS];
    /* Per connection index, when the oldest message of its connection's own queue (the one whose
     * bytes are written first) was queued there: ZRP_OLDEST_QUEUED_SET with its tick count in the low
     * 32 bits, 0 while the queue is empty or the index free; for zrp_server_queued_age_ms; written and
     * read atomically. */
    uint64_t oldest_queued[ZRP_MAX_SOCKETS];
    /* The network thread's accept_held, for zrp_server_connections_waiting; written and read
     * atomically. */
    uint32_t connection_waiting;
    uint32_t abort_requested; /* set by zrp_abort before it signals work_stop */
    /* Set by zrp_stop and zrp_abort before they signal work_stop. The thread reads it before it
     * serves each event, so a stop is seen however busy the sockets are. */
    uint32_t stop_requested;
    /* The callback gate: the thread calls the callback only while it is open; stop and abort close
     * it first. Once it is closed no call starts; one the thread had already begun finishes. */
    uint32_t delivery_closed;
    /* Nonzero while the thread is between counting itself in before it reads the gate and the
     * start of the call: closing the gate waits for it to drain, so that the check and the start
     * of a call are one step (zrp_callback_enter in zrpint.h). */
    uint32_t callbacks_entering;
    /* Per connection index, the peer's address of the connection last accepted there (valid
     * nonzero once one was), written by the thread before it reports the connection; under mutex. */
    ZRP_SOCKADDR_IN peer_address[ZRP_PLACE_COUNT] GUARDED_BY(mutex);
    uint8_t peer_address_valid[ZRP_PLACE_COUNT] GUARDED_BY(mutex);
    /* The application's answers for staged connections (zrp_server_name_staged), by stage place:
     * the ticket answered and the answer + 1 (0: none waiting); under mutex. answers_waiting is set
     * (atomically) while any is, for the thread to take them after its turn. */
    uint32_t stage_answer_ticket[ZRP_MAX_STAGED] GUARDED_BY(mutex);
    uint8_t stage_answer[ZRP_MAX_STAGED] GUARDED_BY(mutex);
    uint32_t answers_waiting;
    /* The room the application has for a connection while no slot is free, + 1 (0: never set, no
     * bound); written and read atomically. */
    uint32_t stage_room;
} ZRP_SHARED;

/* Who releases the library's state: the application (stop, abort), or the network thread itself
 * when a stop timed out while it was still running. */
#define ZRP_OWNER_APPLICATION 0
#define ZRP_OWNER_THREAD_ENDED 1
#define ZRP_OWNER_ORPHANED 2

typedef struct ZRP_USER_DATA {
    HANDLE thread_handle;
    uint32_t thread_id;
    ZRP_SHARED shared;
    uint32_t owner;        /* ZRP_OWNER_..., changed atomically */
    uint32_t port_network; /* options.address.sin_port is in network byte order already */
} ZRP_USER_DATA;

/* One message on its way between a socket and the library. */
typedef struct ZRP_MSG_CB {
    ZRP_Q_HDR q_hdr;
    uint32_t already_processed; /* bytes written (outbound) or read (inbound) so far */
    uint32_t footprint;         /* heap bytes charged to the connection's queue for it (outbound) */
    uint8_t* message;           /* the raw message, owned unless static_message */
    uint32_t static_message;    /* the message is the shared stored RM; never freed here */
    uint32_t queued_at;         /* outbound: the tick count when the connection's queue took it */
    ZRP_SHARED_MSG* shared_msg; /* message is that block's raw form, one of its references held here */
} ZRP_MSG_CB;

/* ZRP_SHARED.oldest_queued holds a tick count. */
#define ZRP_OLDEST_QUEUED_SET (1ull << 32)

typedef struct ZRP_SOCKET_CB {
    SOCKET socket;             /* INVALID_SOCKET when the slot has none */
    WSAEVENT event;            /* what the thread waits on for this slot */
    uint32_t events;           /* registered network events; CONNECT set while a client connects */
    ZRP_QUEUE outbound_q;      /* ZRP_MSG_CB waiting to be written, oldest first */
    uint32_t queued_bytes;     /* the heap bytes of every message on outbound_q (their footprints) */
    uint8_t header[4];         /* header of the message being read */
    uint16_t remaining_hdr;    /* header bytes still missing: 4..1, 0 while reading a body */
    ZRP_MSG_CB* temp_msg;      /* the message being read once its header is complete */
    uint8_t state;             /* ZRP_SOCKET_STATE_... */
    uint8_t closing;           /* closed toward the application; only writing out what is queued */
    uint8_t timed;             /* deadline holds: the end of the handshake or of the closing */
    uint32_t deadline;         /* tick count by which the handshake is done or the closing ends */
    uint8_t message_timed;     /* message_deadline holds: a message has begun and is not complete */
    uint32_t message_deadline; /* tick count by which the message being read is complete */
    FILE* log_file;            /* connection log, or NULL */
    char log_name[32];         /* its file name */
    uint32_t log_size;         /* bytes in that file */
    uint32_t generation;       /* the slot's connection count when this block was made */
    uint16_t ahead_start;      /* read_ahead[ahead_start, ahead_end) holds bytes not framed yet */
    uint16_t ahead_end;
    uint8_t read_resumes;   /* the last turn's budget ran out with bytes to read: the next goes on */
    uint8_t socket_drained; /* a receive since the last READ report found the socket empty */
    uint8_t write_blocked;  /* the last send would have blocked: writing waits for the WRITE report */
    uint8_t spoken;         /* staged: its first message after the IM is held */
    uint8_t reported;       /* staged: the application has been told of it (ZRP_LOCAL_EVENT_STAGED) */
    uint8_t told_to_wait;   /* staged: the application keeps it for a slot it frees */
    uint32_t reported_at;   /* staged: the tick count the application was told of it */
    uint32_t ticket;        /* staged: what the application names it by, with its place */
    uint32_t admitted;      /* staged: the order in which the application admitted it; 0 not admitted */
    uint8_t peer_known;     /* staged: peer holds its address */
    uint32_t staged_at;     /* staged: the tick count it came into the stage */
    ZRP_QUEUE held;         /* staged: what it said (ZRP_MSG_CB), for the application once in a slot */
    NSHM_SOCKADDR_IN peer;  /* staged: the peer's address as accept gave it */
    uint8_t read_ahead[ZRP_READ_AHEAD];
} ZRP_SOCKET_CB;

typedef struct ZRP_THREAD_DATA {
    ZRP_SHARED* shared;
    ZRP_SOCKET_CB* socket_cb[ZRP_PLACE_COUNT]; /* the slots, the closing places, the stage */
    uint32_t sockets_changed;
    uint32_t timer_armed;                       /* timer_due holds: some control block has a deadline */
    uint32_t timer_due;                         /* the earliest deadline (or earlier) */
    uint32_t generation[ZRP_MAX_SOCKETS];       /* connections made on each slot so far */
    char log_names[ZRP_MAX_SOCKETS][32];        /* name of each slot's last connection log */
    char closed_logs[ZRP_CLOG_KEEP_CLOSED][32]; /* the run's closed connection logs kept, oldest first */
    uint32_t closed_log_count;
    uint32_t terminating;   /* the thread is ending: failures are no longer reported */
    uint32_t accept_held;   /* a connection waits in the listen backlog until a slot frees */
    WSAEVENT stage_event;   /* the event every staged socket is registered with */
    uint32_t stage_random;  /* the state of the stage's choice among silent connections */
    uint32_t stage_tickets; /* the tickets given out so far */
    uint32_t admissions;    /* the staged connections the application has admitted so far */
    /* The connections (a bit per slot below ZRP_MAX_SOCKETS) whose messages the thread has queued in
     * this turn of the application's messages without writing them yet: each connection's leave
     * together, in as few sends as their bytes need, once the turn has taken what the application
     * handed over (zrp_user_event_write_deferred). A bit is dropped when its slot is vacated
     * (zrp_net_action_vacate), so that it always names the control block it was set for. */
    uint64_t deferred_writes;
    /* Of those, the ones already held over the end of a turn that stopped at its share of messages
     * (ZRP_USER_WRITES_PER_TURN): they are written at the end of the next turn whatever follows, so
     * that no connection's messages wait behind more than one more turn. */
    uint64_t deferred_kept;
    uint8_t write_gather[ZRP_WRITE_GATHER]; /* the messages of one gathered send */
    /* The connections found not reading when the stop came (ZRP_STOP_UNREAD_BYTES): a bit per slot. */
    uint64_t unread_at_stop;
} ZRP_THREAD_DATA;

/* The library's state while started; NULL otherwise. */
extern ZRP_USER_DATA* user_data;

/* Queue helpers (no locking of their own). */
static inline void zrp_queue_append(ZRP_QUEUE* q, ZRP_Q_HDR* node) {
    node->next = nullptr;
    if (q->last != nullptr) {
        q->last->next = node;
    } else {
        q->first = node;
    }
    q->last = node;
}

static inline void zrp_queue_push_front(ZRP_QUEUE* q, ZRP_Q_HDR* node) {
    node->next = q->first;
    q->first = node;
    if (q->last == nullptr) {
        q->last = node;
    }
}

static inline ZRP_Q_HDR* zrp_queue_pop(ZRP_QUEUE* q) {
    ZRP_Q_HDR* node = q->first;
    if (node != nullptr) {
        q->first = node->next;
        if (q->first == nullptr) {
            q->last = nullptr;
        }
        node->next = nullptr;
    }
    return node;
}

/* The same for the two queues of ZRP_SHARED, which its mutex guards: they are passed by reference,
 * which the thread-safety analysis checks against the lock (a pointer to a guarded member it does
 * not). */
static inline void zrp_queue_append(ZRP_QUEUE& q, ZRP_Q_HDR* node) { zrp_queue_append(&q, node); }
static inline ZRP_Q_HDR* zrp_queue_pop(ZRP_QUEUE& q) { return zrp_queue_pop(&q); }

#endif /* ZRPREC_H */
