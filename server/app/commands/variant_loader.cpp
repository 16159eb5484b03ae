/*
 * Loads a variant from its folder. The folder listing of .mdf files decides which names exist.
 * read_rm_file turns the .rem file into a representation message buffer and replaces the power and
 * province names in the token name table. The MDF, NOW and SCO files are then read as text
 * messages and parsed with those names, so the .rem file must be read first. load_variant stores
 * the results in the server state and sets the power count only when every step succeeded.
 */
#include "variant_loader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "line_file.h"
#include "logs.h"
#include "server_state.h"
#include "token_names.h"

namespace arbitrix {

namespace {

// RM layout: a 4-byte header (type, a zero byte, then the body length as 16-bit big-endian), then
// 6 bytes per entry: token high byte, token low byte, three name characters and a zero byte.
constexpr std::size_t RM_HEADER_SIZE = 4;
constexpr std::size_t RM_ITEM_SIZE = 6;
constexpr std::uint8_t RM_MESSAGE_TYPE = 1;
constexpr const char* MDF_EXTENSION = ".mdf";

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void trim_right(std::string& s) {
    while (!s.empty() && is_space(s.back())) s.pop_back();
}

std::string trimmed(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size() && is_space(s[begin])) ++begin;
    std::size_t end = s.size();
    while (end > begin && is_space(s[end - 1])) --end;
    return std::string(s.substr(begin, end - begin));
}

// The token value before an entry's colon: hexadecimal digits after blanks and an optional "0x", read
// up to the first other character; its low 16 bits.
std::uint16_t hex_value(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        i += 2;
    }
    std::uint32_t value = 0;
    bool saturated = false;
    for (; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
        const std::uint32_t digit = c <= '9' ? std::uint32_t(c - '0') : std::uint32_t(c - 'a' + 10);
        // Stops once value*16+digit would pass 0x7FFFFFFF: "80000000" saturates on its eighth
        // digit and reads as 0xFFFF, or as 0x0000 when negative, whose low 16 bits of the smallest
        // long are zero.
        if (value > (0x7FFFFFFFu - digit) / 16) saturated = true;
        if (!saturated) value = value * 16 + digit;
    }
    // As strtol does: an out-of-range value reads as the largest long, whose low 16 bits are all ones.
    if (saturated) return negative ? 0x0000 : 0xFFFF;
    // A negative value keeps the low 16 bits of its two's complement: "-1" reads as 0xFFFF and
    // "-10" as 0xFFF0.
    return static_cast<std::uint16_t>(negative ? (0u - value) : value);
}

}  // namespace

// Reads blanks, an optional sign and decimal digits, stopping at the first other character:
// "12abc" gives 12, "abc" gives 0, "99999999999" gives INT32_MAX and "-99999999999" gives
// INT32_MIN.
std::int32_t leading_integer(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    constexpr std::int64_t limit = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Clamping the magnitude at 2^31 keeps value*10 inside int64 and lets a negative input
        // reach exactly INT32_MIN.
        value = std::min(limit, value * 10 + (text[i] - '0'));
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// Header plus the big-endian length in bytes 2 and 3: 0x01, 0x2C gives 4 + 300 = 304, which is 50
// entries.
std::size_t rm_size(const std::uint8_t* rm) noexcept {
    if (rm == nullptr) return 0;
    return RM_HEADER_SIZE + ((std::size_t(rm[2]) << 8) | rm[3]);
}

std::vector<std::string> list_variants(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads make an unreadable folder or entry end the listing quietly with
    // what was gathered so far, without throwing.
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const std::string file = it->path().filename().string();
        const std::size_t ext = std::string_view(MDF_EXTENSION).size();
        // The name must be longer than the extension, so a file named just ".mdf" is skipped; the
        // match is case-sensitive.
        if (file.size() <= ext || file.compare(file.size() - ext, ext, MDF_EXTENSION) != 0) continue;
        names.push_back(file.substr(0, file.size() - ext));
    }
    return names;
}

// Plain concatenation with the platform separator; nothing is normalised, so the name is used as
// given.
std::string variant_file_path(std::string_view name, std::string_view extension, const std::string& folder) {
    std::string path = folder;
    path += static_cast<char>(std::filesystem::path::preferred_separator);
    path += name;
    path += extension;
    return path;
}

