// The variant loader: a variant's four files from the variants folder of the working directory, read once
// at start-up after the setup dialog.
//
//   <name>.rem  the names of the variant's powers and provinces with their token values; becomes the
//               representation message (RM) the protocol library sends every client, and replaces the
//               power and province names of the token name table
//   <name>.mdf  the map, one token message in text form (kept as server.mdf_message)
//   <name>.now  the starting position (server.now_by_turn[server.initial_turn])
//   <name>.sco  the starting supply centres (server.sco_by_turn[server.initial_turn])
//
// Every failure writes one line to the error log. GUI thread only.
#ifndef ARBITRIX_APP_VARIANT_LOADER_H
#define ARBITRIX_APP_VARIANT_LOADER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "syntax_rules.h"
#include "token_seq.h"

namespace arbitrix {

// The folder of the variant files, under the working directory.
inline constexpr const char* VARIANT_FOLDER = "variants";

// The most entries an RM can carry: its body length (6 bytes an entry) is a 16-bit field.
inline constexpr std::int32_t MAX_RM_ENTRIES = 0xFFFF / 6;

// A raw representation message: the 4-byte header (type 1, spare 0, body length) and 6 bytes per entry
// (token, three name characters, 0), every 16-bit field in network byte order. Owned by the caller, who
// hands it to zrp_server_set_rm (the library keeps its own copy) and then lets it go.
using RmBuffer = std::unique_ptr<std::uint8_t[]>;

// The whole length of an RM in bytes (4 + its body length); 0 for null.
std::size_t rm_size(const std::uint8_t* rm) noexcept;

// The variants on offer: the stem of every regular file "<stem>.mdf" in folder (the name without its
// ".mdf"; "a.b.mdf" lists as "a.b"), in no particular order. Empty when the folder cannot be read.
// These names are the only ones load_variant accepts.
std::vector<std::string> list_variants(const std::string& folder = VARIANT_FOLDER);

// The path of one of a variant's files: folder, the platform's separator, name and extension
// (".rem", ".mdf", ".now" or ".sco").
std::string variant_file_path(std::string_view name, std::string_view extension,
                              const std::string& folder = VARIANT_FOLDER);

// Loads the variant named by server.settings.variant_name from VARIANT_FOLDER. Returns the RM, or null when
// the .rem file failed (or the name is not one list_variants gives). Sets server.mdf_message,
// server.initial_turn, the starting entries of server.now_by_turn and server.sco_by_turn, and
// server.powers_in_variant: the number of powers in the map's power list, 0 when anything failed (the
// start-up then ends). A failed file stops the reading of the later ones.
RmBuffer load_variant();

// Reads a .rem file into an RM and puts its names into the token name table in place of the standard
// power and province names (when it has at least one entry). Null when the file cannot be opened, its
// count is negative or too large for one message, or an entry line is malformed (no colon, or a name
// that is not exactly three characters); a name or token the table already has is logged and skipped,
// the entry stays in the RM.
RmBuffer read_rm_file(const std::string& path);

// Reads a file holding one token message in text form over any number of lines (each right-trimmed,
// joined by single blanks) and parses it with the current names. True with out set; false with out
// unchanged and an error-log line written.
bool read_message_file(const std::string& path, TokenSeq& out);

// Loads the syntax rules from path into the process's rule table; call it after load_variant, once the
// variant's names are in the name table. Every problem goes to the error log as one line; false when the
// rules cannot be used (the file cannot be opened, or its grammar is refused), and the start-up then ends
// as for a variant that cannot be loaded.
bool load_syntax_rules(const std::string& path = SYNTAX_RULE_FILE);

// A number read as the C runtime's atoi reads it: leading white space, an optional sign, digits; no
// digits give 0. A value beyond the range of int32 gives its nearest end.
std::int32_t leading_integer(std::string_view text) noexcept;

// The map name message MAP ( 'name' ): the name as text tokens, one per byte, whatever its characters.
TokenSeq map_name_message(std::string_view variant_name);

}  // namespace arbitrix

#endif
