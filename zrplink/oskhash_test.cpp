/*
 * Unit tests of the oskhash table through its public functions: the one-at-a-time hash and its
 * masking to a bucket, the power-of-two size rule, the circular list in each bucket, the copying
 * of keys and data, replacement and removal, keys compared by length and bytes, and the
 * out-of-memory paths. The failure tests use a fixture that swaps osk_hash_allocator for
 * failing_malloc and puts malloc back afterwards, so every other test runs on the normal
 * allocator.
 */
#include "oskhash.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// One key with its expected hash and the bucket it takes in a table of 128 buckets.
struct HashCase {
    std::vector<uint8_t> key;
    uint32_t hash;
    uint32_t bucket_of_128;
};

TEST(OskHash, OneAtATimeValuesAndBuckets) {
    // The bucket is the hash masked by 127, its low seven bits: 0xCA2E9442 ends in 0x42 = 66,
    // 0x...67 = 103, and 0x...F0 keeps 0x70 = 112. The third key starts with a zero byte, so the
    // hash has to read the key by length rather than as a string.
    const HashCase cases[] = {
        {{0x61}, 0xCA2E9442u, 66},
        {{'A', 'U', 'S'}, 0x35720667u, 103},
        {{0x00, 0x41}, 0x820103F0u, 112},
    };
    OSK_HASH_TABLE* t = osk_hash_initialise(128);
    ASSERT_NE(t, nullptr);
    for (const HashCase& c : cases) {
        uint8_t len = (uint8_t)c.key.size();
        EXPECT_EQ(osk_hash_one_at_a_time(c.key.data(), len), c.hash);
        EXPECT_EQ(osk_hash_compute_hash(t, c.key.data(), len), c.bucket_of_128);
    }
    osk_hash_terminate(t);
}

TEST(OskHash, InitialiseAcceptsOnlyPowersOfTwo) {
    // Zero is refused as well as sizes that are not powers of two.
    for (uint32_t size : {0u, 3u, 6u, 100u, 129u}) {
        EXPECT_EQ(osk_hash_initialise(size), nullptr) << size;
    }
    for (uint32_t size : {1u, 2u, 64u, 128u}) {
        OSK_HASH_TABLE* t = osk_hash_initialise(size);
        ASSERT_NE(t, nullptr) << size;
        EXPECT_EQ(t->size, size);
        // A new bucket head is an empty list: both links point at the head itself and it carries
        // no item.
        for (uint32_t i = 0; i < size; i++) {
            const OSK_LHDR& head = t->table[i].lhdr;
            EXPECT_EQ(head.next, &head);
            EXPECT_EQ(head.prev, &head);
            EXPECT_EQ(head.item, nullptr);
        }
        osk_hash_terminate(t);
    }
}

TEST(OskHash, SingleBucketTableHoldsEveryKeyInInsertionOrder) {
    // With one bucket the mask is 0, so every key lands in bucket 0 and all four entries share one
    // list.
    OSK_HASH_TABLE* t = osk_hash_initialise(1);
    ASSERT_NE(t, nullptr);
    const char* keys[] = {"a", "AUS", "xyzzy", "B"};
    for (const char* k : keys) {
        EXPECT_EQ(osk_hash_compute_hash(t, k, (uint8_t)strlen(k)), 0u);
        ASSERT_EQ(osk_hash_update_entry(t, k, (uint8_t)strlen(k), k, (uint32_t)strlen(k), 0), OSK_RETURN_SUCCESS);
    }
    /* The bucket's circular list holds the entries in insertion order, both ways round. */
    OSK_LHDR* head = &t->table[0].lhdr;
    OSK_LHDR* l = head->next;
    for (const char* k : keys) {
        ASSERT_NE(l, head);
        // An entry's list header carries the entry's own address as its item.
        OSK_HASH_ENTRY* e = (OSK_HASH_ENTRY*)l->item;
        EXPECT_EQ(std::string((char*)e->key, e->key_len), k);
        EXPECT_EQ(l->next->prev, l);
        l = l->next;
    }
    EXPECT_EQ(l, head);
    // The head's prev link reaches the last entry inserted, "B", whose key is one byte long.
    EXPECT_EQ(((OSK_HASH_ENTRY*)head->prev->item)->key_len, 1);

    /* Removing one from the middle keeps the others reachable. */
    EXPECT_EQ(osk_hash_remove_entry(t, "AUS", 3), 1);
    for (const char* k : {"a", "xyzzy", "B"}) {
        // Both out-pointers may be null when only presence is asked.
        EXPECT_EQ(osk_hash_get_entry(t, k, (uint8_t)strlen(k), nullptr, nullptr), OSK_RETURN_SUCCESS);
    }
    EXPECT_EQ(osk_hash_get_entry(t, "AUS", 3, nullptr, nullptr), OSK_RETURN_NOT_FOUND);
    osk_hash_terminate(t);
}

