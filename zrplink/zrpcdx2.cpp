// The codec table, and the host-order codec: the raw form with the header's length and every
// 16-bit body field in the host's byte order. Both directions convert in place.
#include "zrpcdx.h"

#include "zrpmsg.h"
#include "zrptrace.h"

ZRP_CODEX zrp_codex[ZRP_CODEX_ROWS] = {
    {zrp_codex_string_initialise, zrp_codex_string_encode, zrp_codex_string_decode, zrp_codex_string_terminate,
     nullptr},
    {nullptr, zrp_codex_host_order_encode, zrp_codex_host_order_decode, nullptr, nullptr},
    {nullptr, zrp_codex_pkd_encode, zrp_codex_pkd_decode, nullptr, nullptr},
};

// Swaps the body fields of one message whose body length is length. Only whole fields inside the
// body are touched, so a short body never makes the codec reach past the message. encoding selects
// which value the per-token trace shows: after the swap (host order) or before it.
static int zrp_codex_host_order_swap_body(uint8_t* msg, uint16_t length, int encoding) {
    uint8_t* body = msg + ZRP_MSG_HDR_SIZE;
    switch (zrp_msg_type(msg)) {
        case ZRP_MSG_TYPE_IM:
            ZRP_TRACE("ZRP_MSG_TYPE_IM");
            if (length >= 2) {
                zrp_swap16_at(body);
            }
            if (length >= 4) {
                zrp_swap16_at(body + 2);
            }
            return 1;
        case ZRP_MSG_TYPE_RM:
            ZRP_TRACE("ZRP_MSG_TYPE_RM");
            for (uint32_t offset = 0; offset + 2 <= length; offset += ZRP_REP_ITEM_SIZE) {
                ZRP_TRACE("Converting representation item at offset %d", static_cast<int>(offset));
                zrp_swap16_at(body + offset);
            }
            return 1;
        case ZRP_MSG_TYPE_DM:
            ZRP_TRACE("ZRP_MSG_TYPE_DM");
            if (zrp_trace_enabled()) {
                for (uint32_t offset = 0; offset + 2 <= length; offset += 2) {
                    ZRP_TRACE("Converting token at offset %d", static_cast<int>(offset));
                    if (!encoding) {
                        ZRP_TRACE("Host byte-order token = %d", static_cast<int>(zrp_get_host16(body + offset)));
                    }
                    zrp_swap16_at(body + offset);
                    if (encoding) {
                        ZRP_TRACE("Host byte-order token = %d", static_cast<int>(zrp_get_host16(body + offset)));
                    }
                }
            } else {
                for (uint32_t offset = 0; offset + 2 <= length; offset += 2) {
                    zrp_swap16_at(body + offset);
                }
            }
            return 1;
        case ZRP_MSG_TYPE_EM:
            ZRP_TRACE("ZRP_MSG_TYPE_EM");
            if (length >= 2) {
                zrp_swap16_at(body);
            }
            return 1;
        case ZRP_MSG_TYPE_FM:
        case ZRP_MSG_TYPE_LM:
            ZRP_TRACE("ZRP_MSG_TYPE_FM/_LM");
            return 1;
        default:
            ZRP_TRACE("Unrecognised message type %d", static_cast<int>(zrp_msg_type(msg)));
            return 0;
    }
}

int zrp_codex_host_order_encode(void* codex, void* raw, void** coded) {
    ZRP_TRACE_FUNCTION("zrp_codex_host_order_encode");
    ZRP_TRACE("IN     codex = %p", codex);
    ZRP_TRACE("IN     raw   = %p", raw);
    ZRP_TRACE("OUT    coded = %p", static_cast<void*>(coded));
    uint8_t* msg = static_cast<uint8_t*>(raw);
    uint16_t length = zrp_msg_length(msg);
    ZRP_TRACE("Host byte-order message length = %d", static_cast<int>(length));
    // The type is known before anything is swapped, so a message without a form is left untouched.
    if (!zrp_codex_host_order_swap_body(msg, length, 1)) {
        *coded = nullptr;
        ZRP_TRACE("RET - Length: %u", 0u);
        return 0;
    }
    zrp_put_host16(msg + 2, length);
    *coded = raw;
    int result = ZRP_MSG_HDR_SIZE + static_cast<int>(length);
    ZRP_TRACE("RET - Length: %u", static_cast<unsigned>(result));
    return result;
}

void* zrp_codex_host_order_decode(void* codex, void* coded) {
    ZRP_TRACE_FUNCTION("zrp_codex_host_order_decode");
    ZRP_TRACE("IN     codex = %p", codex);
    ZRP_TRACE("IN     coded = %p", coded);
    uint8_t* msg = static_cast<uint8_t*>(coded);
    uint16_t length = zrp_get_host16(msg + 2);
    ZRP_TRACE("Host byte-order message length = %d", static_cast<int>(length));
    void* result = nullptr;
    if (zrp_codex_host_order_swap_body(msg, length, 0)) {
        zrp_put_be16(msg + 2, length);
        result = coded;
    }
    ZRP_TRACE("RET - Encoded: %p", result);
    return result;
}
