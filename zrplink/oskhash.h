/* oskhash: a small chained hash table from byte-string keys to byte-string data.
 *
 * The table owns copies of every key and data it holds. Buckets are a power-of-two array of list
 * heads, each the head of a circular doubly linked list of entries kept in insertion order; the
 * bucket of a key is Jenkins' one-at-a-time hash masked by size - 1.
 *
 * The table has no lock: its user serialises access. */
#ifndef OSKHASH_H
#define OSKHASH_H

#include <stddef.h>
#include <stdint.h>

typedef uint8_t OSK_RETURN_CODE;
#define OSK_RETURN_SUCCESS ((OSK_RETURN_CODE)0)
#define OSK_RETURN_NO_MEMORY ((OSK_RETURN_CODE)1)
#define OSK_RETURN_NOT_FOUND ((OSK_RETURN_CODE)2)

/* List header at the start of every entry. In a bucket head item is none; an empty bucket's head
 * points to itself both ways. */
typedef struct OSK_LHDR {
    struct OSK_LHDR* next;
    struct OSK_LHDR* prev;
    void* item;
} OSK_LHDR;

typedef struct OSK_HASH_ENTRY {
    OSK_LHDR lhdr;
    uint8_t* key;      /* the table's own copy, no terminator */
    uint8_t key_len;   /* 1 to 255 */
    uint8_t* data;     /* the table's own copy, no terminator */
    uint32_t data_len; /* at least 1 */
} OSK_HASH_ENTRY;

typedef struct OSK_HASH_TABLE {
    uint32_t size;         /* number of buckets, a power of two */
    OSK_HASH_ENTRY* table; /* size bucket heads; only their lhdr is used */
} OSK_HASH_TABLE;

/* A new table of size buckets (a power of two, at least 1), or none when size is not a power of two
 * or memory runs out. */
OSK_HASH_TABLE* osk_hash_initialise(uint32_t size);

/* Inserts a copy of (key, data), replacing an existing entry with the same key. exist_okay 0 states
 * that the key is expected to be new (checked in debug builds). OSK_RETURN_SUCCESS, or
 * OSK_RETURN_NO_MEMORY with no half-made entry left (an old entry with the key is gone even then). */
OSK_RETURN_CODE osk_hash_update_entry(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len, const void* data,
                                      uint32_t data_len, int exist_okay);

/* Removes the entry with that key: 1 when it was found and removed, 0 when it was not present. */
int osk_hash_remove_entry(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len);

/* Looks the key up. On success stores the address of the table's data copy and its length through
 * the out-pointers that are given (either may be none); they are left untouched when the key is
 * absent. OSK_RETURN_SUCCESS or OSK_RETURN_NOT_FOUND. The data stays valid until the entry is
 * removed or the table terminated. */
OSK_RETURN_CODE osk_hash_get_entry(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len, void** data,
                                   uint32_t* data_len);

/* Jenkins' one-at-a-time hash of the key bytes, before masking. */
uint32_t osk_hash_one_at_a_time(const void* key, uint8_t key_len);

/* The bucket index of a key in this table. */
uint32_t osk_hash_compute_hash(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len);

/* Releases the table with all its entries. */
void osk_hash_terminate(OSK_HASH_TABLE* hash_table);

/* The allocator the tables use; tests replace it to exercise the out-of-memory paths. The release
 * function is always free(). */
extern void* (*osk_hash_allocator)(size_t size);

#endif
