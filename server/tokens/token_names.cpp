/*
 * Keeps a two-way map between tokens and their names, filled from the token list at construction.
 * Every change goes through add, which refuses any clash, or through remove_category, which erases
 * from both maps at once, so the two maps always hold the same pairs. instance() creates one
 * shared table on its first call, on the heap, and records it in token_name_table.
 */
#include "token_names.h"

#include <utility>

namespace arbitrix {

// Written by instance() when the shared table is created.
TokenNameTable* TokenNameTable::token_name_table = nullptr;

TokenNameTable& TokenNameTable::instance() {
    // Created once, never destroyed, so that it outlives every static that prints a message.
    static TokenNameTable* const table = (token_name_table = new TokenNameTable());
    return *table;
}

TokenNameTable::TokenNameTable() {
// sizeof of a string literal counts its terminating NUL, so an empty name has size 1 and its entry
// is skipped, while "(" has size 2 and is added.
#define ARBITRIX_TOKEN(id, raw, name)                                   \
    if constexpr (sizeof(name) > 1) {                                   \
        add(Token(static_cast<std::uint16_t>(raw)), std::string(name)); \
    }
#include "token_list.inc"
}

bool TokenNameTable::add(const Token& token, std::string name) {
    // Both maps are checked before either is written, so a refused pair changes nothing; add(NEC,
    // "AUS") fails because "AUS" already has a token.
    if (token_to_name_.count(token) != 0 || name_to_token_.count(name) != 0) return false;
    token_to_name_.emplace(token, name);
    // The first emplace copies name, so it can still be moved into the second map afterwards.
    name_to_token_.emplace(std::move(name), token);
    return true;
}

void TokenNameTable::remove_category(std::uint8_t category) {
    const Token first(category, 0);
    // Tokens sort by their unsigned 16 bits, so a category's tokens form one run starting at index
    // 0; category 0x50 covers 0x5000 to 0x50FF.
    auto it = token_to_name_.lower_bound(first);
    while (it != token_to_name_.end() && it->first.category() == category) {
        // The name is erased while the iterator still points at it; erase then returns the next
        // entry.
        name_to_token_.erase(it->second);
        it = token_to_name_.erase(it);
    }
}

void TokenNameTable::remove_power_and_province_names() {
    remove_category(CAT_POWER);
    for (unsigned c = CAT_PROVINCE; c <= CAT_PROVINCE_LAST; ++c) remove_category(static_cast<std::uint8_t>(c));
}

bool TokenNameTable::find_name(const Token& token, std::string_view& name) const {
    auto it = token_to_name_.find(token);
    if (it == token_to_name_.end()) return false;
    name = it->second;
    return true;
}

bool TokenNameTable::find_token(std::string_view name, Token& token) const {
    // The transparent comparator std::less<> lets find take the string_view without building a
    // std::string.
    auto it = name_to_token_.find(name);
    if (it == name_to_token_.end()) return false;
    token = it->second;
    return true;
}

}  // namespace arbitrix
