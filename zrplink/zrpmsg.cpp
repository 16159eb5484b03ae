// Message builders: the initial, representation, final and error messages, in network byte order.
#include "zrpmsg.h"

#include <stdlib.h>

#include "zrptrace.h"

// Allocates the header and body in one block, writes the type, a zero spare byte and the
// big-endian body length, and leaves the body unset for the caller to fill. The sum is taken in
// size_t, so the largest length (4 + 65535) does not wrap. On malloc failure it returns NULL, and
// every builder passes that NULL on.
static uint8_t* zrp_msg_alloc(uint8_t type, uint16_t length) {
    uint8_t* msg = static_cast<uint8_t*>(malloc(ZRP_MSG_HDR_SIZE + static_cast<size_t>(length)));
    if (msg != nullptr) {
        msg[0] = type;
        msg[1] = 0;
        zrp_put_be16(msg + 2, length);
    }
    return msg;
}

uint8_t* zrp_msg_build_im(void) {
    ZRP_TRACE_FUNCTION("zrp_msg_build_im");
    uint8_t* msg = zrp_msg_alloc(ZRP_MSG_TYPE_IM, ZRP_IM_BODY_SIZE);
    if (msg != nullptr) {
        ZRP_TRACE("Allocated an initial message");
        // The version and magic follow the header big-endian, at offsets 4 and 6.
        zrp_put_be16(msg + 4, ZRP_IM_VERSION);
        zrp_put_be16(msg + 6, ZRP_IM_MAGIC);
    }
    ZRP_TRACE("RET - Initial Message: %p", static_cast<void*>(msg));
    return msg;
}

uint8_t* zrp_msg_build_rm(uint16_t tokens) {
    ZRP_TRACE_FUNCTION("zrp_msg_build_rm");
    ZRP_TRACE("IN     tokens = %u", static_cast<unsigned>(tokens));
    uint8_t* msg = nullptr;
    // 6 bytes per item; more than 10922 items cannot be framed in a 16-bit length.
    if (static_cast<uint32_t>(tokens) * ZRP_REP_ITEM_SIZE <= 0xFFFFu) {
        // The check above keeps this cast exact: 10922 items give 65532 and are built, 10923 would
        // need 65538 and get NULL without any allocation.
        msg = zrp_msg_alloc(ZRP_MSG_TYPE_RM, static_cast<uint16_t>(tokens * ZRP_REP_ITEM_SIZE));
        if (msg != nullptr) {
            ZRP_TRACE("Allocated a representation message");
            // The body is zeroed because zrp_msg_alloc leaves it unset; with 0 items this clears
            // nothing and the message is the header alone.
            memset(msg + ZRP_MSG_HDR_SIZE, 0, static_cast<size_t>(tokens) * ZRP_REP_ITEM_SIZE);
        }
    }
    ZRP_TRACE("RET - Representation Message: %p", static_cast<void*>(msg));
    return msg;
}

uint8_t* zrp_msg_build_fm(void) {
    ZRP_TRACE_FUNCTION("zrp_msg_build_fm");
    // A final message is the header alone, with body length 0.
    uint8_t* msg = zrp_msg_alloc(ZRP_MSG_TYPE_FM, 0);
    if (msg != nullptr) {
        ZRP_TRACE("Allocated a final message");
    }
    ZRP_TRACE("RET - Final Message: %p", static_cast<void*>(msg));
    return msg;
}

uint8_t* zrp_msg_build_em(uint16_t err) {
    ZRP_TRACE_FUNCTION("zrp_msg_build_em");
    ZRP_TRACE("IN     err = %u", static_cast<unsigned>(err));
    uint8_t* msg = zrp_msg_alloc(ZRP_MSG_TYPE_EM, ZRP_EM_BODY_SIZE);
    if (msg != nullptr) {
        ZRP_TRACE("Allocated an error message");
        // The error code goes big-endian at offset 4, just after the header.
        zrp_put_be16(msg + 4, err);
    }
    ZRP_TRACE("RET - Error Message: %p", static_cast<void*>(msg));
    return msg;
}
