// The schedule of time notices: kept by seconds for every phase, added for the current one.
#include "time_notices.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace arbitrix {

namespace {

// True when (seconds, id) sorts before the cursor: seconds decide first, and the id only among
// equal seconds. A kept notice counts as pending only when this holds.
bool below(std::int32_t seconds, std::int32_t connection_id, const PendingTimeNotices::Notice& cursor) {
    return std::tie(seconds, connection_id) < std::tie(cursor.seconds, cursor.connection_id);
}

}  // namespace

PendingTimeNotices::Bucket::const_iterator PendingTimeNotices::keeper_at_or_after(const Bucket& bucket,
                                                                                  std::int32_t connection_id) {
    // Binary search over a bucket kept in ascending id. The result is the keeper with that id when
    // present, else the place where inserting it keeps the order.
    return std::lower_bound(bucket.begin(), bucket.end(), connection_id,
                            [](const Keeper& keeper, std::int32_t id) { return keeper.connection_id < id; });
}

void PendingTimeNotices::keep(std::int32_t connection_id, std::int32_t seconds) {
    Bucket& bucket = kept_[seconds];
    const auto at = keeper_at_or_after(bucket, connection_id);
    // A notice kept during phase 3 gets since 4, so it first counts in phase 4. A keeper already
    // there is left as is, so a repeat never pushes its since later.
    if (at == bucket.end() || at->connection_id != connection_id) bucket.insert(at, Keeper{connection_id, phase_ + 1});
}

void PendingTimeNotices::drop(std::int32_t connection_id, const std::set<std::int32_t>& kept_seconds) {
    // Only the seconds the caller names are looked up. The added entries are found through
    // added_by_connection_, so both indexes lose them together.
    for (const std::int32_t seconds : kept_seconds) erase_kept(seconds, connection_id);
    const auto added = added_by_connection_.find(connection_id);
    if (added == added_by_connection_.end()) return;
    for (const auto& [seconds, entry] : added->second) added_.erase(entry);
    added_by_connection_.erase(added);
}

void PendingTimeNotices::replace(std::int32_t connection_id, const std::set<std::int32_t>& before,
                                 const std::set<std::int32_t>& after) {
    for (const std::int32_t seconds : before) {
        // Seconds in both sets keep their keeper and its original since.
        if (after.count(seconds) != 0) continue;
        // Still due in this phase, but no longer kept for the next.
        if (kept_pending(seconds, connection_id)) append(seconds, connection_id);
        erase_kept(seconds, connection_id);
    }
    // keep skips seconds already held, so only seconds new in after get since = phase_ + 1.
    for (const std::int32_t seconds : after) keep(connection_id, seconds);
}

void PendingTimeNotices::start_phase(std::int32_t clock_seconds) {
    ++phase_;
    // Every kept notice of at most clock_seconds sorts below this cursor, whatever its id. With
    // clock 90, (90, 7) is below (91, INT_MIN) but (91, 1) is not. Keepers whose since is later
    // are filtered apart from the cursor.
    cursor_ = {clock_seconds + 1, std::numeric_limits<std::int32_t>::min()};
    added_.clear();
    added_by_connection_.clear();
}

void PendingTimeNotices::clear() {
    // With the cursor at the minimum nothing sorts below it. kept_ and phase_ stay, so the next
    // start_phase makes the kept notices pending again.
    cursor_ = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
    added_.clear();
    added_by_connection_.clear();
}

bool PendingTimeNotices::add(std::int32_t seconds, std::int32_t connection_id) {
    if (contains(seconds, connection_id)) return false;
    append(seconds, connection_id);
    return true;
}

void PendingTimeNotices::append(std::int32_t seconds, std::int32_t connection_id) {
    // multimap emplace puts the entry after those with equal seconds. So std::prev(end()) in
    // take_due is the last added among the largest seconds.
    const auto entry = added_.emplace(seconds, connection_id);
    added_by_connection_[connection_id].emplace(seconds, entry);
}

void PendingTimeNotices::erase_kept(std::int32_t seconds, std::int32_t connection_id) {
    const auto bucket = kept_.find(seconds);
    if (bucket == kept_.end()) return;
    const auto at = keeper_at_or_after(bucket->second, connection_id);
    if (at == bucket->second.end() || at->connection_id != connection_id) return;
    bucket->second.erase(at);
    // Empty buckets go, so kept_ holds only seconds some connection keeps.
    if (bucket->second.empty()) kept_.erase(bucket);
}

