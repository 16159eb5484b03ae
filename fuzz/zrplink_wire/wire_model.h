// The plain model both wire fuzz targets check zrplink against: what a peer's byte stream must lead to
// on one connection (the deliveries and reports the application sees, and the bytes the library writes
// back), read straight from the framing and the handshake's rules.
#ifndef ARBITRIX_FUZZ_ZRPLINK_WIRE_MODEL_H
#define ARBITRIX_FUZZ_ZRPLINK_WIRE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrpcdx.h"
#include "zrpmsg.h"
#include "netshim.h"

namespace wire_model {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "wire fuzz check failed: %s\n", what);
    std::abort();
}

inline void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// One delivery the application received: the connection index it came with and its bytes as handed
// over.
struct Seen {
    int index;
    std::vector<std::uint8_t> bytes;
};

// One expected report or delivery, in the order the application should see them. local picks which
// fields count: event and err for a report, or message, header included, for a delivery.
struct Outcome {
    bool local;
    std::uint16_t event;                // local: the event
    std::uint32_t err;                  // local: its error code
    std::vector<std::uint8_t> message;  // delivered: the raw message
};

// sent collects, in order, every byte the library should write to the peer on this connection.
struct Expected {
    std::vector<Outcome> outcomes;
    std::vector<std::uint8_t> sent;
    std::size_t messages = 0;  // whole messages in the stream up to where it is no longer read
    bool peer_final = false;   // the stream ends the connection with an FM or EM
    bool peer_ends = false;    // the connection lasts until the peer's own close
};

inline Outcome local(std::uint16_t event, std::uint32_t err) { return Outcome{true, event, err, {}}; }

inline void append(std::vector<std::uint8_t>& to, const std::uint8_t* b, std::size_t n) {
    to.insert(to.end(), b, b + n);
}

