// TokenNameTable: the process-wide two-way map between tokens and their names.
#ifndef ARBITRIX_TOKENS_TOKEN_NAMES_H
#define ARBITRIX_TOKENS_TOKEN_NAMES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "token.h"

namespace arbitrix {

// Created on first use with the fixed names (three upper-case letters; "(" and ")" for the brackets) and
// never destroyed. The variant loader replaces the power and province names at start-up; after that the
// table is only read. Not locked: it is used from the GUI thread only.
//
// The two maps always hold the same pairs: no token has two names and no name two tokens. Lookups are
// exact (names are case-sensitive).
class TokenNameTable {
public:
    static TokenNameTable& instance();

    // A table holding the fixed names. The server uses instance(); separate tables are for tests.
    TokenNameTable();
    TokenNameTable(const TokenNameTable&) = delete;
    TokenNameTable& operator=(const TokenNameTable&) = delete;

    // Adds the pair; false, with no change, when the token already has a name or the name a token.
    bool add(const Token& token, std::string name);
    // Removes every token whose high byte is category, with its name.
    void remove_category(std::uint8_t category);
    // remove_category of the powers (0x41), then of the province categories 0x50 to 0x57.
    void remove_power_and_province_names();

    // The token's name; false when it has none. The view stays valid until the table is changed.
    bool find_name(const Token& token, std::string_view& name) const;
    // The name's token; false when no token has that exact name.
    bool find_token(std::string_view name, Token& token) const;

    std::size_t size() const noexcept { return token_to_name_.size(); }
    const std::map<Token, std::string>& token_to_name() const noexcept { return token_to_name_; }
    const std::map<std::string, Token, std::less<>>& name_to_token() const noexcept { return name_to_token_; }

private:
    std::map<Token, std::string> token_to_name_;
    std::map<std::string, Token, std::less<>> name_to_token_;

    static TokenNameTable* token_name_table;
};

}  // namespace arbitrix

#endif
