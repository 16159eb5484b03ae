/*
 * zrplink.h - the public interface of the zrplink protocol library.
 *
 * zrplink carries the framed TCP protocol of a game server and its clients: a server side (one
 * listening socket, up to 49 accepted connections) or a client side (one connection), with the
 * handshake checks, on a network thread of its own. Messages reach the application through a
 * callback or a poll queue, in the representation it chose at start.
 *
 * Raw message: a 4-byte header (u8 type, u8 spare, u16 body length) and the body. In the raw
 * representation (and on the wire) the length and every 16-bit body field are big-endian; in the
 * host-order representation they are in the host's byte order. A whole message is 4 + length bytes.
 */
#ifndef ZRPLINK_H
#define ZRPLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZRPLINK_BUILDING)
#define ZRP_API __attribute__((visibility("default")))
#else
#define ZRP_API
#endif

/* Message types (header byte 0). */
#define ZRP_MSG_TYPE_IM 0   /* initial message, client to server */
#define ZRP_MSG_TYPE_RM 1   /* representation message, server to client */
#define ZRP_MSG_TYPE_DM 2   /* diplomacy (game) message: a run of 16-bit tokens */
#define ZRP_MSG_TYPE_FM 3   /* final message: the sender closes the connection */
#define ZRP_MSG_TYPE_EM 4   /* error message: a ZRP_PROT_ERR code, then the sender closes */
#define ZRP_MSG_TYPE_LM 255 /* local message between library and application, never on the wire */

#define ZRP_MSG_HDR_SIZE 4
#define ZRP_IM_VERSION 1
#define ZRP_IM_MAGIC 0x6C29
#define ZRP_IM_BODY_SIZE 4
#define ZRP_EM_BODY_SIZE 2
#define ZRP_LM_BODY_SIZE 8
#define ZRP_LM_SIZE 12
#define ZRP_REP_ITEM_SIZE 6

/* Local events (the event field of a local message). */
#define ZRP_LOCAL_EVENT_CONNECT 0       /* request: connect to the stored address */
#define ZRP_LOCAL_EVENT_CONNECTED 1     /* report: the connection attempt finished (err 0: connected) */
#define ZRP_LOCAL_EVENT_LISTEN 2        /* request: listen; report: opening the primary socket failed */
#define ZRP_LOCAL_EVENT_OUT_OF_MEMORY 3 /* report: out of memory (not raised by this library) */
#define ZRP_LOCAL_EVENT_ACCEPTED 4      /* report: a connection was accepted (or accepting failed, index 0) */
#define ZRP_LOCAL_EVENT_READ 5          /* report: reading failed, the connection is closed */
#define ZRP_LOCAL_EVENT_WRITE 6         /* report: writing failed, the connection is closed */
#define ZRP_LOCAL_EVENT_CLOSE 7         /* report: the connection is closed */

/* Protocol error codes carried by an EM. */
#define ZRP_PROT_ERR_NONE 0
#define ZRP_PROT_ERR_HANDSHAKE_TIMEOUT 1 /* the handshake was not done within 30 s of the connection */
#define ZRP_PROT_ERR_DM_BEFORE_IM 2
#define ZRP_PROT_ERR_IM_WRONG_ENDIAN 3
#define ZRP_PROT_ERR_IM_WRONG_MAGIC 4
#define ZRP_PROT_ERR_IM_WRONG_VERSION 5
#define ZRP_PROT_ERR_IM_REPEATED 6
#define ZRP_PROT_ERR_IM_TO_CLIENT 7
#define ZRP_PROT_ERR_BAD_LENGTH 9
#define ZRP_PROT_ERR_DM_BEFORE_RM 10
#define ZRP_PROT_ERR_RM_REPEATED 12
#define ZRP_PROT_ERR_RM_TO_SERVER 13
#define ZRP_PROT_ERR_MESSAGE_TIMEOUT 14 /* a message was not complete within 30 s of its first byte */
typedef uint16_t ZRP_PROT_ERR;

/* Representations (ZRP_OPTIONS.representation, and the formats of zrp_convert_message_format). */
#define ZRP_REPRESENTATION_STRING 0
#define ZRP_REPRESENTATION_HOST_ORDER 1
#define ZRP_REPRESENTATION_PKD 2
#define ZRP_REPRESENTATION_RAW 255

/* Notification (ZRP_OPTIONS.notification). */
#define ZRP_NOTIFICATION_POLL 0
#define ZRP_NOTIFICATION_CALLBACK 1

