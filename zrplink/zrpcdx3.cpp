// Packed codec: see zrpcdx3.h for the packed layouts.
#include "zrpcdx3.h"

#include <stdlib.h>
#include <string.h>

#include "zrpmsg.h"
#include "zrptrace.h"

// Every packed or decoded buffer comes from malloc, so the caller owns it and releases it with
// free. Each caller treats a null return as failure.
static uint8_t* zrp_codex_pkd_alloc(size_t size) { return static_cast<uint8_t*>(malloc(size)); }

// Packs a raw LM into a new buffer. The buffer holds the type byte, then the body's 4-byte err and
// 2-byte event copied without byte swapping, then two zero bytes. *coded is set before the null
// check, so on allocation failure the caller sees null together with a 0 length.
int zrp_codex_pkd_encode_lm(const void* lm, void** coded) {
    ZRP_TRACE_FUNCTION("zrp_codex_pkd_encode_lm");
    ZRP_TRACE("IN     lm    = %p", lm);
    ZRP_TRACE("OUT    coded = %p", static_cast<void*>(coded));
    const uint8_t* raw = static_cast<const uint8_t*>(lm);
    uint8_t* packed = zrp_codex_pkd_alloc(ZRP_PKD_LM_SIZE);
    *coded = packed;
    if (packed == NULL) {
        ZRP_TRACE("RET - Message Length: %d", 0);
        return 0;
    }
    packed[0] = ZRP_PKD_TYPE_LM;
    memcpy(packed + 1, raw + ZRP_MSG_HDR_SIZE, 4);      // err, host order
    memcpy(packed + 5, raw + ZRP_MSG_HDR_SIZE + 4, 2);  // event, host order
    packed[7] = 0;
    packed[8] = 0;
    ZRP_TRACE("RET - Message Length: %d", ZRP_PKD_LM_SIZE);
    return ZRP_PKD_LM_SIZE;
}

// Unlike the host-order codec, this never converts in place. It puts a newly allocated packed
// buffer, owned by the caller, in *coded and returns its size. RM, DM, unrecognised types and
// allocation failure all give 0 with *coded null.
int zrp_codex_pkd_encode(void* codex, void* raw, void** coded) {
    ZRP_TRACE_FUNCTION("zrp_codex_pkd_encode");
    (void)codex;
    ZRP_TRACE("IN     raw   = %p", raw);
    ZRP_TRACE("OUT    coded = %p", static_cast<void*>(coded));
    const uint8_t* msg = static_cast<const uint8_t*>(raw);
    uint8_t* packed = NULL;
    int result = 0;
    *coded = NULL;

    switch (zrp_msg_type(msg)) {
        case ZRP_MSG_TYPE_IM:
            ZRP_TRACE("ZRP_MSG_TYPE_IM");
            packed = zrp_codex_pkd_alloc(ZRP_PKD_IM_SIZE);
            if (packed != NULL) {
                packed[0] = ZRP_PKD_TYPE_IM;
                result = ZRP_PKD_IM_SIZE;
            }
            break;
        case ZRP_MSG_TYPE_RM:
            // Not delivered in this representation.
            ZRP_TRACE("ZRP_MSG_TYPE_RM");
            break;
        case ZRP_MSG_TYPE_DM:
            // Game messages have no packed form.
            ZRP_TRACE("ZRP_MSG_TYPE_DM");
            break;
        case ZRP_MSG_TYPE_FM:
            ZRP_TRACE("ZRP_MSG_TYPE_FM");
            packed = zrp_codex_pkd_alloc(ZRP_PKD_FM_SIZE);
            if (packed != NULL) {
                packed[0] = ZRP_PKD_TYPE_FM;
                result = ZRP_PKD_FM_SIZE;
            }
            break;
        case ZRP_MSG_TYPE_EM: {
            ZRP_TRACE("ZRP_MSG_TYPE_EM");
            packed = zrp_codex_pkd_alloc(ZRP_PKD_EM_SIZE);
            if (packed != NULL) {
                // The code as it came, big-endian; a peer's EM that is too short reads as code 0.
                const uint16_t length = zrp_msg_length(msg);
                packed[0] = ZRP_PKD_TYPE_EM;
                // Each code byte is taken only if the announced length covers it. For example,
                // with length 1 and body byte 0x09 the packed code is 09 00.
                packed[1] = length >= 1 ? msg[ZRP_MSG_HDR_SIZE] : 0;
                packed[2] = length >= 2 ? msg[ZRP_MSG_HDR_SIZE + 1] : 0;
                result = ZRP_PKD_EM_SIZE;
            }
            break;
        }
        case ZRP_MSG_TYPE_LM: {
            ZRP_TRACE("ZRP_MSG_TYPE_LM");
            void* lm = NULL;
            // On allocation failure the helper gives 0 and a null lm, so result and packed stay
            // consistent.
            result = zrp_codex_pkd_encode_lm(msg, &lm);
            packed = static_cast<uint8_t*>(lm);
            break;
        }
        default:
            ZRP_TRACE("Unrecognised message type %d", static_cast<int>(zrp_msg_type(msg)));
            break;
    }
    *coded = packed;
    ZRP_TRACE("RET - Encoded Length: %d", result);
    return result;
}

