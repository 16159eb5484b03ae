/*
 * Converts between tokens or names and the framed byte messages of the link. Each message is a
 * header of ZRP_MSG_HDR_SIZE bytes, with the type in byte 0 and the body length in bytes 2–3,
 * followed by the body. The encoders get a zero-filled buffer from header() and copy their fields
 * in with memcpy in host byte order. decode_inbound checks the announced length against the
 * buffer, then parses the body by type into an Inbound that carries either a kind or a problem.
 * apply_representation_names loads an RM's power and province names into the process-wide name
 * table.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

#include "token_names.h"
#include "zrplink.h"

namespace arbitrix::bot {

namespace {

// The buffer is zero-filled, so byte 1 and any unwritten body bytes are 0. The length is cut to 16
// bits.
Bytes header(std::uint8_t type, std::size_t body) {
    Bytes out(ZRP_MSG_HDR_SIZE + body, 0);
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
    // A negative length is treated as an empty message.
    const std::size_t n = message.length() > 0 ? static_cast<std::size_t>(message.length()) : 0;
    Bytes out = header(ZRP_MSG_TYPE_DM, 2 * n);
    if (n > 0) std::memcpy(&out[ZRP_MSG_HDR_SIZE], message.data(), 2 * n);
    return out;
}

// The error comes first and the event follows, the same order decode_inbound reads them in.
Bytes encode_local(std::uint16_t event, std::uint32_t error) {
    Bytes out = header(ZRP_MSG_TYPE_LM, ZRP_LM_BODY_SIZE);
    std::memcpy(&out[4], &error, 4);
    std::memcpy(&out[8], &event, 2);
    return out;
}

Bytes encode_rm(const std::vector<std::pair<Token, std::string>>& names) {
    Bytes out = header(ZRP_MSG_TYPE_RM, ZRP_REP_ITEM_SIZE * names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each item holds the token value in its first 2 bytes and then at most 3 name characters.
        // A shorter name leaves zero bytes behind it, which is where the decoder stops reading the
        // name.
        std::uint8_t* item = &out[ZRP_MSG_HDR_SIZE + ZRP_REP_ITEM_SIZE * i];
        std::memcpy(item, &names[i].first.value, 2);
        std::memcpy(item + 2, names[i].second.data(), std::min<std::size_t>(3, names[i].second.size()));
    }
    return out;
}

Inbound decode_inbound(const std::uint8_t* data, std::size_t length) {
    Inbound in;
    if (data == nullptr || length < ZRP_MSG_HDR_SIZE) {
        in.problem = "message shorter than its header";
        return in;
    }
    in.type = data[0];
    std::uint16_t body = 0;
    std::memcpy(&body, data + 2, 2);
    // The length must match exactly, so a header announcing 6 body bytes needs exactly
    // ZRP_MSG_HDR_SIZE + 6 bytes. Both trailing and missing bytes are rejected.
    if (ZRP_MSG_HDR_SIZE + std::size_t{body} != length) {
        in.problem = "header length " + std::to_string(body) + " for a body of " +
                     std::to_string(length - ZRP_MSG_HDR_SIZE) + " bytes";
        return in;
    }
    const std::uint8_t* p = data + ZRP_MSG_HDR_SIZE;
    switch (in.type) {
        case ZRP_MSG_TYPE_LM:
            if (body != ZRP_LM_BODY_SIZE) {
                in.problem = "local message body of " + std::to_string(body) + " bytes";
                return in;
            }
            std::memcpy(&in.error, p, 4);
            std::memcpy(&in.event, p + 4, 2);
            in.kind = Inbound::Kind::Local;
            return in;
        case ZRP_MSG_TYPE_RM:
            if (body % ZRP_REP_ITEM_SIZE != 0) {
                in.problem = "representation body of " + std::to_string(body) + " bytes";
                return in;
            }
            for (std::size_t i = 0; i < body / ZRP_REP_ITEM_SIZE; ++i) {
                const std::uint8_t* item = p + ZRP_REP_ITEM_SIZE * i;
                std::uint16_t value = 0;
                std::memcpy(&value, item, 2);
                std::string name;
                // The name ends at the first zero byte or at the end of the item.
                for (std::size_t c = 2; c < ZRP_REP_ITEM_SIZE && item[c] != 0; ++c)
                    name.push_back(static_cast<char>(item[c]));
                in.names.emplace_back(Token(value), std::move(name));
            }
            in.kind = Inbound::Kind::Representation;
            return in;
        case ZRP_MSG_TYPE_DM: {
            if (body % 2 != 0) {
                in.problem = "game message body of odd length " + std::to_string(body);
                return in;
            }
            std::vector<Token> tokens(body / 2);
            if (!tokens.empty()) std::memcpy(tokens.data(), p, body);
            // set_tokens returns -1 when the brackets balance; otherwise it returns the index of
            // the token where they fail.
            const std::int32_t r = in.message.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size()));
            if (r != -1) {
                in.problem = "brackets do not balance at token " + std::to_string(r);
                return in;
            }
            in.kind = Inbound::Kind::Game;
            return in;
        }
        // Unknown types are not an error: they get kind Other and no problem.
        default:
            in.kind = Inbound::Kind::Other;
            return in;
    }
}

void apply_representation_names(const std::vector<std::pair<Token, std::string>>& names) {
    bool any = false;
    for (const auto& [token, name] : names) any = any || is_power_or_province(token);
    // An RM with no power or province entries leaves the table untouched. Otherwise every existing
    // power and province name is removed first, so no old name survives next to the new ones.
    // Other entries are ignored.
    if (!any) return;
    TokenNameTable& table = TokenNameTable::instance();
    table.remove_power_and_province_names();
    for (const auto& [token, name] : names)
        if (is_power_or_province(token)) table.add(token, name);
}

}  // namespace arbitrix::bot
