// The blocks of messages and queue nodes, and the spare message control blocks: a block freed is
// the next of its size class, whichever thread frees it and whichever asks, and in an
// address-sanitizer build a spare is poisoned until it is handed out again.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "zrpint.h"

#if ZRP_SPARES_POISONED
#include <sanitizer/asan_interface.h>
#endif

namespace {

TEST(Blocks, AFreedBlockIsTheNextOfItsClassAndHoldsWhatIsAsked) {
    // Sizes whose allocator chunks are one (97 and 100 bytes) and their neighbours.
    std::thread([] {
        uint8_t* block = static_cast<uint8_t*>(zrp_block_alloc(100));
        ASSERT_NE(block, nullptr);
        EXPECT_GE(malloc_usable_size(block), 100u);
        zrp_block_free(block);
        uint8_t* again = static_cast<uint8_t*>(zrp_block_alloc(97));
        EXPECT_EQ(again, block) << "the spare of its class";
        memset(again, 0xA5, 100);  // the whole of what the first asked for is there again
        uint8_t* wider = static_cast<uint8_t*>(zrp_block_alloc(200));
        EXPECT_NE(wider, again);
        EXPECT_GE(malloc_usable_size(wider), 200u);
        zrp_block_free(wider);
        zrp_block_free(again);
        // Wider than any class, and a block from malloc itself: both are freed like any block.
        void* huge = zrp_block_alloc(70000);
        ASSERT_NE(huge, nullptr);
        EXPECT_GE(malloc_usable_size(huge), 70000u);
        zrp_block_free(huge);
        zrp_block_free(malloc(33));
        zrp_block_free(nullptr);
    }).join();
}

// The network thread frees what the sending thread made: past the freeing thread's own share, the
// blocks go back to the sender, and none is handed out twice.
TEST(Blocks, BlocksFreedOnOneThreadServeTheNextOnAnother) {
    constexpr int kBlocks = 48;
    constexpr size_t kSize = 777;
    std::vector<void*> made;
    std::thread sender([&] {
        for (int i = 0; i < kBlocks; ++i) {
            made.push_back(zrp_block_alloc(kSize));
        }
        std::thread([&] {
            for (void* block : made) {
                zrp_block_free(block);
            }
        }).join();
        const std::set<void*> freed(made.begin(), made.end());
        std::set<void*> again;
        for (int i = 0; i < kBlocks; ++i) {
            void* block = zrp_block_alloc(kSize);
            EXPECT_TRUE(again.insert(block).second) << "handed out twice";
            memset(block, i, kSize);
        }
        const long reused = std::count_if(again.begin(), again.end(), [&](void* b) { return freed.count(b) != 0; });
        EXPECT_GE(reused, kBlocks - 16) << "the freeing thread keeps 16 of a class for itself";
        for (void* block : again) {
            zrp_block_free(block);
        }
    });
    sender.join();
}

// A sending thread that has taken the common spares and ends frees those it did not hand out (a
// leak-checking build reports them otherwise).
TEST(Blocks, AThreadThatEndsFreesTheSparesItTook) {
    constexpr int kBlocks = 48;
    std::vector<void*> made(kBlocks);
    std::thread([&] {
        for (void*& block : made) {
            block = zrp_block_alloc(555);
        }
    }).join();
    std::thread([&] {
        for (void* block : made) {
            zrp_block_free(block);
        }
    }).join();
    std::vector<void*> taken;
    std::thread([&] { taken.push_back(zrp_block_alloc(555)); }).join();
    ASSERT_EQ(taken.size(), 1u);
    zrp_block_free(taken[0]);
}

// Two threads sending and two freeing at once: every block is whole and nobody's twice.
TEST(Blocks, ThreadsSendingAndFreeingAtOnceNeverShareABlock) {
    constexpr int kRounds = 4000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::vector<uint8_t*> mine;
            for (int i = 0; i < kRounds; ++i) {
                const size_t size = 24 + static_cast<size_t>((i * 37 + t * 11) % 900);
                uint8_t* block = static_cast<uint8_t*>(zrp_block_alloc(size));
                ASSERT_NE(block, nullptr);
                memset(block, t, size);
                mine.push_back(block);
                if (mine.size() == 32) {
                    for (uint8_t* b : mine) {
                        EXPECT_EQ(b[0], t);
                        zrp_block_free(b);
                    }
                    mine.clear();
                }
            }
            for (uint8_t* b : mine) {
                zrp_block_free(b);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

#if ZRP_SPARES_POISONED
// A pointer kept to a freed block or control block faults at its first use, as it would had the
// allocator taken it back.
TEST(SparesPoisoned, AFreedBlockFaultsUntilHandedOutAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t* block = static_cast<uint8_t*>(zrp_block_alloc(100));
    zrp_block_free(block);
    EXPECT_TRUE(__asan_address_is_poisoned(block + 16));
    EXPECT_DEATH(static_cast<volatile uint8_t*>(block)[16] = 1, "use-after-poison");
    uint8_t* again = static_cast<uint8_t*>(zrp_block_alloc(100));
    ASSERT_EQ(again, block);
    EXPECT_FALSE(__asan_address_is_poisoned(again + 16));
    EXPECT_FALSE(__asan_address_is_poisoned(again + 99));
    zrp_block_free(again);
}

TEST(SparesPoisoned, AFreedMessageControlBlockFaultsUntilHandedOutAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZRP_MSG_CB* cb = zrp_alloc_message_cb();
    ASSERT_NE(cb, nullptr);
    zrp_free_message_cb(cb);
    EXPECT_TRUE(__asan_address_is_poisoned(&cb->message));
    EXPECT_DEATH(static_cast<void>(*static_cast<volatile uint32_t*>(&cb->already_processed)), "use-after-poison");
    ZRP_MSG_CB* again = zrp_alloc_message_cb();
    ASSERT_EQ(again, cb);
    EXPECT_EQ(again->message, nullptr);
    EXPECT_FALSE(__asan_address_is_poisoned(&again->shared_msg));
    zrp_free_message_cb(again);
}
#endif

}  // namespace