TEST(OskHash, GetGivesTheTablesOwnCopy) {
    OSK_HASH_TABLE* t = osk_hash_initialise(128);
    char key[] = "ENG";
    uint8_t token[2] = {0x01, 0x41};
    ASSERT_EQ(osk_hash_update_entry(t, key, 3, token, 2, 0), OSK_RETURN_SUCCESS);
    /* The caller's buffers may change or go away afterwards. */
    key[0] = 'X';
    token[0] = 0xEE;

    void* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(osk_hash_get_entry(t, "ENG", 3, &data, &len), OSK_RETURN_SUCCESS);
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(((uint8_t*)data)[0], 0x01);
    EXPECT_EQ(((uint8_t*)data)[1], 0x41);
    // "XNG" is not found, so the table did not keep the caller's key buffer that now reads "XNG".
    EXPECT_EQ(osk_hash_get_entry(t, "XNG", 3, nullptr, nullptr), OSK_RETURN_NOT_FOUND);

    /* Only one out-pointer given; a missing key leaves them untouched. */
    len = 0;
    EXPECT_EQ(osk_hash_get_entry(t, "ENG", 3, nullptr, &len), OSK_RETURN_SUCCESS);
    EXPECT_EQ(len, 2u);
    // Set to known values so that any write on a miss would show.
    data = &len;
    len = 77;
    EXPECT_EQ(osk_hash_get_entry(t, "FRA", 3, &data, &len), OSK_RETURN_NOT_FOUND);
    EXPECT_EQ(data, &len);
    EXPECT_EQ(len, 77u);
    osk_hash_terminate(t);
}

TEST(OskHash, UpdateReplacesDataOfAnExistingKey) {
    OSK_HASH_TABLE* t = osk_hash_initialise(4);
    ASSERT_EQ(osk_hash_update_entry(t, "key", 3, "short", 5, 0), OSK_RETURN_SUCCESS);
    // exist_okay is 1 because the key is already present; 0 states a new key and is checked in
    // debug builds.
    ASSERT_EQ(osk_hash_update_entry(t, "key", 3, "much longer", 11, 1), OSK_RETURN_SUCCESS);
    void* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(osk_hash_get_entry(t, "key", 3, &data, &len), OSK_RETURN_SUCCESS);
    EXPECT_EQ(std::string((char*)data, len), "much longer");

    /* Still exactly one entry under the key. */
    EXPECT_EQ(osk_hash_remove_entry(t, "key", 3), 1);
    // A second remove finds nothing, so the update replaced the entry rather than adding a second
    // one.
    EXPECT_EQ(osk_hash_remove_entry(t, "key", 3), 0);
    osk_hash_terminate(t);
}

TEST(OskHash, KeysDifferByLengthAndBytes) {
    OSK_HASH_TABLE* t = osk_hash_initialise(1); /* same bucket: only the comparison separates them */
    const uint8_t k3[] = {'A', 'B', 'C'};
    const uint8_t k4[] = {'A', 'B', 'C', 'D'};
    // Has an embedded zero byte; compared as a C string it would read as just "A".
    const uint8_t k0[] = {'A', 0x00, 'C'};
    ASSERT_EQ(osk_hash_update_entry(t, k3, 3, "3", 1, 0), OSK_RETURN_SUCCESS);
    ASSERT_EQ(osk_hash_update_entry(t, k4, 4, "4", 1, 0), OSK_RETURN_SUCCESS);
    ASSERT_EQ(osk_hash_update_entry(t, k0, 3, "0", 1, 0), OSK_RETURN_SUCCESS);
    void* data = nullptr;
    ASSERT_EQ(osk_hash_get_entry(t, k3, 3, &data, nullptr), OSK_RETURN_SUCCESS);
    EXPECT_EQ(*(char*)data, '3');
    ASSERT_EQ(osk_hash_get_entry(t, k4, 4, &data, nullptr), OSK_RETURN_SUCCESS);
    EXPECT_EQ(*(char*)data, '4');
    ASSERT_EQ(osk_hash_get_entry(t, k0, 3, &data, nullptr), OSK_RETURN_SUCCESS);
    EXPECT_EQ(*(char*)data, '0');
    // The first two bytes of k4, "AB", match no entry, since both the length and the bytes must
    // agree.
    EXPECT_EQ(osk_hash_get_entry(t, k4, 2, nullptr, nullptr), OSK_RETURN_NOT_FOUND);

    /* Removing an absent key changes nothing. */
    EXPECT_EQ(osk_hash_remove_entry(t, "ABCDE", 5), 0);
    EXPECT_EQ(osk_hash_remove_entry(t, k4, 4), 1);
    EXPECT_EQ(osk_hash_get_entry(t, k3, 3, nullptr, nullptr), OSK_RETURN_SUCCESS);
    EXPECT_EQ(osk_hash_get_entry(t, k0, 3, nullptr, nullptr), OSK_RETURN_SUCCESS);
    osk_hash_terminate(t);
}

