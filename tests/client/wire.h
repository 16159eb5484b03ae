// The client's side of zrplink's host-order representation: game messages (DM) built from and read
// into TokenSeq, the representation message's names, and the library's local reports.
//
// Host-order representation: a 4-byte header (u8 type, u8 spare, u16 body length) and the body, the
// length and every 16-bit field in the host's byte order. A local message's body is a u32 error code,
// a u16 event and two spare bytes.
#ifndef ARBITRIX_TESTS_CLIENT_WIRE_H
#define ARBITRIX_TESTS_CLIENT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "token_seq.h"

namespace arbitrix::bot {

using Bytes = std::vector<std::uint8_t>;

// A DM in the host-order representation; a sequence without a message gives a DM of no tokens.
Bytes encode_dm(const TokenSeq& message);

// One message from the library, read.
struct Inbound {
    enum class Kind {
        Local,           // a local report: event and error
        Representation,  // the server's RM: names
        Game,            // a DM: message
        Malformed,       // too short, a length that disagrees with the bytes, an odd DM body, or
                         // tokens whose brackets do not balance
        Other,           // any other message type (never delivered to a client by the library)
    };
    Kind kind = Kind::Malformed;
    std::uint8_t type = 0;
    std::uint16_t event = 0;
    std::uint32_t error = 0;
    TokenSeq message;
    std::vector<std::pair<Token, std::string>> names;  // RM items: token and its three-letter name
    std::string problem;                               // what is wrong with a Malformed message
};

Inbound decode_inbound(const std::uint8_t* data, std::size_t length);

// A local message in the host-order representation, as the library reports one (for tests).
Bytes encode_local(std::uint16_t event, std::uint32_t error);
// An RM in the host-order representation with the given items (for tests).
Bytes encode_rm(const std::vector<std::pair<Token, std::string>>& names);

// Puts the RM's power and province names into the process-wide name table in place of the ones it
// holds, so that texts and logs show the variant's names. Names of other categories are left alone;
// an RM without power or province items changes nothing.
void apply_representation_names(const std::vector<std::pair<Token, std::string>>& names);

}  // namespace arbitrix::bot

#endif
