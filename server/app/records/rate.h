// The two shapes every client budget is built from: a token bucket (one rate up to a burst) and a table
// keyed by peer address that holds a fixed number of entries, the least recently used going first.
//
// Neither locks: each user says which thread owns its buckets and tables.
#ifndef ARBITRIX_APP_RATE_H
#define ARBITRIX_APP_RATE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace arbitrix {

// A rate: so much a second, up to a burst.
struct Rate {
    double per_second = 0;
    double burst = 0;
};

// What is left of one rate, filled at the rate up to its burst for the time since at_ms. A bucket never
// used is full.
class TokenBucket {
public:
    // Filled up to now_ms; true, taking amount, when it holds amount; false, taking nothing, otherwise.
    bool take(double amount, const Rate& rate, std::int64_t now_ms) {
        refill(rate, now_ms);
        if (level_ < amount) return false;
        level_ -= amount;
        return true;
    }
    // Filled up to now_ms: true when it holds its whole burst (as good as a bucket never used).
    bool full(const Rate& rate, std::int64_t now_ms) {
        refill(rate, now_ms);
        return level_ >= rate.burst;
    }
    double level(const Rate& rate, std::int64_t now_ms) {
        refill(rate, now_ms);
        return level_;
    }

private:
    void refill(const Rate& rate, std::int64_t now_ms) {
        if (!used_) {
            level_ = rate.burst;
            used_ = true;
        } else if (now_ms > at_ms_) {
            level_ = std::min(rate.burst, level_ + rate.per_second * static_cast<double>(now_ms - at_ms_) / 1000.0);
        }
        at_ms_ = std::max(at_ms_, now_ms);
    }

    double level_ = 0;
    std::int64_t at_ms_ = 0;
    bool used_ = false;
};

// Entries keyed by IPv4 address (network byte order), at most capacity of them: a new address past it
// takes the place of the one used least recently. Its memory is bounded whatever the number of
// addresses; an evicted address starts afresh, as any address never seen, so a table's rule must never
// give a fresh entry more than one already used.
template <typename Value>
class AddressTable {
public:
    explicit AddressTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // The address's entry, made (default value) when missing; it becomes the most recently used.
    Value& at(std::uint32_t address) {
        const auto found = index_.find(address);
        if (found != index_.end()) {
            entries_.splice(entries_.begin(), entries_, found->second);
            return found->second->second;
        }
        if (entries_.size() >= capacity_) {
            index_.erase(entries_.back().first);
            entries_.pop_back();
        }
        entries_.emplace_front(address, Value{});
        index_.emplace(address, entries_.begin());
        return entries_.front().second;
    }
    // The address's entry without touching its place, or null.
    Value* find(std::uint32_t address) {
        const auto found = index_.find(address);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    // Calls f with every entry, the most recently used first, without touching their places.
    template <typename F>
    void for_each(F&& f) {
        for (auto& entry : entries_) f(entry.second);
    }
    void clear() {
        index_ = {};
        entries_.clear();
    }
    std::size_t size() const { return entries_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    using Entries = std::list<std::pair<std::uint32_t, Value>>;
    std::size_t capacity_;
    Entries entries_;  // the most recently used first
    std::unordered_map<std::uint32_t, typename Entries::iterator> index_;
};

}  // namespace arbitrix

#endif
