// The schedule of time notices: one bit a second for each connection.
#include "time_notices.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <tuple>

namespace arbitrix {

namespace {

// As the cursor's id, LOWEST leaves nothing at its seconds below the cursor: (s, LOWEST) means
// every counting notice at s or above has gone, and (LOWEST, LOWEST) means none is pending.
constexpr std::int32_t LOWEST = std::numeric_limits<std::int32_t>::min();

// Orders notices by seconds first, then by connection id, as std::tie compares lexicographically.
bool below(std::int32_t seconds, std::int32_t connection_id, const PendingTimeNotices::Notice& cursor) {
    return std::tie(seconds, connection_id) < std::tie(cursor.seconds, cursor.connection_id);
}

// A bit past the end of the vector reads as clear, so vectors of different lengths can be tested
// alike.
bool test(const std::vector<std::uint64_t>& bits, std::int32_t n) {
    const auto word = static_cast<std::size_t>(n) / 64;
    return word < bits.size() && ((bits[word] >> (static_cast<unsigned>(n) % 64)) & 1u) != 0;
}

void set(std::vector<std::uint64_t>& bits, std::int32_t n) {
    const auto word = static_cast<std::size_t>(n) / 64;
    if (word >= bits.size()) bits.resize(word + 1, 0);
    bits[word] |= std::uint64_t{1} << (static_cast<unsigned>(n) % 64);
}

void reset(std::vector<std::uint64_t>& bits, std::int32_t n) {
    const auto word = static_cast<std::size_t>(n) / 64;
    if (word < bits.size()) bits[word] &= ~(std::uint64_t{1} << (static_cast<unsigned>(n) % 64));
}

// Calls each(n) for every bit set, ascending.
template <typename Each>
void each_bit(const std::vector<std::uint64_t>& bits, Each&& each) {
    for (std::size_t word = 0; word < bits.size(); ++word) {
        // w &= w - 1 drops the lowest set bit, whose index countr_zero gives; word 1 holding 0b101
        // yields 64, then 66.
        for (std::uint64_t w = bits[word]; w != 0; w &= w - 1) {
            each(static_cast<std::int32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(w))));
        }
    }
}

std::size_t word_of(std::int32_t n) { return static_cast<std::size_t>(n) / 64; }
std::uint64_t bit_of(std::int32_t n) { return std::uint64_t{1} << (static_cast<unsigned>(n) % 64); }

}  // namespace

// This holds only because erase pops zero summary words off the top and insert always sets a bit
// in the top one.
bool PendingTimeNotices::SecondsSet::empty() const { return words_.empty() || words_.back() == 0; }

// Two levels: n = 5000 sets bit 8 of bits_[78] and, in the summary, bit 14 of words_[1], since 78
// = 64 + 14.
void PendingTimeNotices::SecondsSet::insert(std::int32_t n) {
    const std::size_t word = word_of(n);
    if (word >= bits_.size()) {
        bits_.resize(word + 1, 0);
        words_.resize(std::max(words_.size(), word / 64 + 1), 0);
    }
    bits_[word] |= bit_of(n);
    words_[word / 64] |= std::uint64_t{1} << (word % 64);
}

void PendingTimeNotices::SecondsSet::erase(std::int32_t n) {
    const std::size_t word = word_of(n);
    if (word >= bits_.size()) return;
    bits_[word] &= ~bit_of(n);
    if (bits_[word] == 0) words_[word / 64] &= ~(std::uint64_t{1} << (word % 64));
    // empty and largest look at the top entry of words_ only: none of zero stays on top.
    while (!words_.empty() && words_.back() == 0) words_.pop_back();
    // bits_ is trimmed to the words the summary still covers; min keeps this step from ever
    // growing it.
    bits_.resize(std::min(bits_.size(), words_.size() * 64));
}