RmBuffer read_rm_file(const std::string& path) {
    LineFile file;
    if (!file.open(path)) {
        log_error("Couldn't open rm message file %s", path.c_str());
        return nullptr;
    }
    std::string line;
    if (!file.read_line(line)) {
        log_error("Incorrectly formated line found in %s", path.c_str());
        return nullptr;
    }
    // The first line holds the entry count; "0" yields a header-only buffer and leaves the name
    // table untouched.
    const std::int32_t n = leading_integer(line);
    if (n < 0 || n > MAX_RM_ENTRIES) {
        log_error("Incorrect number of entries (%d) in %s", n, path.c_str());
        return nullptr;
    }

    const std::size_t body = RM_ITEM_SIZE * static_cast<std::size_t>(n);
    // The buffer is value-initialised, so a skipped bad line leaves its six bytes zero.
    RmBuffer rm(new std::uint8_t[RM_HEADER_SIZE + body]());
    rm[0] = RM_MESSAGE_TYPE;
    rm[1] = 0;
    rm[2] = static_cast<std::uint8_t>(body >> 8);
    rm[3] = static_cast<std::uint8_t>(body & 0xFF);

    TokenNameTable& names = TokenNameTable::instance();
    if (n >= 1) names.remove_power_and_province_names();

    bool failed = false;
    for (std::int32_t k = 0; k < n; ++k) {
        const bool got = file.read_line(line);
        const std::size_t colon = got ? line.find(':') : std::string::npos;
        std::string name =
            colon == std::string::npos ? std::string() : trimmed(std::string_view(line).substr(colon + 1));
        // Names are three characters on the wire and in the table alike.
        if (colon == std::string::npos || name.size() != 3) {
            log_error("Incorrectly formated line found in %s", path.c_str());
            failed = true;
            // Reading goes on so every bad line is logged, but the whole buffer is then discarded;
            // names already added for good lines stay in the table.
            continue;
        }
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::uint16_t value = hex_value(std::string_view(line).substr(0, colon));

        std::uint8_t* item = rm.get() + RM_HEADER_SIZE + RM_ITEM_SIZE * static_cast<std::size_t>(k);
        item[0] = static_cast<std::uint8_t>(value >> 8);
        item[1] = static_cast<std::uint8_t>(value & 0xFF);
        item[2] = static_cast<std::uint8_t>(name[0]);
        item[3] = static_cast<std::uint8_t>(name[1]);
        item[4] = static_cast<std::uint8_t>(name[2]);
        item[5] = 0;
        // A duplicate token or name is only logged: its entry is still written and the load does
        // not fail.
        if (!names.add(Token(value), name)) log_error("Token is not unique : %s", name.c_str());
    }
    if (failed) return nullptr;
    return rm;
}

bool read_message_file(const std::string& path, TokenSeq& out) {
    LineFile file;
    if (!file.open(path)) {
        log_error("Failed to open File %s", path.c_str());
        return false;
    }
    std::string text;
    std::string line;
    // Each line is trimmed on the right and followed by one space, so a line break separates
    // tokens like a blank.
    while (file.read_line(line)) {
        text += line;
        trim_right(text);
        text += ' ';
    }
    file.close();

    // set_from_text returns -1 on success, otherwise the position of the error.
    const std::int32_t error = out.set_from_text(text);
    if (error != -1) {
        log_error("Couldn't convert text in %s to a message - error at %d", path.c_str(), error);
        return false;
    }
    return true;
}

namespace {

// NOW ( season year ) ...: the turn of the bracket after NOW; false when it is not a season and a number.
bool starting_turn(const TokenSeq& now, Turn& turn) {
    // The second element must be a bracketed group, not a single token.
    if (now.first_token() != NOW || now.submessage_count() < 2 || now.submessage_is_single_token(1)) return false;
    const TokenSeq when = now.get_submessage(1);
    if (when.length() != 2 || when[0].category() != CAT_SEASON || !when[1].is_number()) return false;
    turn = Turn(when[1].number(), when[0]);
    return true;
}

// MDF ( powers ) ...: the number of tokens in the power list; -1 when there is none.
std::int32_t variant_power_count(const TokenSeq& mdf) {
    // -1 tells a missing power list apart from an empty one, which gives 0.
    if (mdf.first_token() != MDF || mdf.submessage_count() < 2 || mdf.submessage_is_single_token(1)) return -1;
    return mdf.get_submessage(1).length();
}

}  // namespace

// powers_in_variant is cleared first, so any failure leaves it 0; a non-null return alone does not
// mean the MDF, NOW and SCO files loaded.
RmBuffer load_variant() {
    server.powers_in_variant = 0;
    const std::string& name = server.settings.variant_name;

    // Only a name the folder listing gave ever becomes part of a path.
    const std::vector<std::string> offered = list_variants();
    if (name.empty() || std::find(offered.begin(), offered.end(), name) == offered.end()) {
        log_error("Variant %s is not in the variants folder", name.c_str());
        return nullptr;
    }

    // The names come first: the other three files are written with them.
    RmBuffer rm = read_rm_file(variant_file_path(name, ".rem"));

    const std::string mdf_path = variant_file_path(name, MDF_EXTENSION);
    bool ok = read_message_file(mdf_path, server.mdf_message);
    std::int32_t powers = -1;
    if (ok) {
        powers = variant_power_count(server.mdf_message);
        if (powers < 0) {
            log_error("No power list in %s", mdf_path.c_str());
            ok = false;
        }
    }

    TokenSeq message;
    Turn turn;
    if (ok) {
        const std::string now_path = variant_file_path(name, ".now");
        ok = read_message_file(now_path, message);
        if (ok && !starting_turn(message, turn)) {
            log_error("No starting turn in %s", now_path.c_str());
            ok = false;
        }
        if (ok) {
            server.initial_turn = turn;
            // The starting NOW is kept under its own turn, which also becomes the initial turn.
            server.now_by_turn[turn] = message;
        }
    }
    if (ok) {
        ok = read_message_file(variant_file_path(name, ".sco"), message);
        // The SCO file is not checked for a turn; it is stored under the turn taken from the NOW
        // file.
        if (ok) server.sco_by_turn[server.initial_turn] = message;
    }

    if (ok && rm != nullptr) server.powers_in_variant = powers;
    return rm;
}

// Every error line from the rule loader is logged before the result is returned.
bool load_syntax_rules(const std::string& path) {
    const SyntaxLoadResult result = SyntaxRuleTable::load_instance(path);
    for (const std::string& line : result.errors) log_error("%s", line.c_str());
    return result.ok;
}

// Yields MAP followed by the bracketed name as text, such as MAP ( 'small' ).
TokenSeq map_name_message(std::string_view variant_name) {
    TokenSeq name;
    name.set_text(variant_name);
    return MAP & name;
}

}  // namespace arbitrix
