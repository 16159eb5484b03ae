#include "wire.h"

#include <algorithm>
#include <cstring>

#include "token_names.h"

namespace arbitrix::bot {

namespace {

constexpr std::uint8_t TYPE_RM = 1;
constexpr std::uint8_t TYPE_DM = 2;
constexpr std::uint8_t TYPE_LM = 255;
constexpr std::size_t HEADER = 4;
constexpr std::size_t RM_ITEM = 6;
constexpr std::size_t LM_BODY = 8;

Bytes header(std::uint8_t type, std::size_t body) {
    Bytes out(HEADER + body, 0);
    out[0] = type;
    const auto length = static_cast<std::uint16_t>(body);
    std::memcpy(&out[2], &length, 2);
    return out;
}

bool is_power_or_province(Token t) {
    return t.category() == CAT_POWER || (t.category() >= CAT_PROVINCE && t.category() <= CAT_PROVINCE_LAST);
}

}  // namespace

Bytes encode_dm(const TokenSeq& message) {
    const std::size_t n = message.length() > 0 ? static_cast<std::size_t>(message.length()) : 0;
    Bytes out = header(TYPE_DM, 2 * n);
    if (n > 0) std::memcpy(&out[HEADER], message.data(), 2 * n);
    return out;
}

Bytes encode_local(std::uint16_t event, std::uint32_t error) {
    Bytes out = header(TYPE_LM, LM_BODY);
    std::memcpy(&out[4], &error, 4);
    std::memcpy(&out[8], &event, 2);
    return out;
}

Bytes encode_rm(const std::vector<std::pair<Token, std::string>>& names) {
    Bytes out = header(TYPE_RM, RM_ITEM * names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::uint8_t* item = &out[HEADER + RM_ITEM * i];
        std::memcpy(item, &names[i].first.value, 2);
        std::memcpy(item + 2, names[i].second.data(), std::min<std::size_t>(3, names[i].second.size()));
    }
    return out;
}

Inbound decode_inbound(const std::uint8_t* data, std::size_t length) {
    Inbound in;
    if (data == nullptr || length < HEADER) {
        in.problem = "message shorter than its header";
        return in;
    }
    in.type = data[0];
    std::uint16_t body = 0;
    std::memcpy(&body, data + 2, 2);
    if (HEADER + body != length) {
        in.problem = "header length " + std::to_string(body) + " for a body of " + std::to_string(length - HEADER) +
                     " bytes";
        return in;
    }
    const std::uint8_t* p = data + HEADER;
    switch (in.type) {
    case TYPE_LM:
        if (body != LM_BODY) {
            in.problem = "local message body of " + std::to_string(body) + " bytes";
            return in;
        }
        std::memcpy(&in.error, p, 4);
        std::memcpy(&in.event, p + 4, 2);
        in.kind = Inbound::Kind::Local;
        return in;
    case TYPE_RM:
        if (body % RM_ITEM != 0) {
            in.problem = "representation body of " + std::to_string(body) + " bytes";
            return in;
        }
        for (std::size_t i = 0; i < body / RM_ITEM; ++i) {
            const std::uint8_t* item = p + RM_ITEM * i;
            std::uint16_t value = 0;
            std::memcpy(&value, item, 2);
            std::string name;
            for (std::size_t c = 2; c < RM_ITEM && item[c] != 0; ++c) name.push_back(static_cast<char>(item[c]));
            in.names.emplace_back(Token(value), std::move(name));
        }
        in.kind = Inbound::Kind::Representation;
        return in;
    case TYPE_DM: {
        if (body % 2 != 0) {
            in.problem = "game message body of odd length " + std::to_string(body);
            return in;
        }
        std::vector<Token> tokens(body / 2);
        if (!tokens.empty()) std::memcpy(tokens.data(), p, body);
        const std::int32_t r = in.message.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size()));
        if (r != -1) {
            in.problem = "brackets do not balance at token " + std::to_string(r);
            return in;
        }
        in.kind = Inbound::Kind::Game;
        return in;
    }
    default:
        in.kind = Inbound::Kind::Other;
        return in;
    }
}

void apply_representation_names(const std::vector<std::pair<Token, std::string>>& names) {
    bool any = false;
    for (const auto& [token, name] : names) any = any || is_power_or_province(token);
    if (!any) return;
    TokenNameTable& table = TokenNameTable::instance();
    table.remove_power_and_province_names();
    for (const auto& [token, name] : names)
        if (is_power_or_province(token)) table.add(token, name);
}

}  // namespace arbitrix::bot