std::int32_t PendingTimeNotices::SecondsSet::largest() const {
    // The top summary word's highest bit names the highest non-empty word, and that word's highest
    // bit is the answer: summary bit 14 of words_[1] gives word 78, and its bit 8 gives 78 * 64 +
    // 8 = 5000. An empty set has no top word.
    const std::size_t top = words_.size() - 1;
    const std::size_t word = top * 64 + 63 - static_cast<std::size_t>(std::countl_zero(words_[top]));
    return static_cast<std::int32_t>(word * 64 + 63 - static_cast<std::size_t>(std::countl_zero(bits_[word])));
}

template <typename Each>
void PendingTimeNotices::SecondsSet::each_descending(Each&& each) const {
    for (std::size_t word = bits_.size(); word-- > 0;) {
        // Each step clears the highest set bit, so seconds come out descending within a word;
        // unlike take_all, this walks every word of bits_, empty or not.
        for (std::uint64_t w = bits_[word]; w != 0; w &= ~(std::uint64_t{1} << (63 - std::countl_zero(w)))) {
            each(static_cast<std::int32_t>(word * 64 + 63 - static_cast<std::size_t>(std::countl_zero(w))));
        }
    }
}

template <typename Each>
void PendingTimeNotices::SecondsSet::take_all(Each&& each) {
    // Only the words flagged in the summary are visited, in ascending order, before both levels
    // are emptied.
    for (std::size_t group = 0; group < words_.size(); ++group) {
        for (std::uint64_t g = words_[group]; g != 0; g &= g - 1) {
            const std::size_t word = group * 64 + static_cast<std::size_t>(std::countr_zero(g));
            for (std::uint64_t w = bits_[word]; w != 0; w &= w - 1) {
                each(static_cast<std::int32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(w))));
            }
        }
    }
    words_.clear();
    bits_.clear();
}

void PendingTimeNotices::keep(std::int32_t connection_id, std::int32_t seconds) {
    // Negative seconds are ignored, and the entry is created on first use. A second already
    // counting stays kept through counting itself, which start_phase never clears, so only other
    // seconds go to next.
    if (seconds < 0) return;
    Connection& connection = connections_[connection_id];
    if (!test(connection.counting, seconds)) set(connection.next, seconds);
}

void PendingTimeNotices::drop(std::int32_t connection_id) {
    const auto found = connections_.find(connection_id);
    // An unknown id has nothing to drop. counted_ keeps the connection's bits, and next_counting
    // later finds nobody there.
    if (found == connections_.end()) return;
    Connection& connection = found->second;
    each_bit(connection.added, [&](std::int32_t n) {
        std::vector<std::int32_t>& ids = added_[static_cast<std::size_t>(n)];
        // Each repeat is one more entry of the connection's; without one, the first found is the only.
        if (connection.repeats.count(n) != 0) {
            ids.erase(std::remove(ids.begin(), ids.end(), connection_id), ids.end());
        } else {
            // Without a repeat, the added bit means the id is in the list exactly once, so find
            // hits it.
            ids.erase(std::find(ids.begin(), ids.end(), connection_id));
        }
        // A second that nobody holds any more leaves added_seconds_, so largest never lands on an
        // empty list.
        if (ids.empty()) added_seconds_.erase(n);
    });
    connections_.erase(found);
}

