/* oskhash: chained hash table of copied byte-string keys and data. */
#include "oskhash.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "osktrace.h"

// Every allocation of the table, its heads, its entries and the key and data copies goes through
// this pointer, while every release uses free, so a replacement must return memory that free
// accepts.
void* (*osk_hash_allocator)(size_t size) = malloc;

// Every operation keeps the trace's function stack like the rest of the library; the utility layer
// writes no trace lines of its own.
namespace {
// The function name is pushed when a scope is built and popped when it is destroyed, so every
// return path of an operation pops it; copying is deleted so that each push is popped exactly
// once.
class OskHashTraceScope {
public:
    explicit OskHashTraceScope(const char* function) : function_(function) { osk_trace_push(function_); }
    ~OskHashTraceScope() { osk_trace_pop(function_); }
    OskHashTraceScope(const OskHashTraceScope&) = delete;
    OskHashTraceScope& operator=(const OskHashTraceScope&) = delete;

private:
    const char* function_;
};
}  // namespace
#define OSK_HASH_FUNCTION(name) OskHashTraceScope osk_hash_trace_scope_(name)

// An empty bucket is a head linked to itself. The head carries no item, and the search loops stop
// when they come back round to it.
static void osk_hash_list_init(OSK_LHDR* head) {
    head->next = head;
    head->prev = head;
    head->item = NULL;
}

// The neighbours are joined around lhdr, then lhdr is pointed at itself, so an unlinked node forms
// a list of one.
static void osk_hash_list_unlink(OSK_LHDR* lhdr) {
    lhdr->prev->next = lhdr->next;
    lhdr->next->prev = lhdr->prev;
    lhdr->next = lhdr;
    lhdr->prev = lhdr;
}

static void osk_hash_free_entry(OSK_HASH_ENTRY* entry) {
    free(entry->key);
    free(entry->data);
    free(entry);
}

/* The head of the key's bucket (the same index as osk_hash_compute_hash, without its trace scope). */
static OSK_LHDR* osk_hash_bucket(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len) {
    // size is a power of two, so masking with size - 1 keeps the low bits of the hash; with size
    // 8, a hash of 0x1234 falls in bucket 4.
    return &hash_table->table[osk_hash_one_at_a_time(key, key_len) & (hash_table->size - 1)].lhdr;
}

/* The entry of the bucket head that holds key, or none. Lengths are compared before bytes. */
static OSK_HASH_ENTRY* osk_hash_find(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len) {
    OSK_LHDR* head = osk_hash_bucket(hash_table, key, key_len);
    for (OSK_LHDR* l = head->next; l != head; l = l->next) {
        OSK_HASH_ENTRY* entry = (OSK_HASH_ENTRY*)l->item;
        if (entry->key_len == key_len && memcmp(entry->key, key, key_len) == 0) {
            return entry;
        }
    }
    return NULL;
}