/* Address formats (argument of zrp_convert_address). */
#define ZRP_ADDRESS_FORMAT_DOTTED 0
#define ZRP_ADDRESS_FORMAT_HOSTNAME 1

/* Address family of an IPv4 address. */
#define ZRP_AF_INET 2

/* The network thread's exit codes. */
#define ZRP_THREAD_EXIT_STOPPED 1
#define ZRP_THREAD_EXIT_ABORTED 2
#define ZRP_THREAD_EXIT_INIT_FAILED 3
typedef uint32_t ZRP_THREAD_EXIT_CODE;

/* Message layouts. The structures describe the bytes; a message in a byte buffer may be unaligned,
 * so copy fields out with memcpy rather than through a cast pointer when in doubt. */
typedef struct ZRP_MSG_HDR {
    uint8_t type;
    uint8_t spare;
    uint16_t length; /* body bytes after the header */
} ZRP_MSG_HDR;

typedef struct ZRP_RAW_MESSAGE {
    ZRP_MSG_HDR hdr; /* the body follows */
} ZRP_RAW_MESSAGE;

typedef struct ZRP_INITIAL_MESSAGE {
    ZRP_MSG_HDR hdr;
    uint16_t version; /* ZRP_IM_VERSION */
    uint16_t magic;   /* ZRP_IM_MAGIC */
} ZRP_INITIAL_MESSAGE;

typedef struct ZRP_REP_ITEM {
    uint16_t token;
    char name[4]; /* three characters and a zero byte */
} ZRP_REP_ITEM;

typedef struct ZRP_ERROR_MESSAGE {
    ZRP_MSG_HDR hdr;
    uint16_t err; /* a ZRP_PROT_ERR code */
} ZRP_ERROR_MESSAGE;

typedef struct ZRP_LOCAL_MESSAGE {
    ZRP_MSG_HDR hdr; /* type ZRP_MSG_TYPE_LM, length 8 */
    uint32_t err;    /* host byte order in every representation */
    uint16_t event;  /* ZRP_LOCAL_EVENT_..., host byte order */
    uint16_t spare;
} ZRP_LOCAL_MESSAGE;

/* An IPv4 socket address laid out as the socket layer's sockaddr_in: family, port, address, zeros.
 * The port is held in host byte order until a listen or connect request is queued. */
typedef struct ZRP_SOCKADDR_IN {
    uint16_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr; /* network byte order */
    uint8_t sin_zero[8];
} ZRP_SOCKADDR_IN;

/* Called on the network thread for every message and report, one call at a time, never under the
 * library's mutex. message belongs to the library and is freed when the callback returns; length is
 * the number of bytes at message; conn_id is 0 for the client's connection and for reports about a
 * server's listening socket, 1 to 49 for accepted connections; context is callback_context. */
typedef void (*ZRP_MESSAGE_CALLBACK)(void* message, int length, int conn_id, uint32_t context);

typedef struct ZRP_OPTIONS {
    uint32_t client;                       /* nonzero: client mode; 0: server mode */
    uint8_t scheduling;                    /* must be 0 */
    uint8_t notification;                  /* ZRP_NOTIFICATION_POLL or ZRP_NOTIFICATION_CALLBACK */
    uint8_t representation;                /* ZRP_REPRESENTATION_... */
    ZRP_SOCKADDR_IN address;               /* set with zrp_convert_address after zrp_start */
    ZRP_MESSAGE_CALLBACK message_callback; /* present exactly in callback mode */
    uint32_t callback_context;
    uint8_t* rm_data;            /* the library's copy of the server's RM; zrp_start clears it */
    uint32_t connection_log;     /* nonzero: a binary log per connection */
    uint8_t trace;               /* nonzero: trace lines are written */
    const char* trace_file_name; /* created at start whether or not trace is set */
} ZRP_OPTIONS;

/* Life cycle. zrp_start returns 1 when the network thread runs (one second after it began), 0 when
 * the library could not be started. zrp_stop asks the thread to end and waits up to timeout ms:
 * 1 if it ended. zrp_abort ends it as soon as a callback that is running has returned. The thread
 * sees either before it serves its next event, and once either has returned the callback is never
 * called again (a call the thread had already begun finishes). Both release the library, which may
 * then be started again; a thread still running after a stop's time-out (0) keeps its state and
 * releases it itself when it ends. Called from inside the callback, both return at once (zrp_stop
 * with 0) and the thread ends when the callback returns. */
ZRP_API int zrp_start(const ZRP_OPTIONS* options);
ZRP_API int zrp_stop(uint32_t timeout);
ZRP_API void zrp_abort(void);