// Example: counting {10, 30} just after the phase start, after {30, 50}, pending_below 40. 30 is
// pending already, so it is not added; 50 goes to next; 10 is no longer wanted but still pending,
// so it is appended; counting becomes {30}. This phase sends 30 and 10, and the next phase counts
// 30 and 50.
void PendingTimeNotices::replace(std::int32_t connection_id, const std::set<std::int32_t>& after,
                                 std::int32_t pending_below) {
    Connection& connection = connections_[connection_id];
    auto n = after.lower_bound(0);
    const std::size_t after_words = after.empty() || *after.rbegin() < 0 ? 0 : word_of(*after.rbegin()) + 1;
    if (connection.next.size() < after_words) connection.next.resize(after_words, 0);
    const std::size_t words = std::max(connection.counting.size(), connection.next.size());
    // A word at a time: the notices of after in it, then the connection's counting ones that after
    // does not keep.
    for (std::size_t word = 0; word < words; ++word) {
        std::uint64_t wanted = 0;
        for (; n != after.end() && word_of(*n) == word; ++n) {
            wanted |= bit_of(*n);
            if (*n < pending_below && !pending(connection, *n, connection_id)) append(connection, *n, connection_id);
        }
        const std::uint64_t counting = word < connection.counting.size() ? connection.counting[word] : 0;
        // The new next holds after's seconds that are not counting now, plus any already in next;
        // wanted seconds that are counting carry on through counting itself.
        if (word < connection.next.size()) connection.next[word] = wanted & (connection.next[word] | ~counting);
        if (counting == 0) continue;
        for (std::uint64_t unwanted = counting & ~wanted; unwanted != 0; unwanted &= unwanted - 1) {
            const auto second =
                static_cast<std::int32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(unwanted)));
            // Still due in this phase, but no longer kept for the next; a notice asked again during
            // the phase is one more of its own.
            if (counting_pending(connection, second, connection_id)) append(connection, second, connection_id);
        }
        // counting keeps only what after wants; the unwanted seconds still due were appended just
        // above, so this phase still sends them.
        connection.counting[word] = counting & wanted;
    }
}

void PendingTimeNotices::start_phase(std::int32_t clock_seconds) {
    clear();
    // counted_ keeps its size; only its bits are reset before every connection's counting bits are
    // ORed in.
    std::fill(counted_.begin(), counted_.end(), 0);
    for (auto& [id, connection] : connections_) {
        if (connection.counting.size() < connection.next.size()) connection.counting.resize(connection.next.size(), 0);
        if (counted_.size() < connection.counting.size()) counted_.resize(connection.counting.size(), 0);
        for (std::size_t word = 0; word < connection.counting.size(); ++word) {
            if (word < connection.next.size()) {
                connection.counting[word] |= connection.next[word];
                connection.next[word] = 0;
            }
            counted_[word] |= connection.counting[word];
        }
    }
    // (clock_seconds + 1, LOWEST) makes every counting notice of at most clock_seconds pending;
    // larger ones stay in counting but do not go out in this phase.
    cursor_ = {clock_seconds + 1, LOWEST};
}

void PendingTimeNotices::clear() {
    // No counting notice is below (LOWEST, LOWEST), so none is pending.
    cursor_ = {LOWEST, LOWEST};
    for (auto& [id, connection] : connections_) {
        std::fill(connection.added.begin(), connection.added.end(), 0);
        connection.repeats.clear();
    }
    // Each list keeps its storage for the next phase's requests.
    added_seconds_.take_all([this](std::int32_t n) { added_[static_cast<std::size_t>(n)].clear(); });
}

bool PendingTimeNotices::add(std::int32_t seconds, std::int32_t connection_id) {
    if (seconds < 0) return false;
    append(connections_[connection_id], seconds, connection_id);
    return true;
}

// Three adds of 30 by connection 4 leave three 4s in added_[30], its added bit set once, and
// repeats[30] = 2.
void PendingTimeNotices::append(Connection& connection, std::int32_t seconds, std::int32_t connection_id) {
    if (added_.size() <= static_cast<std::size_t>(seconds)) added_.resize(static_cast<std::size_t>(seconds) + 1);
    added_[static_cast<std::size_t>(seconds)].push_back(connection_id);
    added_seconds_.insert(seconds);
    if (test(connection.added, seconds)) {
        ++connection.repeats[seconds];
    } else {
        set(connection.added, seconds);
    }
}

bool PendingTimeNotices::counting_pending(const Connection& connection, std::int32_t seconds,
                                          std::int32_t connection_id) const {
    return test(connection.counting, seconds) && below(seconds, connection_id, cursor_);
}

