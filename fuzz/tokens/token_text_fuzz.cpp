// The text form: any text into set_from_text, then the printed form of what was parsed and its reparse.
//
// Input: the text itself, every byte of it (no terminator; NUL bytes are characters like any other).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "token.h"
#include "token_seq.h"

namespace arbitrix::fuzz {
namespace {

// Whether the message prints as a text that parses back to it. Parsed messages hold numbers, named
// tokens and text; only a text apostrophe prints as something else (a lone apostrophe, which ends the
// quoted run when read back).
bool reparses(const TokenSeq& seq) {
    for (std::int32_t i = 0; i < seq.length(); ++i)
        if (seq[i] == Token::from_char('\'')) return false;
    return true;
}

void check_parse(std::string_view text, TokenSeq& seq) {
    const TokenSeq before(seq);
    const std::int32_t r = seq.set_from_text(text);
    const std::int32_t length = static_cast<std::int32_t>(text.size());
    if (r != -1) {
        require(r >= 0 && r <= length, "an error position lies within the text or at its end");
        require(seq == before, "a failed parse leaves the sequence as it was");
        return;
    }
    require(seq.length() >= 0 && seq.length() <= length, "a parse gives at most one token per character");
    require(scan(seq.data(), seq.length()).failure == -1, "a parsed message balances");
    for (std::int32_t i = 0; i < seq.length(); ++i)
        require(!seq[i].is_rule_pseudo_token() && !seq[i].is_end_of_message(),
                "parsed tokens are names, numbers and text");

    const std::string printed = seq.to_text();
    if (!reparses(seq)) return;
    TokenSeq back;
    require(back.set_from_text(printed) == -1, "the printed form parses");
    require(back == seq, "the printed form parses back to the same message");
    require(back.to_text() == printed, "printing is a fixed point");
}

}  // namespace
}  // namespace arbitrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace arbitrix;
    using namespace arbitrix::fuzz;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TokenSeq none;
    check_parse(text, none);
    TokenSeq some = HLO & AUS;
    check_parse(text, some);
    return 0;
}
