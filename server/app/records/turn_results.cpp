// The results of past turns, kept as their tokens.
#include "turn_results.h"

#include <algorithm>
#include <cstring>

namespace arbitrix {

void TurnResults::add(const Turn& turn, const std::vector<TokenSeq>& messages) {
    std::size_t tokens = 0;
    for (const TokenSeq& message : messages) tokens += static_cast<std::size_t>(std::max(message.length(), 0));
    Filed& filed = turns_[turn];
    // Sized once: a turn's results are filed together and never grow afterwards.
    filed.tokens.reserve(filed.tokens.size() + tokens);
    filed.ends.reserve(filed.ends.size() + messages.size());
    for (const TokenSeq& message : messages) {
        if (message.length() < 0) continue;
        // Tokens are trivially copyable: the room is made, then filled in one copy.
        const std::size_t at = filed.tokens.size();
        filed.tokens.resize(at + static_cast<std::size_t>(message.length()));
        if (message.length() > 0)
            std::memcpy(filed.tokens.data() + at, message.data(),
                        sizeof(Token) * static_cast<std::size_t>(message.length()));
        filed.ends.push_back(static_cast<std::uint32_t>(filed.tokens.size()));
    }
    if (filed.ends.empty()) turns_.erase(turn);
}

void TurnResults::add(const Turn& turn, const std::vector<Token>& tokens, const std::vector<std::uint32_t>& ends) {
    if (ends.empty()) return;
    Filed& filed = turns_[turn];
    const auto base = static_cast<std::uint32_t>(filed.tokens.size());
    const std::uint32_t used = ends.back();
    // Tokens are trivially copyable: the room is made, then filled in one copy.
    filed.tokens.resize(base + used);
    if (used > 0) std::memcpy(filed.tokens.data() + base, tokens.data(), sizeof(Token) * used);
    filed.ends.reserve(filed.ends.size() + ends.size());
    for (const std::uint32_t end : ends) filed.ends.push_back(base + end);
}

std::size_t TurnResults::count(const Turn& turn) const {
    const auto found = turns_.find(turn);
    return found == turns_.end() ? 0 : found->second.ends.size();
}

std::vector<TokenSeq> TurnResults::of(const Turn& turn) const {
    std::vector<TokenSeq> out;
    each_of(turn, [&out](const TokenSeq& message) { out.push_back(message); });
    return out;
}

}  // namespace arbitrix