bool PendingTimeNotices::pending(const Connection& connection, std::int32_t seconds, std::int32_t connection_id) const {
    return test(connection.added, seconds) || counting_pending(connection, seconds, connection_id);
}

bool PendingTimeNotices::contains(std::int32_t seconds, std::int32_t connection_id) const {
    const auto found = connections_.find(connection_id);
    if (found == connections_.end() || seconds < 0) return false;
    return pending(found->second, seconds, connection_id);
}

std::optional<PendingTimeNotices::Notice> PendingTimeNotices::next_counting(std::int32_t remaining) {
    if (counted_.empty() || cursor_.seconds < 0) return std::nullopt;
    const auto last = static_cast<std::int32_t>(counted_.size() * 64) - 1;
    // The scan starts at the cursor's seconds, capped at the highest bit counted_ can hold, and
    // stops at remaining (never below 0), since notices below remaining are not due yet.
    for (std::int32_t n = std::min(cursor_.seconds, last); n >= std::max(remaining, 0); --n) {
        if (test(counted_, n)) {
            // By descending id: those at the cursor's own seconds only below its id.
            const auto first =
                n == cursor_.seconds ? connections_.lower_bound(cursor_.connection_id) : connections_.end();
            for (auto it = std::make_reverse_iterator(first); it != connections_.rend(); ++it) {
                // A notice found here does not move the cursor; take_due moves it only when it
                // sends this notice.
                if (test(it->second.counting, n)) return Notice{n, it->first};
            }
        }
        // Nothing more counts at n in this phase.
        cursor_ = {n, LOWEST};
    }
    return std::nullopt;
}

std::optional<PendingTimeNotices::Notice> PendingTimeNotices::take_due(std::int32_t remaining) {
    const std::optional<Notice> counting = next_counting(remaining);
    if (!added_seconds_.empty()) {
        const std::int32_t latest = added_seconds_.largest();
        // On equal seconds the added notice wins, so those added during the phase go before the
        // counting ones; the counting candidate is found again on the next call.
        if (latest >= remaining && (!counting || latest >= counting->seconds)) {
            std::vector<std::int32_t>& ids = added_[static_cast<std::size_t>(latest)];
            const Notice notice{latest, ids.back()};
            ids.pop_back();
            if (ids.empty()) added_seconds_.erase(latest);
            const auto connection = connections_.find(notice.connection_id);
            if (connection != connections_.end()) {
                // A repeat of the same notice leaves the connection one more at these seconds.
                const auto repeat = connection->second.repeats.find(latest);
                if (repeat == connection->second.repeats.end()) {
                    reset(connection->second.added, latest);
                } else if (--repeat->second == 0) {
                    connection->second.repeats.erase(repeat);
                }
            }
            return notice;
        }
    }
    // Moving the cursor onto the sent notice marks it, and everything above it, as gone.
    if (counting) cursor_ = *counting;
    return counting;
}

std::vector<PendingTimeNotices::Notice> PendingTimeNotices::in_order() const {
    std::vector<Notice> counting;
    // Collects the counting notices still pending, by descending seconds and, within a second, by
    // descending id.
    for (std::int32_t n = static_cast<std::int32_t>(counted_.size() * 64) - 1; n >= 0; --n) {
        for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
            if (counting_pending(it->second, n, it->first)) counting.push_back({n, it->first});
        }
    }
    std::vector<Notice> out;
    auto next = counting.begin();
    added_seconds_.each_descending([&](std::int32_t n) {
        while (next != counting.end() && next->seconds > n) out.push_back(*next++);
        const std::vector<std::int32_t>& ids = added_[static_cast<std::size_t>(n)];
        for (auto id = ids.rbegin(); id != ids.rend(); ++id) out.push_back({n, *id});
    });
    out.insert(out.end(), next, counting.end());
    return out;
}

}  // namespace arbitrix