// Walks the stream message by message and stops at the first message that ends the connection.
// sends_fail makes every write the library attempts fail with a reset, which ends the connection
// at that first write. rm is the reply a server writes after a good IM, and its size is read from
// its own header by zrp_msg_size.
inline Expected model(bool client, const std::uint8_t* stream, std::size_t size, bool sends_fail,
                      const std::uint8_t* rm) {
    Expected e;
    // The IM a client writes first; its eight bytes pass every check the server case below makes
    // on a received IM.
    static const std::uint8_t im[8] = {0, 0, 0, 4, 0, 1, 0x6C, 0x29};
    if (client) {
        e.outcomes.push_back(local(ZRP_LOCAL_EVENT_CONNECTED, 0));
        // A failing first write is reported as a WRITE event with a reset and ends the connection,
        // so the client never reads anything.
        if (sends_fail) {
            e.outcomes.push_back(local(ZRP_LOCAL_EVENT_WRITE, WSAECONNRESET));
            return e;
        }
        append(e.sent, im, sizeof im);
    } else {
        e.outcomes.push_back(local(ZRP_LOCAL_EVENT_ACCEPTED, 0));
    }
    // Becomes true once the handshake message arrives, an IM at a server or an RM at a client; DMs
    // are accepted only after that.
    bool active = false;
    std::size_t pos = 0;
    // A protocol error makes the library write a 6-byte EM, a header with length 2 followed by the
    // code big-endian, and then report a close. When writes fail, the failed write is reported
    // instead and no close follows.
    auto error = [&](std::uint16_t code) {
        if (sends_fail) {
            e.outcomes.push_back(local(ZRP_LOCAL_EVENT_WRITE, WSAECONNRESET));
        } else {
            const std::uint8_t em[6] = {
                4, 0, 0, 2, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
            append(e.sent, em, sizeof em);
            e.outcomes.push_back(local(ZRP_LOCAL_EVENT_CLOSE, 0));
        }
    };
    // A whole 4-byte header is needed; a tail of 1 to 3 bytes is left unread, like a cut message.
    while (pos + 4 <= size) {
        std::uint8_t type = stream[pos];
        // The length is the body's, big-endian in bytes 2 and 3, and byte 1 is not looked at. For
        // example, bytes 2 and 3 of 0x00 and 0x10 give 16, so the whole message takes 20 bytes.
        std::uint16_t length = static_cast<std::uint16_t>(stream[pos + 2] << 8 | stream[pos + 3]);
        if (pos + 4 + length > size) break;  // the peer closed in the middle of a message: lost
        const std::uint8_t* msg = stream + pos;
        std::vector<std::uint8_t> whole(msg, msg + 4 + length);
        pos += 4 + length;
        // Every whole message read is counted, including the one that ends the connection and any
        // of unknown type.
        ++e.messages;
        switch (type) {
            case ZRP_MSG_TYPE_IM: {
                // The checks run in this order, so the first failing one picks the code: a client
                // rejects any IM, then come length, magic (swapped bytes name the wrong byte
                // order), version, and finally a repeated IM.
                std::uint16_t code = ZRP_PROT_ERR_NONE;
                if (client) {
                    code = ZRP_PROT_ERR_IM_TO_CLIENT;
                } else if (length != 4) {
                    code = ZRP_PROT_ERR_BAD_LENGTH;
                } else if (msg[6] != 0x6C || msg[7] != 0x29) {
                    code =
                        msg[6] == 0x29 && msg[7] == 0x6C ? ZRP_PROT_ERR_IM_WRONG_ENDIAN : ZRP_PROT_ERR_IM_WRONG_MAGIC;
                } else if (msg[4] != 0 || msg[5] != 1) {
                    code = ZRP_PROT_ERR_IM_WRONG_VERSION;
                } else if (active) {
                    code = ZRP_PROT_ERR_IM_REPEATED;
                }
                if (code != ZRP_PROT_ERR_NONE) {
                    error(code);
                    return e;
                }
                active = true;
                // The IM counts as accepted before the reply is written, and a failing reply write
                // ends the connection without delivering the IM.
                if (sends_fail) {
                    e.outcomes.push_back(local(ZRP_LOCAL_EVENT_WRITE, WSAECONNRESET));
                    return e;
                }
                append(e.sent, rm, zrp_msg_size(rm));
                // The IM is delivered only after the reply has gone out.
                e.outcomes.push_back(Outcome{false, 0, 0, whole});
                break;
            }
            case ZRP_MSG_TYPE_RM:
                if (!client) {
                    error(ZRP_PROT_ERR_RM_TO_SERVER);
                    return e;
                }
                // An RM body must be a multiple of 6 bytes, so an empty RM passes this check.
                if (length % 6 != 0) {
                    error(ZRP_PROT_ERR_BAD_LENGTH);
                    return e;
                }
                if (active) {
                    error(ZRP_PROT_ERR_RM_REPEATED);
                    return e;
                }
                active = true;
                e.outcomes.push_back(Outcome{false, 0, 0, whole});
                break;
            case ZRP_MSG_TYPE_DM:
                if (!active) {
                    // The code names whichever handshake message this side is still missing.
                    error(client ? ZRP_PROT_ERR_DM_BEFORE_RM : ZRP_PROT_ERR_DM_BEFORE_IM);
                    return e;
                }
                // DM bodies must have an even length; zero is allowed.
                if (length % 2 != 0) {
                    error(ZRP_PROT_ERR_BAD_LENGTH);
                    return e;
                }
                e.outcomes.push_back(Outcome{false, 0, 0, whole});
                break;
            // An FM or EM from the peer ends the connection with a plain close, and nothing is
            // delivered or written for it.
            case ZRP_MSG_TYPE_FM:
            case ZRP_MSG_TYPE_EM:
                e.outcomes.push_back(local(ZRP_LOCAL_EVENT_CLOSE, 0));
                e.peer_final = true;
                return e;
            default:
                break;  // discarded; the connection stays open
        }
    }
    e.outcomes.push_back(local(ZRP_LOCAL_EVENT_CLOSE, 0));  // the peer's graceful close
    // Reached when the stream runs out or ends in a cut message; the close then counts as the
    // peer's own.
    e.peer_ends = true;
    return e;
}

// Compares one delivery, in the raw or host-order representation, with what was expected.
inline void check_seen(const Seen& seen, const Outcome& want, int index, std::uint8_t representation) {
    require(seen.index == index, "a delivery with the wrong connection index");
    const std::vector<std::uint8_t>& got = seen.bytes;
    if (want.local) {
        require(got.size() == ZRP_LM_SIZE, "a local message that is not 12 bytes");
        require(got[0] == ZRP_MSG_TYPE_LM, "a report that is not a local message");
        // Only the length field depends on the representation. The error code and the event are
        // read in the machine's own order, from bytes 4 to 7 and 8 to 9.
        std::uint16_t length =
            representation == ZRP_REPRESENTATION_RAW ? zrp_get_be16(got.data() + 2) : zrp_get_host16(got.data() + 2);
        require(length == ZRP_LM_BODY_SIZE, "a local message whose length is not 8");
        std::uint32_t err;
        std::uint16_t event;
        std::memcpy(&err, got.data() + 4, sizeof err);
        std::memcpy(&event, got.data() + 8, sizeof event);
        require(event == want.event, "a report of the wrong event");
        require(err == want.err, "a report with the wrong error code");
        return;
    }
    require(got.size() == want.message.size(), "a message delivered with a length other than its own");
    if (representation == ZRP_REPRESENTATION_RAW) {
        require(got == want.message, "a raw message delivered with other bytes than it came with");
        return;
    }
    require(got[0] == want.message[0], "a message delivered with another type");
    require(zrp_get_host16(got.data() + 2) == want.message.size() - ZRP_MSG_HDR_SIZE,
            "a host-order message whose header does not give its length");
    // Decoding a copy in place turns the host-order form back into raw, which must then equal the
    // bytes that came in.
    std::vector<std::uint8_t> back = got;
    require(zrp_codex_host_order_decode(nullptr, back.data()) != nullptr, "a delivered message that will not decode");
    require(back == want.message, "a host-order message that does not convert back to what came in");
}

}  // namespace wire_model

#endif
