// The time notices still to send in the current phase (ServerState::pending_time_notices).
//
// A client's notices (ClientRecord::time_notices) apply to every phase, so the schedule keeps them in
// one index by seconds, each entry with the phase from which it counts, rather than copying them all
// again at every phase start. A phase start is a constant step; a tick takes only the notices that
// have come due; a close drops only the closing connection's entries. Every operation costs what its
// own connection holds, or what is due, never what every client holds together.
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
#include <unordered_map>
#include <vector>

namespace arbitrix {

class PendingTimeNotices {
public:
    struct Notice {
        std::int32_t seconds = 0;
        std::int32_t connection_id = 0;
        bool operator==(const Notice&) const = default;
    };

    // The connection (a positive id) holds a notice at seconds: it is scheduled from the next phase's
    // start on, in every phase whose deadline is long enough. A repeat changes nothing.
    void keep(std::int32_t connection_id, std::int32_t seconds);
    // Everything of the connection goes: its kept notices (those of kept_seconds) and those pending in
    // this phase. Costs what the connection holds.
    void drop(std::int32_t connection_id, const std::set<std::int32_t>& kept_seconds);
    // The connection's record, which kept the notices of before, is replaced by one that keeps those
    // of after (a reclaim): what is pending for the connection in this phase goes out in it, and from
    // the next phase on the connection has the notices of after. Costs what the two hold.
    void replace(std::int32_t connection_id, const std::set<std::int32_t>& before, const std::set<std::int32_t>& after);

    // A phase whose clock has clock_seconds: what was pending is replaced by every kept notice of at
    // most clock_seconds.
    void start_phase(std::int32_t clock_seconds);
    // Nothing is pending any more in this phase (the clock stopped for good); kept notices stay.
    void clear();

    // Schedules the notice in the current phase too, after those pending already; false, changing
    // nothing, when it is pending already.
    bool add(std::int32_t seconds, std::int32_t connection_id);
    bool contains(std::int32_t seconds, std::int32_t connection_id) const;

    // The next notice in the order of sending when it is due with remaining seconds left (its seconds
    // not below remaining), taken out; none when the next is not due or nothing is pending.
    std::optional<Notice> take_due(std::int32_t remaining);

    // Every pending notice in the order they would go out. Costs everything held: for tests and tools.
    std::vector<Notice> in_order() const;
    bool empty() const { return in_order().empty(); }

private:
    // A game ends before its 2^32nd phase: it ends with the year 8191.
    using Phase = std::uint32_t;
    // A connection that keeps a notice, and the first phase the notice counts in.
    struct Keeper {
        std::int32_t connection_id;
        Phase since;
    };
    // The connections that keep a notice at one number of seconds, by ascending id: a few bytes each,
    // as a full house keeps hundreds of thousands.
    using Bucket = std::vector<Keeper>;
    using Kept = std::map<std::int32_t, Bucket>;
    // Added during the phase: seconds → connection id in the order added.
    using Added = std::multimap<std::int32_t, std::int32_t>;

    // The largest (seconds, id) below the cursor that counts in this phase, if its seconds are not below
    // remaining; the cursor moves down past the entries that do not count, so that no tick looks at
    // them again.
    std::optional<Notice> next_kept(std::int32_t remaining);
    bool kept_pending(std::int32_t seconds, std::int32_t connection_id) const;
    static Bucket::const_iterator keeper_at_or_after(const Bucket& bucket, std::int32_t connection_id);
    // Adds to this phase's notices, after those added already.
    void append(std::int32_t seconds, std::int32_t connection_id);
    void erase_added(Added::iterator entry);
    void erase_kept(std::int32_t seconds, std::int32_t connection_id);

    Kept kept_;
    Added added_;
    // Each connection's entries of added_, by seconds (a connection's notice is added once a phase).
    std::unordered_map<std::int32_t, std::map<std::int32_t, Added::iterator>> added_by_connection_;
    // Phase 0 is before the first start; a notice kept during phase p counts from phase p + 1 on.
    Phase phase_ = 0;
    // The kept notices still pending in this phase are those whose (seconds, id) is below the cursor;
    // every one at or above it has gone out or does not count. Nothing is pending before the first start.
    Notice cursor_{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
};

}  // namespace arbitrix

#endif
