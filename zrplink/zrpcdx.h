/*
 * zrpcdx.h - the codec ("codex") table.
 *
 * Every message the library delivers is encoded from raw into the application's representation,
 * and every message the application hands in is decoded from its representation into raw. The raw
 * form (network byte order) is the pivot; the raw representation needs no codec. Rows are indexed
 * by representation code: 0 string (zrpcdx1), 1 host order (zrpcdx2), 2 packed (zrpcdx3).
 *
 * Contract of every row:
 *  - encode(codex, raw, coded): raw is a complete raw message owned by the caller. Stores in *coded
 *    the message in the codec's representation and returns its length in bytes. *coded is one of:
 *    raw itself (converted in place), a new buffer from malloc, or NULL (the message has no form in
 *    this representation; the result is then 0). The caller owns what is stored; when it is not raw,
 *    the caller frees raw.
 *  - decode(codex, coded): coded is a message in the representation, owned by the caller. Returns the
 *    raw message in network byte order: coded itself (converted in place) or a new buffer from
 *    malloc; or NULL when the input cannot be converted. When the result is not coded, the caller
 *    frees coded. A codec that does not convert in place never writes into coded.
 *  - initialise(): builds the codec's data, NULL on failure. Absent (NULL) when the codec keeps none.
 *  - terminate(codex): releases that data. Absent when the codec keeps none.
 * Every buffer crossing this interface is allocated with malloc and released with free.
 * All operations run with the codec's data as their first argument (the row's data field), on the
 * network thread, except through zrp_convert_message_format, which runs them on the caller's thread.
 */
#ifndef ZRPCDX_H
#define ZRPCDX_H

#include <stdint.h>

#include "zrplink.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*ZRP_CODEX_INITIALISE)(void);
typedef int (*ZRP_CODEX_ENCODE)(void* codex, void* raw, void** coded);
typedef void* (*ZRP_CODEX_DECODE)(void* codex, void* coded);
typedef void (*ZRP_CODEX_TERMINATE)(void* codex);

typedef struct ZRP_CODEX {
    ZRP_CODEX_INITIALISE initialise;
    ZRP_CODEX_ENCODE encode;
    ZRP_CODEX_DECODE decode;
    ZRP_CODEX_TERMINATE terminate;
    void* data; /* the codec's data; NULL until initialised */
} ZRP_CODEX;

#define ZRP_CODEX_ROWS 3

/* The library's one codec table (zrpcdx2.cpp), indexed by representation 0, 1, 2. Only the data
 * fields change at run time. */
extern ZRP_CODEX zrp_codex[ZRP_CODEX_ROWS];

/* Row 0: string codec (zrpcdx1.cpp). */
void* zrp_codex_string_initialise(void);
int zrp_codex_string_encode(void* codex, void* raw, void** coded);
void* zrp_codex_string_decode(void* codex, void* coded);
void zrp_codex_string_terminate(void* codex);

/* Row 1: host-order codec (zrpcdx2.cpp); both convert in place and ignore codex. */
int zrp_codex_host_order_encode(void* codex, void* raw, void** coded);
void* zrp_codex_host_order_decode(void* codex, void* coded);

/* Row 2: packed codec (zrpcdx3.cpp); keeps no data, so its row has no initialise or terminate. */
int zrp_codex_pkd_encode(void* codex, void* raw, void** coded);
void* zrp_codex_pkd_decode(void* codex, void* coded);

#ifdef __cplusplus
}
#endif

#endif /* ZRPCDX_H */