bool PendingTimeNotices::kept_pending(std::int32_t seconds, std::int32_t connection_id) const {
    // At or above the cursor, a kept notice has gone out or been passed over this phase.
    if (!below(seconds, connection_id, cursor_)) return false;
    const auto bucket = kept_.find(seconds);
    if (bucket == kept_.end()) return false;
    const auto at = keeper_at_or_after(bucket->second, connection_id);
    return at != bucket->second.end() && at->connection_id == connection_id && at->since <= phase_;
}

bool PendingTimeNotices::contains(std::int32_t seconds, std::int32_t connection_id) const {
    const auto added = added_by_connection_.find(connection_id);
    if (added != added_by_connection_.end() && added->second.count(seconds) != 0) return true;
    return kept_pending(seconds, connection_id);
}

std::optional<PendingTimeNotices::Notice> PendingTimeNotices::next_kept(std::int32_t remaining) {
    // The buckets from the cursor's downwards, each by descending id, as far as remaining.
    auto bucket = kept_.upper_bound(cursor_.seconds);
    while (bucket != kept_.begin()) {
        --bucket;
        // Buckets are visited by descending seconds, so once one is below remaining, every later
        // one is too.
        if (bucket->first < remaining) return std::nullopt;
        const Bucket& keepers = bucket->second;
        // In the cursor's own bucket the search starts below the cursor's id. With cursor (30, 7)
        // and ids {2, 7, 9}, only 2 is looked at. Lower buckets start from their largest id.
        auto keeper =
            bucket->first == cursor_.seconds ? keeper_at_or_after(keepers, cursor_.connection_id) : keepers.end();
        while (keeper != keepers.begin()) {
            --keeper;
            if (keeper->since <= phase_) return Notice{bucket->first, keeper->connection_id};
            // Kept during this phase: it counts from the next one on.
            cursor_ = {bucket->first, keeper->connection_id};
        }
    }
    return std::nullopt;
}

void PendingTimeNotices::erase_added(Added::iterator entry) {
    const auto by_connection = added_by_connection_.find(entry->second);
    if (by_connection != added_by_connection_.end()) {
        by_connection->second.erase(entry->first);
        if (by_connection->second.empty()) added_by_connection_.erase(by_connection);
    }
    added_.erase(entry);
}

std::optional<PendingTimeNotices::Notice> PendingTimeNotices::take_due(std::int32_t remaining) {
    const std::optional<Notice> kept = next_kept(remaining);
    if (!added_.empty()) {
        const auto latest = std::prev(added_.end());
        // On equal seconds the added notice wins, as the header's order needs. The kept candidate
        // then stays pending, since the cursor is not moved onto it.
        if (latest->first >= remaining && (!kept || latest->first >= kept->seconds)) {
            const Notice notice{latest->first, latest->second};
            erase_added(latest);
            return notice;
        }
    }
    // With the cursor on the taken notice, that notice is no longer below it, so it is no longer
    // pending.
    if (kept) cursor_ = *kept;
    return kept;
}

std::vector<PendingTimeNotices::Notice> PendingTimeNotices::in_order() const {
    std::vector<Notice> kept;
    for (auto bucket = kept_.rbegin(); bucket != kept_.rend(); ++bucket) {
        for (auto keeper = bucket->second.rbegin(); keeper != bucket->second.rend(); ++keeper) {
            // The same test as kept_pending, which yields kept notices by descending (seconds,
            // id).
            if (keeper->since <= phase_ && below(bucket->first, keeper->connection_id, cursor_)) {
                kept.push_back({bucket->first, keeper->connection_id});
            }
        }
    }
    std::vector<Notice> out;
    auto next_kept_entry = kept.begin();
    for (auto entry = added_.rbegin(); entry != added_.rend(); ++entry) {
        // The comparison is strictly greater, so kept notices with equal seconds stay behind the
        // added one, as in take_due.
        while (next_kept_entry != kept.end() && next_kept_entry->seconds > entry->first)
            out.push_back(*next_kept_entry++);
        out.push_back({entry->first, entry->second});
    }
    // The kept notices left have seconds below every added one.
    out.insert(out.end(), next_kept_entry, kept.end());
    return out;
}

}  // namespace arbitrix
