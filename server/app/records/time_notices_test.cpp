#include "time_notices.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace arbitrix {
namespace {

using Notice = PendingTimeNotices::Notice;

// The notices as one multimap seconds → connection id, filled again from every client at each phase
// start: the order of sending the schedule keeps.
struct ReferenceNotices {
    std::map<std::int32_t, std::set<std::int32_t>> clients;
    std::multimap<std::int32_t, std::int32_t> pending;

    void start_phase(std::int32_t seconds) {
        pending.clear();
        for (const auto& [id, notices] : clients) {
            for (const std::int32_t n : notices) {
                if (n <= seconds) pending.emplace(n, id);
            }
        }
    }
    // Each request a notice of its own in this phase, a repeat too.
    void ask(std::int32_t id, std::int32_t n, std::int32_t remaining) {
        clients[id].insert(n);
        if (remaining > n) pending.emplace(n, id);
    }
    void close(std::int32_t id) {
        std::erase_if(pending, [id](const auto& entry) { return entry.second == id; });
        clients.erase(id);
    }
    std::vector<Notice> tick(std::int32_t remaining) {
        std::vector<Notice> out;
        while (!pending.empty()) {
            const auto latest = std::prev(pending.end());
            if (remaining > latest->first) break;
            out.push_back({latest->first, latest->second});
            pending.erase(latest);
        }
        return out;
    }
};

struct Schedule {
    std::map<std::int32_t, std::set<std::int32_t>> clients;
    PendingTimeNotices notices;

    void ask(std::int32_t id, std::int32_t n, std::int32_t remaining) {
        clients[id].insert(n);
        notices.keep(id, n);
        if (remaining > n) notices.add(n, id);
    }
    void close(std::int32_t id) {
        notices.drop(id);
        clients.erase(id);
    }
    std::vector<Notice> tick(std::int32_t remaining) {
        std::vector<Notice> out;
        while (const auto notice = notices.take_due(remaining)) out.push_back(*notice);
        return out;
    }
};

// Phases of random requests, closes and ticks: the schedule sends what the multimap sends, in its order.
TEST(PendingTimeNoticesTest, SendsInTheOrderOfOneMultimapRefilledAtEveryPhase) {
    std::mt19937 random(20261217);
    for (int round = 0; round < 200; ++round) {
        ReferenceNotices reference;
        Schedule schedule;
        const auto pick = [&random](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(random);
        };
        for (int phase = 0; phase < 6; ++phase) {
            const std::int32_t seconds = pick(5, 40);
            reference.start_phase(seconds);
            schedule.notices.start_phase(seconds);
            ASSERT_EQ(schedule.notices.in_order().size(), reference.pending.size());
            for (std::int32_t remaining = seconds; remaining >= -1; remaining -= pick(0, 4)) {
                for (int step = pick(0, 4); step > 0; --step) {
                    const std::int32_t id = pick(1, 6);
                    if (pick(0, 5) == 0) {
                        reference.close(id);
                        schedule.close(id);
                    } else {
                        const std::int32_t n = pick(0, 45);
                        reference.ask(id, n, remaining);
                        schedule.ask(id, n, remaining);
                    }
                }
                const std::vector<Notice> expected = reference.tick(remaining);
                ASSERT_EQ(schedule.tick(remaining), expected) << "round " << round << ", phase " << phase;
            }
        }
    }
}

TEST(PendingTimeNoticesTest, ARecordTakenOverKeepsThisPhasesNoticesAndItsOwnLater) {
    PendingTimeNotices notices;
    notices.keep(1, 10);
    notices.keep(1, 20);
    notices.start_phase(30);
    // The connection takes over a record that keeps 20 and 25: 10 still goes in this phase, 25 from the
    // next on.
    notices.replace(1, {20, 25});
    EXPECT_EQ(notices.in_order(), (std::vector<Notice>{{20, 1}, {10, 1}}));
    notices.start_phase(30);
    EXPECT_EQ(notices.in_order(), (std::vector<Notice>{{25, 1}, {20, 1}}));
    notices.drop(1);
    notices.start_phase(30);
    EXPECT_TRUE(notices.empty());
}

// A notice kept before the phase and asked again during it is two in this phase: both still go out
// when the connection takes over a record that does not keep it.
TEST(PendingTimeNoticesTest, ARecordTakenOverKeepsBothNoticesOfASecondAskedAgainInThePhase) {
    PendingTimeNotices notices;
    notices.keep(1, 10);
    notices.start_phase(30);
    notices.keep(1, 10);
    ASSERT_TRUE(notices.add(10, 1));
    notices.replace(1, {20});
    EXPECT_EQ(notices.in_order(), (std::vector<Notice>{{10, 1}, {10, 1}}));
    EXPECT_EQ(notices.take_due(10), (Notice{10, 1}));
    EXPECT_EQ(notices.take_due(10), (Notice{10, 1}));
    EXPECT_FALSE(notices.take_due(0));
    notices.start_phase(30);
    EXPECT_EQ(notices.in_order(), (std::vector<Notice>{{20, 1}}));
}

TEST(PendingTimeNoticesTest, ClearedPhaseSendsNothingUntilTheNextStarts) {
    PendingTimeNotices notices;
    notices.keep(2, 5);
    EXPECT_FALSE(notices.take_due(-100));  // no phase has started
    notices.start_phase(10);
    notices.clear();
    EXPECT_FALSE(notices.contains(5, 2));
    EXPECT_FALSE(notices.take_due(-100));
    notices.start_phase(10);
    EXPECT_EQ(notices.take_due(5), (Notice{5, 2}));
}

}  // namespace
}  // namespace arbitrix