/* Addresses: 1 when the address was stored, 0 when the text is no address or the name unknown. */
ZRP_API int zrp_convert_address(const char* addr, uint8_t format, uint16_t port);
ZRP_API int zrp_server_use_default_address(uint16_t port);

/* Server. set_rm copies a raw RM (network byte order), once per start. listen queues the request;
 * a failure comes back as a ZRP_LOCAL_EVENT_LISTEN local message with a nonzero error. send copies
 * length bytes in the application's representation for connection conn_id: 1 queued, 0 no memory;
 * a final message (FM) ends that connection: the close is reported at once, the index is free, and
 * the FM leaves after what was queued before it.
 * receive (poll mode): 0 when nothing waits; with data absent the first message's length, which
 * stays queued; with data present the message is copied out, conn_id stored, and its length
 * returned. */
ZRP_API int zrp_server_set_rm(const void* rm);
ZRP_API int zrp_server_listen(void);
ZRP_API int zrp_server_send_message(const void* buffer, int length, int conn_id);
/* Sends one message to several connections: what zrp_server_send_message(buffer, length, id) does
 * for each of the count ids in conn_ids (1 to 65535 of them), one after the other, with one copy of
 * the bytes that every recipient's queue shares instead of a copy each (in the raw and host-order
 * representations; in the others each gets its own copy). 1 queued for every one, 0 a bad argument
 * or no memory (none queued). Each connection receives the same bytes, in the same place among its
 * other messages, with the same trace lines and connection log as by
 * zrp_server_send_message; its queue limit and zrp_server_queued_bytes count the message for it as
 * its own copy, until it has been written to it, and zrp_server_queued_age_ms counts from when its
 * own queue took it. An id whose connection has closed drops only its own share; an FM ends each
 * recipient's connection. */
ZRP_API int zrp_server_send_broadcast(const void* buffer, int length, const int* conn_ids, int count);
ZRP_API int zrp_server_receive_message(void* data, int* conn_id);
/* The peer's address of the connection last accepted on conn_id (1 to 49): 1 with *address filled
 * (family, port in host byte order, address in network byte order), 0 when no connection has been
 * accepted there since start, in client mode, or for a bad argument. Any thread may call it; called
 * from the callback while it handles a connection's ZRP_LOCAL_EVENT_ACCEPTED report, or from the poll
 * loop once that report has been received and before the connection's close, the address is that
 * connection's. A staged place (below) has its connection's address likewise from its
 * ZRP_LOCAL_EVENT_STAGED report on. */
ZRP_API int zrp_server_peer_address(int conn_id, ZRP_SOCKADDR_IN* address);
/* The bytes of memory the library holds for connection conn_id (1 to 49): what the application's
 * messages for it keep on the heap, those still waiting for the network thread and those in the
 * connection's own queue, counted as its queue limit (8 MiB) counts them. 0 for a bad argument, in
 * client mode or when the library is not started. Any thread may call it. A reading is a moment's: a
 * message the network thread is taking just then may be counted in neither place. Messages sent to an
 * index whose connection has closed count until the network thread has dropped them. */
ZRP_API uint64_t zrp_server_queued_bytes(int conn_id);
/* Of those, the bytes held back because the connection's socket would not take them: the connection's
 * own queue while its last write would have blocked and the peer has not made room since, 0 while its
 * writes go (what waits for the network thread, and what it has queued and not tried to write yet,
 * never counts). A peer that reads what it is sent at the network's speed is held nothing back. Any
 * thread may call it; 0 as zrp_server_queued_bytes gives 0. */
ZRP_API uint64_t zrp_server_blocked_bytes(int conn_id);
/* How long what the library holds for connection conn_id (1 to 49) has waited, in milliseconds:
 * the age of its oldest unwritten byte, counted from when the connection's own queue took the message
 * that byte belongs to (what still waits for the network thread is the application's backlog, not
 * the connection's). 0 while nothing waits to be written to it, for a bad argument, in client mode or
 * when the library is not started. A peer that reads what it is sent as fast as it comes reads as a
 * few milliseconds at most, whatever was sent at once; a peer that stopped reading reads as the time
 * since the oldest of what stays queued for it. Any thread may call it; a reading is a moment's. */
ZRP_API uint32_t zrp_server_queued_age_ms(int conn_id);
/* Whether a connection waits for a slot: 1 while every one of the 49 connection slots is taken and a
 * staged connection (below) that the application has admitted or told to wait is still in the
 * stage; 0 otherwise, in client mode or when the library is not started. A full house with nobody
 * waiting reads 0, and so does one beside staged connections that have said nothing or that the
 * application has not named yet. The reading is published before the application hears of a slot's
 * new connection, so that the first report of a staged connection taking a freed slot already sees
 * whether anyone still waits. Any thread may call it. */