// Length of the NUL-terminated text at p, searched within limit bytes; -1 when it has no
// terminator there.
static long zrp_codex_pkd_text_length(const uint8_t* p, size_t limit) {
    // Byte by byte: the caller may not know how far the buffer reaches beyond the terminator.
    for (size_t i = 0; i < limit; i++) {
        // Example: for the bytes 'A', 'B', 0 and limit 3 the result is 2. With limit 2 the
        // terminator lies outside and the result is -1, as it is for any limit 0.
        if (p[i] == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// The NME structure (dm from packed offset 1, length bytes of it readable) as the raw DM
// NME ( name ) ( version ), or none.
static void* zrp_codex_pkd_decode_dm(const uint8_t* dm, size_t length) {
    ZRP_TRACE_FUNCTION("zrp_codex_pkd_decode_dm");
    ZRP_TRACE("IN     dm = %p", static_cast<const void*>(dm));
    // Both bytes of the top-level token must be readable before it is compared.
    if (length < 2) {
        ZRP_TRACE("Message too short for a packed DM");
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }
    // The token is read big-endian, the order in which the raw DM below writes its tokens.
    const uint16_t type = zrp_get_be16(dm);
    if (type != ZRP_PKD_NME_TOKEN) {
        ZRP_TRACE("Invalid top-level message type %u", static_cast<unsigned>(zrp_get_host16(dm)));
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }
    ZRP_TRACE("Decoding NME structure");

    // The name must end within its field; the version within what the message buffer can hold:
    // the DM carries 5 + name + version tokens in at most 65531 body bytes.
    const size_t name_at = ZRP_PKD_NAME_OFFSET - 1;
    // These offsets are one less than the packed ones because dm already starts past the packed
    // type byte.
    const size_t version_at = ZRP_PKD_VERSION_OFFSET - 1;
    const size_t max_tokens = (ZRP_PKD_RAW_SIZE - ZRP_MSG_HDR_SIZE) / 2;
    // The name search never passes the name field or the readable length. When the length ends
    // before the field, room is 0 and the name is rejected.
    size_t name_room = length > name_at ? length - name_at : 0;
    if (name_room > ZRP_PKD_NAME_SIZE) {
        name_room = ZRP_PKD_NAME_SIZE;
    }
    const long name_len = zrp_codex_pkd_text_length(dm + name_at, name_room);
    if (name_len < 0) {
        ZRP_TRACE("Name not terminated within its field");
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }
    // The + 1 lets the terminator sit one byte past the longest version that fits. So version_len
    // is at most max_tokens - 5 - name_len, and the token count below never exceeds max_tokens.
    size_t version_room = max_tokens - 5 - static_cast<size_t>(name_len) + 1;
    // A length that ends at or before the version offset leaves no room, so the version is
    // rejected.
    if (length <= version_at) {
        version_room = 0;
    } else if (version_room > length - version_at) {
        version_room = length - version_at;
    }
    const long version_len = zrp_codex_pkd_text_length(dm + version_at, version_room);
    if (version_len < 0) {
        ZRP_TRACE("Version not terminated within the message");
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }

    // The five fixed tokens are NME plus an opening and a closing token around each text. For
    // example, name "AB" and version "1" give 5 + 2 + 1 = 8 tokens, a 16-byte body and a 20-byte
    // message.
    const size_t tokens = 5 + static_cast<size_t>(name_len) + static_cast<size_t>(version_len);
    const uint16_t body = static_cast<uint16_t>(2 * tokens);
    uint8_t* msg = zrp_codex_pkd_alloc(ZRP_MSG_HDR_SIZE + body);
    if (msg == NULL) {
        ZRP_TRACE("Failed to allocate memory for the RAW message");
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }
    // The raw header is the type byte, a zero byte, then the body length in big-endian order.
    msg[0] = ZRP_MSG_TYPE_DM;
    msg[1] = 0;
    zrp_put_be16(msg + 2, body);
    uint8_t* out = msg + ZRP_MSG_HDR_SIZE;
    // Each put writes one big-endian token and advances out. The number of puts equals tokens, so
    // out ends exactly at the end of the buffer.
    auto put = [&out](uint16_t token) {
        zrp_put_be16(out, token);
        out += 2;
    };
    put(ZRP_PKD_NME_TOKEN);
    put(0x4000);
    for (long i = 0; i < name_len; i++) {
        // Each text byte becomes one token, with 0x4B in the high byte and the byte itself in the
        // low one.
        put(static_cast<uint16_t>(0x4B00 | dm[name_at + i]));
    }
    put(0x4001);
    put(0x4000);
    for (long i = 0; i < version_len; i++) {
        put(static_cast<uint16_t>(0x4B00 | dm[version_at + i]));
    }
    put(0x4001);
    ZRP_TRACE("DM length including header = %u", static_cast<unsigned>(ZRP_MSG_HDR_SIZE + body));
    ZRP_TRACE("DM length excluding header = %u", static_cast<unsigned>(body));
    ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(msg));
    return msg;
}

// A packed local message (coded from packed offset 1, length bytes readable) as a raw LM, or none.
// Only the two requests an application sends decode: CONNECT and LISTEN.
static void* zrp_codex_pkd_decode_lm(const uint8_t* coded, size_t length) {
    ZRP_TRACE_FUNCTION("zrp_codex_pkd_decode_lm");
    ZRP_TRACE("IN     coded   = %p", static_cast<const void*>(coded));
    uint32_t err;
    uint16_t event;
    // Six bytes are needed: the 4-byte err and the 2-byte event.
    if (length < 6) {
        ZRP_TRACE("Message too short for a packed LM");
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }
    // memcpy reads the fields in host order, as zrp_codex_pkd_encode_lm stored them, and needs no
    // alignment.
    memcpy(&err, coded, sizeof err);
    memcpy(&event, coded + 4, sizeof event);
    if (event != ZRP_LOCAL_EVENT_CONNECT && event != ZRP_LOCAL_EVENT_LISTEN) {
        ZRP_TRACE("Not a local request: event %u", static_cast<unsigned>(event));
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }
    uint8_t* lm = zrp_codex_pkd_alloc(ZRP_LM_SIZE);
    if (lm == NULL) {
        ZRP_TRACE("Failed to allocate memory for the RAW message");
    } else {
        zrp_msg_fill_lm(lm, event, err);
    }
    ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(lm));
    return lm;
}

void* zrp_codex_pkd_decode_bytes(const void* coded, size_t length) {
    ZRP_TRACE_FUNCTION("zrp_codex_pkd_decode");
    ZRP_TRACE("IN     coded = %p", coded);
    void* raw = NULL;
    // An empty buffer is refused before packed[0] is read.
    if (length == 0) {
        ZRP_TRACE("Empty message");
        ZRP_TRACE("RET - Decoded Message: %p", raw);
        return NULL;
    }
    const uint8_t* packed = static_cast<const uint8_t*>(coded);
    switch (packed[0]) {
        // Packed IM, RM, FM and EM decode to none, as unknown types do; only DM and LM yield a raw
        // message.
        case ZRP_PKD_TYPE_IM:
            ZRP_TRACE("ZRP_MSG_TYPE_IM");
            break;
        case ZRP_PKD_TYPE_RM:
            ZRP_TRACE("ZRP_MSG_TYPE_RM");
            break;
        case ZRP_PKD_TYPE_DM:
            ZRP_TRACE("ZRP_MSG_TYPE_DM");
            // The helpers get the buffer starting past the type byte, with one byte less of
            // readable length.
            raw = zrp_codex_pkd_decode_dm(packed + 1, length - 1);
            break;
        case ZRP_PKD_TYPE_FM:
            ZRP_TRACE("ZRP_MSG_TYPE_FM");
            break;
        case ZRP_PKD_TYPE_EM:
            ZRP_TRACE("ZRP_MSG_TYPE_EM");
            break;
        case ZRP_PKD_TYPE_LM:
            ZRP_TRACE("ZRP_MSG_TYPE_LM");
            raw = zrp_codex_pkd_decode_lm(packed + 1, length - 1);
            break;
        default:
            ZRP_TRACE("Invalid message type %d", static_cast<int>(packed[0]));
            break;
    }
    ZRP_TRACE("RET - Decoded Message: %p", raw);
    return raw;
}

// No length is known here, so SIZE_MAX is passed. The DM reads therefore stop only at a
// terminator, the end of the name field or the token limit, and the LM reads its fixed six bytes.
void* zrp_codex_pkd_decode(void* codex, void* coded) {
    (void)codex;
    return zrp_codex_pkd_decode_bytes(coded, SIZE_MAX);
}
