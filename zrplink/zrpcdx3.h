/*
 * zrpcdx3.h - the packed codec: a one-byte packed type followed by a compact body.
 *
 * Packed messages (offsets from the first byte):
 *   0  IM   1 byte: the type only.
 *   2  DM   the NME structure (decode only): offset 1 the NME token 48 0C, offset 3 the name in a
 *           65-byte field, NUL-terminated, offset 68 the version, NUL-terminated.
 *   3  FM   1 byte.
 *   4  EM   3 bytes: offset 1 the error code, big-endian, as in the raw EM.
 *   5  LM   9 bytes: offset 1 u32 err, offset 5 u16 event, both host order; offsets 7 and 8 spare.
 * The IM, FM, EM and local messages encode; of the game messages only the NME structure decodes,
 * and only the two local requests (CONNECT, LISTEN) decode. Everything else has no form: encode
 * stores none, decode gives none.
 */
#ifndef ZRPCDX3_H
#define ZRPCDX3_H

#include <stddef.h>
#include <stdint.h>

#include "zrpcdx.h"

#define ZRP_PKD_TYPE_IM 0
#define ZRP_PKD_TYPE_RM 1
#define ZRP_PKD_TYPE_DM 2
#define ZRP_PKD_TYPE_FM 3
#define ZRP_PKD_TYPE_EM 4
#define ZRP_PKD_TYPE_LM 5

#define ZRP_PKD_IM_SIZE 1
#define ZRP_PKD_FM_SIZE 1
#define ZRP_PKD_EM_SIZE 3
#define ZRP_PKD_LM_SIZE 9

#define ZRP_PKD_NME_TOKEN 0x480C
#define ZRP_PKD_NAME_SIZE 65  /* the name field, terminator included */
#define ZRP_PKD_NAME_OFFSET 3 /* from the packed type byte */
#define ZRP_PKD_VERSION_OFFSET 68
/* The buffer a decoded message is built in, header included. */
#define ZRP_PKD_RAW_SIZE 65535

/* The NME structure, from offset 1 of a packed DM. version is NUL-terminated and runs on past the
 * structure's end. */
typedef struct ZRP_PKD_NME {
    uint16_t type;
    char name[ZRP_PKD_NAME_SIZE];
    char version[1];
} ZRP_PKD_NME;

/* Packs a local message (12 raw bytes) into a new 9-byte message; 9, or 0 with none stored. */
int zrp_codex_pkd_encode_lm(const void* lm, void** coded);

/* Decodes at most length bytes of a packed message; the same result as zrp_codex_pkd_decode, but
 * never reads past coded + length. */
void* zrp_codex_pkd_decode_bytes(const void* coded, size_t length);

#endif /* ZRPCDX3_H */