ZRP_API int zrp_server_connections_waiting(void);

/* Naming whom a slot goes to (server).
 *
 * The stage: while at most one slot is free, the library takes a new connection into a stage of its
 * own (64 places beyond the slots) instead of a slot. There it answers the IM with the RM and reads
 * the first message after it. The application hears nothing of a staged connection until that
 * message: then a ZRP_LOCAL_EVENT_STAGED report on the connection's place (a conn_id from
 * ZRP_STAGED_PLACE_FIRST to ZRP_STAGED_PLACE_FIRST + 63, never a connection index), its
 * err the connection's ticket, and right after it, on the same place, that message itself; its
 * address is the place's for zrp_server_peer_address from that report on. The application answers
 * with zrp_server_name_staged, giving the place and the ticket:
 *   ZRP_STAGED_ADMIT   the connection takes the next free slot (now, or the next that frees; of
 *                      those admitted, the one admitted first). The application then hears of it as
 *                      of any connection just accepted: its ACCEPTED report on the slot's index, its
 *                      IM and that message, one after the other, its connection log holding them and
 *                      the RM.
 *   ZRP_STAGED_REFUSE  the connection is closed at once, with no message.
 *   ZRP_STAGED_WAIT    the connection stays staged, for a slot the application means to free for it.
 * An answer for a place whose ticket is not the ticket given (the connection has gone) does
 * nothing. Once a staged connection that was reported leaves the stage other than into a slot (its
 * peer closed it, it was refused, made room or ran out of time) the place gets a
 * ZRP_LOCAL_EVENT_CLOSE report. A staged connection that has said nothing never takes a slot.
 *
 * With the stage full, a connection waiting in the backlog takes the place of a silent one staged
 * 4 s or more before, or failing one, of one that has spoken and that the application has not
 * named within 1 s, chosen at random among its kind. A staged connection leaves the stage 30 s after it
 * came, slot or not, and is closed as a connection whose handshake or message is not done in time
 * is.
 *
 * The stage's room: while no slot is free, a new connection is staged only when the application has
 * said it would free one (zrp_server_set_stage_room with a room above 0: the connections it would
 * close for one that waits); with room 0 it is accepted and closed at once, with no RM, and the
 * application hears nothing of it. Until the application first sets it the room has no bound.
 * Result of zrp_server_name_staged: 1 taken, 0 a bad argument, in client mode or when the library is
 * not started. Any thread may call either. */
#define ZRP_LOCAL_EVENT_STAGED 8 /* report: a staged connection said its first message (err: its ticket) */
#define ZRP_STAGED_PLACE_FIRST 1000
#define ZRP_STAGED_REFUSE 0
#define ZRP_STAGED_ADMIT 1
#define ZRP_STAGED_WAIT 2
ZRP_API int zrp_server_name_staged(int place, uint32_t ticket, int answer);
ZRP_API void zrp_server_set_stage_room(int room);

/* Holding sends. While the calling thread holds (from zrp_hold_sends to the matching
 * zrp_release_sends) the messages and requests it sends are queued as ever, but they do not wake the
 * network thread; each release wakes it once, when anything was sent since the hold or the last
 * release. What one step of the application sends (its replies and broadcasts) is then taken together,
 * and each connection's messages leave in as few sends as their bytes need. Holds nest: a send after an
 * inner release waits for the next release. An application that runs a nested event loop inside a step
 * releases (and holds again) first, so that nothing waits for that loop to end. Other threads' sends
 * are not held. Every hold is released on the thread that took it; a stop takes what was held like
 * anything queued. */
ZRP_API void zrp_hold_sends(void);
ZRP_API void zrp_release_sends(void);

/* Client: the same with connection index 0. */
ZRP_API int zrp_client_connect(void);
ZRP_API int zrp_client_send_message(const void* buffer, int length);
ZRP_API int zrp_client_receive_message(void* data);
ZRP_API int zrp_client_receive_message_vb(void** data);

/* Converts one message between representations through the raw form. Result: the converted length
 * when written to output; -1 when input could not be decoded; the needed length, with nothing
 * written, when it exceeds output_len. input is never written. */
ZRP_API int zrp_convert_message_format(const void* input, uint8_t input_format, void* output, uint8_t output_format,
                                       uint16_t output_len);

#ifdef __cplusplus
}
#endif

#endif /* ZRPLINK_H */
