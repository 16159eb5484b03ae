// The time notices still to send in the current phase (ServerState::pending_time_notices).
//
// A client's notices (Player::time_notices) apply to every phase, so the schedule keeps them
// once, as one bit a second for each connection, rather than copying them all again at every phase
// start: a notice kept during a phase counts from the next one on, and a phase start only merges
// those in. A tick takes only the notices that have come due; a close drops only the closing
// connection's bits. Every operation costs what its own connection holds, or what is due, never what
// every client holds together. The seconds are those of a number token (below 8192), so a
// connection's bits take at most 3 KiB.
//
// The notices go out exactly in the order of an ordered multimap seconds → connection id into which
// the phase start had put every client's notices (ascending id, and ascending seconds within a
// client) and a request during the phase then added its own: the largest seconds first and, among
// equal seconds, the last added first. So among equal seconds those added during the phase go first
// (the latest first), then those of the phase start by descending connection id.
//
// GUI thread only, as every record of the server.
#ifndef ARBITRIX_APP_TIME_NOTICES_H
#define ARBITRIX_APP_TIME_NOTICES_H

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace arbitrix {

class PendingTimeNotices {
public:
    struct Notice {
        std::int32_t seconds = 0;
        std::int32_t connection_id = 0;
        bool operator==(const Notice&) const = default;
    };

    // The connection (a positive id) holds a notice at seconds (0 or more): it is scheduled from the
    // next phase's start on, in every phase whose deadline is long enough. A repeat changes nothing.
    void keep(std::int32_t connection_id, std::int32_t seconds);
    // Everything of the connection goes: its kept notices and those pending in this phase.
    void drop(std::int32_t connection_id);
    // The connection's record is replaced by one that keeps the notices of after (a reclaim): what is
    // pending for the connection in this phase goes out in it, those of after below pending_below that
    // are not pending for it are added to this phase (as add does), and from the next phase on the
    // connection has the notices of after. Costs what the connection and after hold, one pass over each.
    void replace(std::int32_t connection_id, const std::set<std::int32_t>& after, std::int32_t pending_below = 0);

    // A phase whose clock has clock_seconds: what was pending is replaced by every kept notice of at
    // most clock_seconds.
    void start_phase(std::int32_t clock_seconds);
    // Nothing is pending any more in this phase (the clock stopped for good); kept notices stay. Frees
    // nothing: the storage of this phase's notices is cleared in place for the next.
    void clear();

    // Schedules the notice in the current phase too, after those pending already, once more however
    // often it is pending already (each request is a notice of its own in this phase); false, changing
    // nothing, for negative seconds.
    bool add(std::int32_t seconds, std::int32_t connection_id);
    bool contains(std::int32_t seconds, std::int32_t connection_id) const;

    // The next notice in the order of sending when it is due with remaining seconds left (its seconds
    // not below remaining), taken out; none when the next is not due or nothing is pending.
    std::optional<Notice> take_due(std::int32_t remaining);

    // Every pending notice in the order they would go out. Costs everything held: for tests and tools.
    std::vector<Notice> in_order() const;
    bool empty() const { return in_order().empty(); }

private:
    using Bits = std::vector<std::uint64_t>;
    // Seconds as bits, with one bit a word for the words that hold any: the largest is found in two
    // steps, and a visit of all costs the words that hold some.
    class SecondsSet {
    public:
        bool empty() const;
        void insert(std::int32_t n);
        void erase(std::int32_t n);
        std::int32_t largest() const;  // of a set not empty
        // Calls each(n) for every second held, descending.
        template <typename Each>
        void each_descending(Each&& each) const;
        // Calls each(n) for every second held, then holds none.
        template <typename Each>
        void take_all(Each&& each);

    private:
        Bits bits_;
        Bits words_;  // bit w: bits_[w] holds a second
    };

    struct Connection {
        Bits counting;  // kept, and counting in this phase
        Bits next;      // kept during this phase: counting from the next on
        Bits added;     // added to this phase's notices and not sent yet
        // Of those, the seconds added more than once: how many more times than once.
        std::map<std::int32_t, std::int32_t> repeats;
    };

    // The largest (seconds, id) below the cursor that counts in this phase, if its seconds are not below
    // remaining; the cursor moves down past the seconds nobody keeps counting, so that no tick looks at
    // them again.
    std::optional<Notice> next_counting(std::int32_t remaining);
    bool counting_pending(const Connection& connection, std::int32_t seconds, std::int32_t connection_id) const;
    bool pending(const Connection& connection, std::int32_t seconds, std::int32_t connection_id) const;
    // Adds to this phase's notices, after those added already.
    void append(Connection& connection, std::int32_t seconds, std::int32_t connection_id);

    std::map<std::int32_t, Connection> connections_;
    // The seconds some connection kept counting at the phase's start: a close leaves its bits here, so
    // a bit may be set for seconds that nobody keeps any more (the tick then finds nobody there).
    Bits counted_;
    // By seconds: the connections that added the notice during the phase, in the order they did.
    std::vector<std::vector<std::int32_t>> added_;
    SecondsSet added_seconds_;  // the seconds some connection added and has not been sent
    // The counting notices still pending in this phase are those whose (seconds, id) is below the
    // cursor; every one at or above it has gone out. Nothing is pending before the first start.
    Notice cursor_{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
};

}  // namespace arbitrix

#endif
