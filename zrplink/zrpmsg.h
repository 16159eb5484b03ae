/*
 * zrpmsg.h - raw message access and the message builders.
 *
 * A raw message is a byte buffer: type, spare, a big-endian u16 body length, then the body. The
 * accessors below read and write 16-bit fields at any alignment.
 */
#ifndef ZRPMSG_H
#define ZRPMSG_H

#include <stdint.h>
#include <string.h>

#include "zrplink.h"

static inline uint16_t zrp_get_be16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

static inline void zrp_put_be16(void* p, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

static inline uint16_t zrp_get_host16(const void* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static inline void zrp_put_host16(void* p, uint16_t v) { memcpy(p, &v, sizeof v); }

/* Exchanges a u16 between network and host byte order in place. */
static inline void zrp_swap16_at(void* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint8_t* b = static_cast<uint8_t*>(p);
    uint8_t t = b[0];
    b[0] = b[1];
    b[1] = t;
#else
    (void)p;
#endif
}

/* The body length of a raw message (network byte order), and its whole size. */
static inline uint16_t zrp_msg_length(const void* msg) { return zrp_get_be16(static_cast<const uint8_t*>(msg) + 2); }

static inline uint32_t zrp_msg_size(const void* msg) {
    return ZRP_MSG_HDR_SIZE + static_cast<uint32_t>(zrp_msg_length(msg));
}

static inline uint8_t zrp_msg_type(const void* msg) { return *static_cast<const uint8_t*>(msg); }

/* Builders: a new message of exactly its size (malloc), or NULL when memory runs out. */
uint8_t* zrp_msg_build_im(void);
uint8_t* zrp_msg_build_rm(uint16_t tokens);
uint8_t* zrp_msg_build_fm(void);
uint8_t* zrp_msg_build_em(uint16_t err);

/* Writes a 12-byte raw local message (length big-endian, err and event in host order) into out. */
static inline void zrp_msg_fill_lm(uint8_t* out, uint16_t event, uint32_t err) {
    out[0] = ZRP_MSG_TYPE_LM;
    out[1] = 0;
    zrp_put_be16(out + 2, ZRP_LM_BODY_SIZE);
    memcpy(out + 4, &err, sizeof err);
    memcpy(out + 8, &event, sizeof event);
    out[10] = 0;
    out[11] = 0;
}

#endif /* ZRPMSG_H */
