/*
 * zrpcdx1.h - the string codec: messages as text, one NUL-terminated line per message.
 *
 * A DM becomes its tokens separated by single blanks: three-letter names (one character for the
 * brackets), integers in decimal (their low 14 bits), and runs of text tokens as one quoted text
 * between apostrophes. A local message becomes a fixed phrase such as "<<< CONNECT" or
 * ">>> CLOSE - Okay". Decoding reads such text back into a raw message in network byte order; the
 * only local messages it reads are the two requests "<<< CONNECT" and "<<< LISTEN".
 *
 * The codec keeps two name tables (name to token, token to name), filled from the library's own
 * table of 215 names and updated when an RM is encoded: the RM's power and province names replace
 * the built-in ones. A reader-writer lock keeps a conversion on the application's thread from
 * reading the tables while the network thread applies an RM.
 */
#ifndef ZRPCDX1_H
#define ZRPCDX1_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "oskhash.h"
#include "zrpcdx.h"

/* Buckets of each name table. */
#define ZRP_CODEX_STRING_TABLE_SIZE 128
/* Room for the text of one DM, terminator included. */
#define ZRP_CODEX_STRING_DM_TEXT_SIZE 0x20000
/* Room for the text of one local message. */
#define ZRP_CODEX_STRING_LM_TEXT_SIZE 140
/* At most this many characters of an operating-system error text are appended. */
#define ZRP_CODEX_STRING_ERROR_TEXT_SIZE 100
/* The buffer a decoded message is built in, header included. */
#define ZRP_CODEX_STRING_RAW_SIZE 65535
/* Largest integer the text form carries: the token's 14 bits. */
#define ZRP_CODEX_STRING_MAX_INTEGER 0x3FFF

typedef struct ZRP_CODEX_STRING_DATA {
    OSK_HASH_TABLE* representation_table; /* name (1 or 3 bytes) -> token (2 bytes, host order) */
    OSK_HASH_TABLE* token_table;          /* token (2 bytes, host order) -> name */
    pthread_rwlock_t lock;                /* readers: encode and decode; writer: applying an RM */
} ZRP_CODEX_STRING_DATA;

/* The library's built-in token table: 20 rows of one category (the tokens' high byte) each. */
#define ZRP_TOKEN_CATEGORIES 20
#define ZRP_TOKEN_NAMES_PER_CATEGORY 34

typedef struct ZRP_TOKEN_NAME {
    const char* name; /* three capital letters, or "(" / ")" */
    uint8_t index;    /* the token's low byte */
} ZRP_TOKEN_NAME;

typedef struct ZRP_TOKEN_CATEGORY {
    uint8_t category; /* the tokens' high byte; 0 in the closing row */
    uint8_t count;    /* names used in this row */
    ZRP_TOKEN_NAME names[ZRP_TOKEN_NAMES_PER_CATEGORY];
} ZRP_TOKEN_CATEGORY;

extern const ZRP_TOKEN_CATEGORY zrp_token_table[ZRP_TOKEN_CATEGORIES];

/* Applies an RM (network byte order, body a multiple of 6 bytes) to the name tables. Only whole
 * items are read. An empty RM changes nothing. */
void zrp_codex_string_process_rm(ZRP_CODEX_STRING_DATA* data, const uint8_t* rm);

/* Decodes at most length bytes of text (it may end sooner at a NUL). Same result as
 * zrp_codex_string_decode; this form never reads past text + length, for callers that hold a
 * buffer without a guaranteed terminator. */
void* zrp_codex_string_decode_text(void* codex, const char* text, size_t length);

#endif /* ZRPCDX1_H */