TEST(OskHash, LongestKeyAndBinaryData) {
    OSK_HASH_TABLE* t = osk_hash_initialise(128);
    std::vector<uint8_t> key(255);
    // 255 is the longest key a uint8_t length can give.
    for (size_t i = 0; i < key.size(); i++) key[i] = (uint8_t)(255 - i);
    std::vector<uint8_t> data(100000, 0);
    // All zeros except the last byte: a copy that stopped at a zero byte or short of the full
    // length would fail the memcmp below.
    data[99999] = 0xAB;
    ASSERT_EQ(osk_hash_update_entry(t, key.data(), 255, data.data(), (uint32_t)data.size(), 0), OSK_RETURN_SUCCESS);
    void* out = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(osk_hash_get_entry(t, key.data(), 255, &out, &len), OSK_RETURN_SUCCESS);
    ASSERT_EQ(len, 100000u);
    EXPECT_EQ(memcmp(out, data.data(), len), 0);
    osk_hash_terminate(t); /* the sanitizer's leak check covers the entries left in the table */
}

/* Allocation failure: fail the n-th allocation from now on. */
int g_allocs_until_failure = -1;
// Below zero it never fails; above zero it lets that many more calls succeed, counting down; once
// at zero every call fails until the count is reset.
void* failing_malloc(size_t size) {
    if (g_allocs_until_failure == 0) {
        return nullptr;
    }
    if (g_allocs_until_failure > 0) {
        g_allocs_until_failure--;
    }
    return malloc(size);
}

struct FailingAllocator : ::testing::Test {
    void SetUp() override { osk_hash_allocator = failing_malloc; }
    void TearDown() override {
        // Puts the normal allocator and the never-fail count back so later tests are unaffected.
        osk_hash_allocator = malloc;
        g_allocs_until_failure = -1;
    }
};

TEST_F(FailingAllocator, InitialiseGivesNoneAndLeaksNothing) {
    // n = 0 fails the first allocation of initialise and n = 1 the second; either way no table is
    // returned.
    for (int n : {0, 1}) {
        g_allocs_until_failure = n;
        EXPECT_EQ(osk_hash_initialise(128), nullptr) << n;
    }
}

TEST_F(FailingAllocator, UpdateLeavesNoHalfMadeEntry) {
    /* Each of the key copy, the data copy and the entry can fail. */
    for (int n : {0, 1, 2}) {
        OSK_HASH_TABLE* t = osk_hash_initialise(1);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(osk_hash_update_entry(t, "old", 3, "o", 1, 0), OSK_RETURN_SUCCESS);
        // n = 0, 1 and 2 fail the first, second and third allocation made by the update; "new"
        // goes into the same single bucket as "old".
        g_allocs_until_failure = n;
        EXPECT_EQ(osk_hash_update_entry(t, "new", 3, "n", 1, 0), OSK_RETURN_NO_MEMORY) << n;
        g_allocs_until_failure = -1;
        EXPECT_EQ(osk_hash_get_entry(t, "new", 3, nullptr, nullptr), OSK_RETURN_NOT_FOUND);
        EXPECT_EQ(osk_hash_get_entry(t, "old", 3, nullptr, nullptr), OSK_RETURN_SUCCESS);
        OSK_LHDR* head = &t->table[0].lhdr;
        // With next equal to prev and not the head itself, the list holds exactly one entry.
        EXPECT_EQ(head->next, head->prev); /* exactly the old entry */
        EXPECT_NE(head->next, head);
        osk_hash_terminate(t);
    }
}

TEST_F(FailingAllocator, FailedReplacementDropsTheOldEntry) {
    OSK_HASH_TABLE* t = osk_hash_initialise(8);
    ASSERT_EQ(osk_hash_update_entry(t, "k", 1, "old", 3, 0), OSK_RETURN_SUCCESS);
    // The first allocation of the replacement succeeds and the second fails; the old entry for "k"
    // is gone even so.
    g_allocs_until_failure = 1;
    EXPECT_EQ(osk_hash_update_entry(t, "k", 1, "new", 3, 1), OSK_RETURN_NO_MEMORY);
    g_allocs_until_failure = -1;
    EXPECT_EQ(osk_hash_get_entry(t, "k", 1, nullptr, nullptr), OSK_RETURN_NOT_FOUND);
    osk_hash_terminate(t);
}

}  // namespace