// Each byte is added into h and mixed by a shift-left add and a shift-right xor, then three final
// steps spread the bits; an empty key hashes to 0.
uint32_t osk_hash_one_at_a_time(const void* key, uint8_t key_len) {
    const uint8_t* bytes = (const uint8_t*)key;
    uint32_t h = 0;
    for (uint8_t i = 0; i < key_len; i++) {
        h += bytes[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

uint32_t osk_hash_compute_hash(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len) {
    OSK_HASH_FUNCTION("osk_hash_compute_hash");
    assert(hash_table != NULL);
    assert(key != NULL && key_len != 0);
    return osk_hash_one_at_a_time(key, key_len) & (hash_table->size - 1);
}

OSK_HASH_TABLE* osk_hash_initialise(uint32_t size) {
    OSK_HASH_FUNCTION("osk_hash_initialise");
    // Bucket choice masks with size - 1, which works only for a power of two; for 12, 12 & 11 is
    // 8, not zero, so 12 is refused.
    if (size == 0 || (size & (size - 1)) != 0) { /* not a power of two */
        return NULL;
    }
    OSK_HASH_TABLE* hash_table = (OSK_HASH_TABLE*)osk_hash_allocator(sizeof(OSK_HASH_TABLE));
    if (hash_table == NULL) {
        return NULL;
    }
    // The heads reuse the entry type, but only their lhdr is used; the other fields are cleared.
    OSK_HASH_ENTRY* heads = (OSK_HASH_ENTRY*)osk_hash_allocator((size_t)size * sizeof(OSK_HASH_ENTRY));
    if (heads == NULL) {
        free(hash_table);
        return NULL;
    }
    for (uint32_t i = 0; i < size; i++) {
        osk_hash_list_init(&heads[i].lhdr);
        heads[i].key = NULL;
        heads[i].key_len = 0;
        heads[i].data = NULL;
        heads[i].data_len = 0;
    }
    hash_table->size = size;
    hash_table->table = heads;
    return hash_table;
}

OSK_RETURN_CODE osk_hash_update_entry(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len, const void* data,
                                      uint32_t data_len, int exist_okay) {
    OSK_HASH_FUNCTION("osk_hash_update_entry");
    assert(hash_table != NULL);
    assert(key != NULL && key_len != 0);
    assert(data != NULL && data_len != 0);

    // A replaced key's old entry is freed before the new copies are allocated, so if an allocation
    // then fails the key is absent rather than still holding its old data.
    OSK_HASH_ENTRY* old = osk_hash_find(hash_table, key, key_len);
    if (old != NULL) {
        /* A caller that passed exist_okay 0 expected the key to be new. */
        assert(exist_okay);
        (void)exist_okay;
        osk_hash_list_unlink(&old->lhdr);
        osk_hash_free_entry(old);
    }

    uint8_t* key_copy = (uint8_t*)osk_hash_allocator(key_len);
    // Each allocation is tried only when the one before it succeeded; on failure, the pointers
    // still null are passed to free, which ignores them.
    uint8_t* data_copy = key_copy != NULL ? (uint8_t*)osk_hash_allocator(data_len) : NULL;
    OSK_HASH_ENTRY* entry = data_copy != NULL ? (OSK_HASH_ENTRY*)osk_hash_allocator(sizeof(OSK_HASH_ENTRY)) : NULL;
    if (entry == NULL) {
        free(data_copy);
        free(key_copy);
        return OSK_RETURN_NO_MEMORY;
    }
    memcpy(key_copy, key, key_len);
    memcpy(data_copy, data, data_len);
    entry->key = key_copy;
    entry->key_len = key_len;
    entry->data = data_copy;
    entry->data_len = data_len;
    entry->lhdr.item = entry;

    /* Link at the tail: between the head's prev and the head. */
    OSK_LHDR* head = osk_hash_bucket(hash_table, key_copy, key_len);
    entry->lhdr.next = head;
    entry->lhdr.prev = head->prev;
    head->prev->next = &entry->lhdr;
    head->prev = &entry->lhdr;
    return OSK_RETURN_SUCCESS;
}

int osk_hash_remove_entry(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len) {
    OSK_HASH_FUNCTION("osk_hash_remove_entry");
    assert(hash_table != NULL);
    assert(key != NULL && key_len != 0);
    OSK_HASH_ENTRY* entry = osk_hash_find(hash_table, key, key_len);
    if (entry == NULL) {
        return 0;
    }
    osk_hash_list_unlink(&entry->lhdr);
    osk_hash_free_entry(entry);
    return 1;
}

OSK_RETURN_CODE osk_hash_get_entry(OSK_HASH_TABLE* hash_table, const void* key, uint8_t key_len, void** data,
                                   uint32_t* data_len) {
    OSK_HASH_FUNCTION("osk_hash_get_entry");
    assert(hash_table != NULL);
    assert(key != NULL && key_len != 0);
    OSK_HASH_ENTRY* entry = osk_hash_find(hash_table, key, key_len);
    if (entry == NULL) {
        return OSK_RETURN_NOT_FOUND;
    }
    // The pointer handed out is the table's own copy of the data. It stays valid until that key is
    // replaced or removed, or the table is terminated. Either out-parameter may be null, so a
    // caller can just test whether the key is present.
    if (data != NULL) {
        *data = entry->data;
    }
    if (data_len != NULL) {
        *data_len = entry->data_len;
    }
    return OSK_RETURN_SUCCESS;
}

void osk_hash_terminate(OSK_HASH_TABLE* hash_table) {
    OSK_HASH_FUNCTION("osk_hash_terminate");
    assert(hash_table != NULL);
    for (uint32_t i = 0; i < hash_table->size; i++) {
        OSK_LHDR* head = &hash_table->table[i].lhdr;
        // The first entry is taken repeatedly until the head points back to itself; each one is
        // unlinked before it is freed.
        while (head->next != head) {
            OSK_HASH_ENTRY* entry = (OSK_HASH_ENTRY*)head->next->item;
            osk_hash_list_unlink(&entry->lhdr);
            osk_hash_free_entry(entry);
        }
    }
    free(hash_table->table);
    free(hash_table);
}
