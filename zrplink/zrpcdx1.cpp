// String codec: messages as text. See zrpcdx1.h for the text form.
#include "zrpcdx1.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "win32.h"
#include "zrpmsg.h"
#include "zrptrace.h"

// The library's own names, independent of any application's name table. Powers (0x41) and provinces
// (0x50 to 0x57) are the names an RM replaces.
const ZRP_TOKEN_CATEGORY zrp_token_table[ZRP_TOKEN_CATEGORIES] = {
    {0x40, 2, {{"(", 0x00}, {")", 0x01}}},
    {0x41,
     7,
     {{"AUS", 0x00}, {"ENG", 0x01}, {"FRA", 0x02}, {"GER", 0x03}, {"ITA", 0x04}, {"RUS", 0x05}, {"TUR", 0x06}}},
    {0x42, 2, {{"AMY", 0x00}, {"FLT", 0x01}}},
    {0x43,
     11,
     {{"CTO", 0x20},
      {"CVY", 0x21},
      {"HLD", 0x22},
      {"MTO", 0x23},
      {"SUP", 0x24},
      {"VIA", 0x25},
      {"DSB", 0x40},
      {"RTO", 0x41},
      {"BLD", 0x80},
      {"REM", 0x81},
      {"WVE", 0x82}}},
    {0x44, 20, {{"MBV", 0x00}, {"BPR", 0x01}, {"CST", 0x02}, {"ESC", 0x03}, {"FAR", 0x04}, {"HSC", 0x05}, {"NAS", 0x06},
                {"NMB", 0x07}, {"NMR", 0x08}, {"NRN", 0x09}, {"NRS", 0x0A}, {"NSA", 0x0B}, {"NSC", 0x0C}, {"NSF", 0x0D},
                {"NSP", 0x0E}, {"NST", 0x0F}, {"NSU", 0x10}, {"NVR", 0x11}, {"NYU", 0x12}, {"YSC", 0x13}}},
    {0x45,
     7,
     {{"SUC", 0x00}, {"BNC", 0x01}, {"CUT", 0x02}, {"DSR", 0x03}, {"FLD", 0x04}, {"NSO", 0x05}, {"RET", 0x06}}},
    {0x46,
     8,
     {{"NCS", 0x00},
      {"NEC", 0x02},
      {"ECS", 0x04},
      {"SEC", 0x06},
      {"SCS", 0x08},
      {"SWC", 0x0A},
      {"WCS", 0x0C},
      {"NWC", 0x0E}}},
    {0x47, 5, {{"SPR", 0x00}, {"SUM", 0x01}, {"FAL", 0x02}, {"AUT", 0x03}, {"WIN", 0x04}}},
    {0x48, 30, {{"CCD", 0x00}, {"DRW", 0x01}, {"FRM", 0x02}, {"GOF", 0x03}, {"HLO", 0x04}, {"HST", 0x05},
                {"HUH", 0x06}, {"IAM", 0x07}, {"LOD", 0x08}, {"MAP", 0x09}, {"MDF", 0x0A}, {"MIS", 0x0B},
                {"NME", 0x0C}, {"NOT", 0x0D}, {"NOW", 0x0E}, {"OBS", 0x0F}, {"OFF", 0x10}, {"ORD", 0x11},
                {"OUT", 0x12}, {"PRN", 0x13}, {"REJ", 0x14}, {"SCO", 0x15}, {"SLO", 0x16}, {"SND", 0x17},
                {"SUB", 0x18}, {"SVE", 0x19}, {"THX", 0x1A}, {"TME", 0x1B}, {"YES", 0x1C}, {"ADM", 0x1D}}},
    {0x49,
     14,
     {{"AOA", 0x00},
      {"BTL", 0x01},
      {"ERR", 0x02},
      {"LVL", 0x03},
      {"MRT", 0x04},
      {"MTL", 0x05},
      {"NPB", 0x06},
      {"NPR", 0x07},
      {"PDA", 0x08},
      {"PTL", 0x09},
      {"RTL", 0x0A},
      {"UNO", 0x0B},
      {"EPP", 0x0C},
      {"DSD", 0x0D}}},
    {0x4A, 34, {{"ALY", 0x00}, {"AND", 0x01}, {"BWX", 0x02}, {"DMZ", 0x03}, {"ELS", 0x04}, {"EXP", 0x05}, {"FCT", 0x06},
                {"FOR", 0x07}, {"FWD", 0x08}, {"HOW", 0x09}, {"IDK", 0x0A}, {"IFF", 0x0B}, {"INS", 0x0C}, {"IOU", 0x0D},
                {"OCC", 0x0E}, {"ORR", 0x0F}, {"PCE", 0x10}, {"POB", 0x11}, {"PPT", 0x12}, {"PRP", 0x13}, {"QRY", 0x14},
                {"SCD", 0x15}, {"SRY", 0x16}, {"SUG", 0x17}, {"THK", 0x18}, {"THN", 0x19}, {"TRY", 0x1A}, {"UOM", 0x1B},
                {"VSS", 0x1C}, {"WHT", 0x1D}, {"WHY", 0x1E}, {"XDO", 0x1F}, {"XOY", 0x20}, {"YDO", 0x21}}},
    {0x50,
     7,
     {{"BOH", 0x00}, {"BUR", 0x01}, {"GAL", 0x02}, {"RUH", 0x03}, {"SIL", 0x04}, {"TYR", 0x05}, {"UKR", 0x06}}},
    {0x51,
     7,
     {{"BUD", 0x07}, {"MOS", 0x08}, {"MUN", 0x09}, {"PAR", 0x0A}, {"SER", 0x0B}, {"VIE", 0x0C}, {"WAR", 0x0D}}},
    {0x52,
     19,
     {{"ADR", 0x0E},
      {"AEG", 0x0F},
      {"BAL", 0x10},
      {"BAR", 0x11},
      {"BLA", 0x12},
      {"EAS", 0x13},
      {"ECH", 0x14},
      {"GOB", 0x15},
      {"GOL", 0x16},
      {"HEL", 0x17},
      {"ION", 0x18},
      {"IRI", 0x19},
      {"MAO", 0x1A},
      {"NAO", 0x1B},
      {"NTH", 0x1C},
      {"NWG", 0x1D},
      {"SKA", 0x1E},
      {"TYS", 0x1F},
      {"WES", 0x20}}},
    {0x53, 0, {}},
    {0x54,
     15,
     {{"ALB", 0x21},
      {"APU", 0x22},
      {"ARM", 0x23},
      {"CLY", 0x24},
      {"FIN", 0x25},
      {"GAS", 0x26},
      {"LVN", 0x27},
      {"NAF", 0x28},
      {"PIC", 0x29},
      {"PIE", 0x2A},
      {"PRU", 0x2B},
      {"SYR", 0x2C},
      {"TUS", 0x2D},
      {"WAL", 0x2E},
      {"YOR", 0x2F}}},
    {0x55, 24, {{"ANK", 0x30}, {"BEL", 0x31}, {"BER", 0x32}, {"BRE", 0x33}, {"CON", 0x34}, {"DEN", 0x35},
                {"EDI", 0x36}, {"GRE", 0x37}, {"HOL", 0x38}, {"KIE", 0x39}, {"LON", 0x3A}, {"LVP", 0x3B},
                {"MAR", 0x3C}, {"NAP", 0x3D}, {"NWY", 0x3E}, {"POR", 0x3F}, {"ROM", 0x40}, {"RUM", 0x41},
                {"SEV", 0x42}, {"SMY", 0x43}, {"SWE", 0x44}, {"TRI", 0x45}, {"TUN", 0x46}, {"VEN", 0x47}}},
    {0x56, 0, {}},
    {0x57, 3, {{"BUL", 0x48}, {"SPA", 0x49}, {"STP", 0x4A}}},
    {0x00, 0, {}},
};

// Tokens whose high byte is this category each carry one character in their low byte. The encoder
// writes a run of them as one quoted text, and decode_string builds them back as 0x4B00 |
// character.
#define ZRP_TOKEN_TEXT_CATEGORY 0x4B
// Tokens below this value are integers, and the encoder prints their low 14 bits in decimal. For
// example, token 0x007B is written as "123".
#define ZRP_TOKEN_INTEGER_LIMIT 0x4000
// Bit of the encoder's flags word that is set while a quoted text is open and cleared when the
// closing apostrophe is written.
#define ZRP_STRING_FLAG_IN_QUOTE 0x01u

// Local-message texts by event.
static const char* const zrp_codex_string_lm_text[] = {
    "<<< CONNECT",   ">>> CONNECTED - ", "<<< LISTEN",   ">>> OUT OF MEMORY",
    ">>> ACCEPT - ", ">>> READ - ",      ">>> WRITE - ", ">>> CLOSE - ",
};
// Number of local events that have a text. encode_lm uses it as the bound on the event index it
// reads from an LM.
#define ZRP_LOCAL_EVENTS (sizeof zrp_codex_string_lm_text / sizeof zrp_codex_string_lm_text[0])

// Only these two texts decode into local messages, and only when they match exactly. They match
// the first and third entries of the text table.
static const char zrp_connect_request[] = "<<< CONNECT";
static const char zrp_listen_request[] = "<<< LISTEN";

// Releases whatever initialise managed to build. Either table may still be NULL after a partial
// failure, so each is checked. The lock is destroyed unconditionally, so this must only run after
// pthread_rwlock_init has succeeded.
static void zrp_codex_string_free_data(ZRP_CODEX_STRING_DATA* data) {
    if (data->representation_table != NULL) {
        osk_hash_terminate(data->representation_table);
    }
    if (data->token_table != NULL) {
        osk_hash_terminate(data->token_table);
    }
    pthread_rwlock_destroy(&data->lock);
    free(data);
}

// Builds two hash tables over the built-in names: one from name to 2-byte token and one from token
// to name. Later RMs replace power and province pairs in both tables, under the lock. Any failure
// releases everything already built and returns NULL, so the caller gets either complete data or
// none.
void* zrp_codex_string_initialise(void) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_initialise");
    ZRP_CODEX_STRING_DATA* data = static_cast<ZRP_CODEX_STRING_DATA*>(malloc(sizeof *data));
    if (data == NULL) {
        ZRP_TRACE("Failed to allocate resources for the codex");
        ZRP_TRACE("RET - Codex Data: %p", static_cast<void*>(NULL));
        return NULL;
    }
    // Both pointers are cleared before either table exists, so free_data can tell which tables
    // were actually created.
    data->representation_table = NULL;
    data->token_table = NULL;
    if (pthread_rwlock_init(&data->lock, NULL) != 0) {
        ZRP_TRACE("Failed to allocate resources for the codex");
        free(data);
        ZRP_TRACE("RET - Codex Data: %p", static_cast<void*>(NULL));
        return NULL;
    }

    // The token table is only attempted when the first table succeeded. A NULL token table
    // therefore covers both failures in the single check below.
    data->representation_table = osk_hash_initialise(ZRP_CODEX_STRING_TABLE_SIZE);
    if (data->representation_table != NULL) {
        data->token_table = osk_hash_initialise(ZRP_CODEX_STRING_TABLE_SIZE);
    }
    if (data->token_table == NULL) {
        ZRP_TRACE("Failed to allocate a hash table");
        zrp_codex_string_free_data(data);
        ZRP_TRACE("RET - Codex Data: %p", static_cast<void*>(NULL));
        return NULL;
    }

    // The closing row has a count of 0, so it adds nothing.
    for (const ZRP_TOKEN_CATEGORY& row : zrp_token_table) {
        for (uint8_t i = 0; i < row.count; i++) {
            const ZRP_TOKEN_NAME& entry = row.names[i];
            uint8_t token[2];
            // The key has the category in its high byte and the index in its low byte, stored in
            // host order. For example, AUS gives 0x4100 and ENG gives 0x4101. Every lookup below
            // builds its key the same way.
            zrp_put_host16(token, static_cast<uint16_t>(row.category << 8 | entry.index));
            // The key length excludes the NUL, so names are stored without a terminator.
            // decode_token therefore looks up exactly 1 or 3 bytes of text.
            uint8_t name_len = static_cast<uint8_t>(strlen(entry.name));
            // Each pair is entered in both directions. A failure in either direction abandons the
            // whole codec rather than leaving a one-way mapping.
            if (osk_hash_update_entry(data->representation_table, entry.name, name_len, token, 2, 0) !=
                    OSK_RETURN_SUCCESS ||
                osk_hash_update_entry(data->token_table, token, 2, entry.name, name_len, 0) != OSK_RETURN_SUCCESS) {
                ZRP_TRACE("Failed to add an entry to a hash table");
                zrp_codex_string_free_data(data);
                ZRP_TRACE("RET - Codex Data: %p", static_cast<void*>(NULL));
                return NULL;
            }
        }
    }
    ZRP_TRACE("RET - Codex Data: %p", static_cast<void*>(data));
    return data;
}

// Tolerates NULL. The pointers are cleared after each table is released so that free_data does not
// release them a second time.
void zrp_codex_string_terminate(void* codex) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_terminate");
    ZRP_TRACE("IN     codex = %p", codex);
    ZRP_CODEX_STRING_DATA* data = static_cast<ZRP_CODEX_STRING_DATA*>(codex);
    if (data == NULL) {
        return;
    }
    ZRP_TRACE("Free the representation hash table");
    osk_hash_terminate(data->representation_table);
    data->representation_table = NULL;
    ZRP_TRACE("Free the token hash table");
    osk_hash_terminate(data->token_table);
    data->token_table = NULL;
    zrp_codex_string_free_data(data);
}

/* ---- Encoding ---------------------------------------------------------------------------------- */

// Appends the operating system's text for err, at most 100 characters, without its line end.
static void zrp_codex_string_append_error_text(char* out, size_t room, uint32_t err) {
    // Holds up to ZRP_CODEX_STRING_ERROR_TEXT_SIZE characters plus a NUL.
    char text[ZRP_CODEX_STRING_ERROR_TEXT_SIZE + 1];
    size_t n = FormatMessage(err, text, sizeof text);
    // Clamps a length reported as larger than the buffer, so the loop below only reads inside
    // text.
    if (n >= sizeof text) {
        n = sizeof text - 1;
    }
    // Strips the trailing CR and LF that the system text ends with.
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) {
        n--;
    }
    // room counts the terminating NUL, so at most room - 1 characters are copied. Callers must
    // pass a room of at least 1.
    if (n >= room) {
        n = room - 1;
    }
    memcpy(out, text, n);
    out[n] = '\0';
}

// After the header, an LM holds a 4-byte error code followed by a 2-byte event. Both are read with
// memcpy in native order. The result is a malloc'd NUL-terminated text whose length includes the
// NUL.
static int zrp_codex_string_encode_lm(const uint8_t* lm, void** coded) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_encode_lm");
    ZRP_TRACE("IN     lm    = %p", static_cast<const void*>(lm));
    ZRP_TRACE("OUT    coded = %p", static_cast<void*>(coded));
    *coded = NULL;

    uint32_t err;
    uint16_t event;
    memcpy(&err, lm + ZRP_MSG_HDR_SIZE, sizeof err);
    memcpy(&event, lm + ZRP_MSG_HDR_SIZE + 4, sizeof event);
    // An event outside the text table has no text. *coded stays NULL and the length is 0.
    if (event >= ZRP_LOCAL_EVENTS) {
        ZRP_TRACE("Unrecognised local event %d", static_cast<int>(event));
        ZRP_TRACE("RET - Message Length: %d", 0);
        return 0;
    }

    char* text = static_cast<char*>(malloc(ZRP_CODEX_STRING_LM_TEXT_SIZE));
    if (text == NULL) {
        ZRP_TRACE("RET - Message Length: %d", 0);
        return 0;
    }
    // The NUL is copied too, so the text is already terminated when nothing is appended, as for
    // CONNECT and LISTEN without an error.
    size_t len = strlen(zrp_codex_string_lm_text[event]);
    memcpy(text, zrp_codex_string_lm_text[event], len + 1);
    // A nonzero error appends the system's text for it. With no error, every event except the two
    // requests gets "Okay". For example, event 5 with error 0 gives ">>> READ - Okay".
    if (err != 0) {
        ZRP_TRACE("Add the error string");
        zrp_codex_string_append_error_text(text + len, ZRP_CODEX_STRING_LM_TEXT_SIZE - len, err);
    } else if (event != ZRP_LOCAL_EVENT_CONNECT && event != ZRP_LOCAL_EVENT_LISTEN) {
        ZRP_TRACE("No error");
        memcpy(text + len, "Okay", 5);
    }
    // The returned length counts the NUL.
    int result = static_cast<int>(strlen(text)) + 1;
    *coded = text;
    ZRP_TRACE("RET - Message Length: %d", result);
    return result;
}

// Appends one token's piece to the text at *string, which has *string_len bytes of room left.
// Bit 0 of *flags tells whether a quoted text is open. 1 on success, 0 when the room ran out.
static int zrp_codex_string_encode_token(ZRP_CODEX_STRING_DATA* data, uint16_t token, char** string, size_t* string_len,
                                         uint32_t* flags) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_encode_token");
    ZRP_TRACE("IN     data       = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     token      = %u", static_cast<unsigned>(token));
    ZRP_TRACE("IN/OUT string     = %p", static_cast<void*>(*string));
    ZRP_TRACE("IN/OUT string_len = %u", static_cast<unsigned>(*string_len));
    ZRP_TRACE("IN/OUT flags      = %u", static_cast<unsigned>(*flags));

    const int is_text = (token >> 8) == ZRP_TOKEN_TEXT_CATEGORY;
    // A non-text token that follows an open quote first closes it with an apostrophe and a blank.
    // This needs two bytes of room.
    if ((*flags & ZRP_STRING_FLAG_IN_QUOTE) && !is_text) {
        ZRP_TRACE("End of string");
        if (*string_len < 2) {
            ZRP_TRACE("Not enough room for the close quotes and space");
            ZRP_TRACE("RET - Success? %d", 0);
            return 0;
        }
        ZRP_TRACE("Enough room for the close quotes and space");
        (*string)[0] = '\'';
        (*string)[1] = ' ';
        *string += 2;
        *string_len -= 2;
        *flags &= ~ZRP_STRING_FLAG_IN_QUOTE;
    }

    // Every piece fits in 15 characters plus a NUL. Longer names from the table are clipped to
    // that length.
    char piece[16];
    size_t piece_len = 0;
    // Every piece except a character inside a quote is followed by a blank. Characters are packed
    // together between the apostrophes.
    int blank = 1;
    if (token < ZRP_TOKEN_INTEGER_LIMIT) {
        ZRP_TRACE("Integer token");
        piece_len = static_cast<size_t>(snprintf(piece, sizeof piece, "%u", token & 0x3FFFu));
    } else if (is_text) {
        ZRP_TRACE("String token");
        blank = 0;
        // Only the first character of a run opens the quote. For example, 0x4B48 0x4B49 0x4000
        // gives "'HI' ( " before encode_dm trims the final blank.
        if (!(*flags & ZRP_STRING_FLAG_IN_QUOTE)) {
            ZRP_TRACE("First character");
            piece[piece_len++] = '\'';
            *flags |= ZRP_STRING_FLAG_IN_QUOTE;
        } else {
            ZRP_TRACE("Not the first character");
        }
        // The character 0 has no place in a NUL-terminated text: it writes nothing.
        if ((token & 0xFF) != 0) {
            piece[piece_len++] = static_cast<char>(token & 0xFF);
        }
    } else {
        uint8_t key[2];
        zrp_put_host16(key, token);
        void* name = NULL;
        uint32_t name_len = 0;
        // The lookup key is built in host order, matching how initialise and process_rm store
        // tokens.
        if (osk_hash_get_entry(data->token_table, key, 2, &name, &name_len) == OSK_RETURN_SUCCESS) {
            // A name from an RM may be shorter than its 3-byte field.
            piece_len = strnlen(static_cast<const char*>(name), name_len);
            if (piece_len > sizeof piece - 1) {
                piece_len = sizeof piece - 1;
            }
            memcpy(piece, name, piece_len);
        }
        // piece_len is still 0 when the token has no entry or its name is empty.
        if (piece_len == 0) {
            // No name: a placeholder that no decoder takes for a token.
            ZRP_TRACE("No name for token %u", static_cast<unsigned>(token));
            // For example, token 0x4C12 becomes "?4C12". decode_text rejects '?' as an invalid
            // character, so the placeholder never reads back as a token.
            piece_len = static_cast<size_t>(snprintf(piece, sizeof piece, "?%04X", token));
        }
    }

    // One byte beyond the piece must remain. When the piece has a blank, the blank takes that
    // byte.
    if (piece_len + 1 > *string_len) {
        ZRP_TRACE("RET - Success? %d", 0);
        return 0;
    }
    ZRP_TRACE("Enough space for the string");
    memcpy(*string, piece, piece_len);
    *string += piece_len;
    *string_len -= piece_len;
    if (blank) {
        ZRP_TRACE("Need a space");
        **string = ' ';
        *string += 1;
        *string_len -= 1;
    }
    ZRP_TRACE("RET - Success? %d", 1);
    return 1;
}

// Writes the text of a DM into string (string_len bytes), NUL-terminated. 1 on success, 0 when
// the text does not fit.
static int zrp_codex_string_encode_dm(ZRP_CODEX_STRING_DATA* data, const uint8_t* raw, char* string,
                                      size_t string_len) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_encode_dm");
    ZRP_TRACE("IN     data       = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     raw        = %p", static_cast<const void*>(raw));
    ZRP_TRACE("IN     string     = %p", static_cast<void*>(string));
    ZRP_TRACE("IN     string_len = %u", static_cast<unsigned>(string_len));

    // The header's length is the body size in bytes. Each token is 2 bytes, big-endian. A trailing
    // odd byte is never read, because the loop requires offset + 2 to fit within length.
    const uint16_t length = zrp_msg_length(raw);
    const uint8_t* body = raw + ZRP_MSG_HDR_SIZE;
    char* cursor = string;
    size_t room = string_len;
    uint32_t flags = 0;
    int ok = 1;
    // The loop stops at the first token that does not fit.
    for (uint32_t offset = 0; ok && offset + 2 <= length; offset += 2) {
        ZRP_TRACE("Converting another token");
        ok = zrp_codex_string_encode_token(data, zrp_get_be16(body + offset), &cursor, &room, &flags);
    }
    // A quote still open after the last token is closed here, with its blank, under the same
    // two-byte room rule.
    if (ok && (flags & ZRP_STRING_FLAG_IN_QUOTE)) {
        if (room < 2) {
            ZRP_TRACE("Not enough room for the close quotes and space");
            ok = 0;
        } else {
            cursor[0] = '\'';
            cursor[1] = ' ';
            cursor += 2;
        }
    }
    // A failure leaves an empty text so the buffer is never half filled. The caller relies on ok,
    // not on the text.
    if (!ok) {
        ZRP_TRACE("No more space to convert tokens into");
        string[0] = '\0';
    } else if (cursor > string) {
        cursor[-1] = '\0';  // the last element's blank
    } else {
        string[0] = '\0';
    }
    ZRP_TRACE("RET - Success? %d", ok);
    return ok;
}

// Removes the name's entry and, when it points back, the reverse entry of its token. 1 when the
// name was present.
static int zrp_codex_string_remove_name(ZRP_CODEX_STRING_DATA* data, const void* name, uint8_t name_len) {
    void* found = NULL;
    uint32_t found_len = 0;
    if (osk_hash_get_entry(data->representation_table, name, name_len, &found, &found_len) != OSK_RETURN_SUCCESS) {
        return 0;
    }
    uint8_t token[2] = {0, 0};
    // Only a 2-byte value is taken as a token. Any other length removes the name alone.
    const int has_token = found_len == 2;
    if (has_token) {
        memcpy(token, found, 2);
    }
    osk_hash_remove_entry(data->representation_table, name, name_len);
    // The reverse entry goes only when the token still maps back to this very name. A token
    // already rebound to another name keeps that pair.
    if (has_token && osk_hash_get_entry(data->token_table, token, 2, &found, &found_len) == OSK_RETURN_SUCCESS &&
        found_len == name_len && memcmp(found, name, name_len) == 0) {
        osk_hash_remove_entry(data->token_table, token, 2);
    }
    return 1;
}

// Removes the token's entry and, when it points back, the reverse entry of its name. 1 when the
// token was present.
static int zrp_codex_string_remove_token(ZRP_CODEX_STRING_DATA* data, const uint8_t* token) {
    void* found = NULL;
    uint32_t found_len = 0;
    if (osk_hash_get_entry(data->token_table, token, 2, &found, &found_len) != OSK_RETURN_SUCCESS) {
        return 0;
    }
    // The name is copied out before its entry is removed, and the reverse lookup uses the copy.
    // Names longer than 255 bytes are compared by their first 255.
    uint8_t name[255];
    const uint8_t name_len = static_cast<uint8_t>(found_len < sizeof name ? found_len : sizeof name);
    memcpy(name, found, name_len);
    osk_hash_remove_entry(data->token_table, token, 2);
    // An empty name has no reverse entry to look for.
    if (name_len != 0 &&
        osk_hash_get_entry(data->representation_table, name, name_len, &found, &found_len) == OSK_RETURN_SUCCESS &&
        found_len == 2 && memcmp(found, token, 2) == 0) {
        osk_hash_remove_entry(data->representation_table, name, name_len);
    }
    return 1;
}

// Removes the built-in power and province names from both tables, each with whatever the other
// table pairs with it, so that every remaining name maps to exactly one token and back.
static void zrp_codex_string_remove_original(ZRP_CODEX_STRING_DATA* data) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_remove_original");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    for (const ZRP_TOKEN_CATEGORY& row : zrp_token_table) {
        // Only powers (0x41) and provinces (0x50 to 0x57) are removed. Every other category keeps
        // its built-in names after an RM.
        if (row.category != 0x41 && (row.category < 0x50 || row.category > 0x57)) {
            continue;
        }
        ZRP_TRACE("Found a matching category");
        for (uint8_t i = 0; i < row.count; i++) {
            const ZRP_TOKEN_NAME& entry = row.names[i];
            uint8_t token[2];
            zrp_put_host16(token, static_cast<uint16_t>(row.category << 8 | entry.index));
            const uint8_t name_len = static_cast<uint8_t>(strlen(entry.name));
            // These two flags only feed the trace. Removal runs whether or not each half was
            // present.
            const int name_found =
                osk_hash_get_entry(data->representation_table, entry.name, name_len, NULL, NULL) == OSK_RETURN_SUCCESS;
            const int token_found = osk_hash_get_entry(data->token_table, token, 2, NULL, NULL) == OSK_RETURN_SUCCESS;
            zrp_codex_string_remove_name(data, entry.name, name_len);
            zrp_codex_string_remove_token(data, token);
            if (!name_found || !token_found) {
                ZRP_TRACE("Failed to find the token");
            }
        }
    }
}

// The RM body is a sequence of ZRP_REP_ITEM_SIZE items. Each item is a big-endian token followed
// by a 3-byte name. The write lock keeps encode and decode, which hold the read lock, from seeing
// a half-replaced table. An RM with no items changes nothing, so the built-in names stay.
void zrp_codex_string_process_rm(ZRP_CODEX_STRING_DATA* data, const uint8_t* rm) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_process_rm");
    ZRP_TRACE("IN     data = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     rm   = %p", static_cast<const void*>(rm));
    const uint16_t length = zrp_msg_length(rm);
    if (length < ZRP_REP_ITEM_SIZE) {
        ZRP_TRACE("No tokens in the RM");
        return;
    }
    pthread_rwlock_wrlock(&data->lock);
    zrp_codex_string_remove_original(data);
    const uint8_t* body = rm + ZRP_MSG_HDR_SIZE;
    for (uint32_t offset = 0; offset + ZRP_REP_ITEM_SIZE <= length; offset += ZRP_REP_ITEM_SIZE) {
        uint8_t token[2];
        // The wire token is big-endian. It is turned into the host-order key that both tables use.
        zrp_put_host16(token, zrp_get_be16(body + offset));
        const uint8_t* name = body + offset + 2;
        // A later name for a token, or a later token for a name, replaces the earlier pair whole.
        zrp_codex_string_remove_token(data, token);
        zrp_codex_string_remove_name(data, name, 3);
        // The pair is entered in both directions. Unlike in initialise, a failure here drops only
        // this item and the loop continues with the next.
        if (osk_hash_update_entry(data->representation_table, name, 3, token, 2, 1) != OSK_RETURN_SUCCESS ||
            osk_hash_update_entry(data->token_table, token, 2, name, 3, 1) != OSK_RETURN_SUCCESS) {
            ZRP_TRACE("Not enough memory to add items to the hash table");
            // Leave neither half of a pair behind.
            osk_hash_remove_entry(data->representation_table, name, 3);
            osk_hash_remove_entry(data->token_table, token, 2);
        }
    }
    pthread_rwlock_unlock(&data->lock);
}

// Dispatches on the message type. An RM updates the name tables and yields no text. A DM and an LM
// yield a new malloc'd, NUL-terminated text whose length includes the NUL. Every other type yields
// NULL and 0, so raw itself is never returned.
int zrp_codex_string_encode(void* codex, void* raw, void** coded) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_encode");
    ZRP_TRACE("IN     codex = %p", codex);
    ZRP_TRACE("IN     raw   = %p", raw);
    ZRP_TRACE("OUT    coded = %p", static_cast<void*>(coded));
    ZRP_CODEX_STRING_DATA* data = static_cast<ZRP_CODEX_STRING_DATA*>(codex);
    const uint8_t* msg = static_cast<const uint8_t*>(raw);
    *coded = NULL;
    int result = 0;

    switch (zrp_msg_type(msg)) {
        case ZRP_MSG_TYPE_RM:
            ZRP_TRACE("ZRP_MSG_TYPE_RM");
            // Without data, an RM is ignored and the tables stay as they are.
            if (data != NULL) {
                zrp_codex_string_process_rm(data, msg);
            }
            break;
        case ZRP_MSG_TYPE_DM: {
            ZRP_TRACE("ZRP_MSG_TYPE_DM");
            if (data == NULL) {
                // No name tables (the codec is not initialised): no text.
                break;
            }
            // The text is built in a fixed-size buffer and shrunk to its real length afterwards.
            char* text = static_cast<char*>(malloc(ZRP_CODEX_STRING_DM_TEXT_SIZE));
            if (text == NULL) {
                break;
            }
            // The read lock keeps an RM from replacing names while this DM is being written.
            pthread_rwlock_rdlock(&data->lock);
            int ok = zrp_codex_string_encode_dm(data, msg, text, ZRP_CODEX_STRING_DM_TEXT_SIZE);
            pthread_rwlock_unlock(&data->lock);
            if (!ok) {
                // A text cut short would be a different message: deliver nothing.
                ZRP_TRACE("Not enough buffer space for conversion");
                free(text);
                break;
            }
            size_t size = strlen(text) + 1;
            // If shrinking fails, the original buffer is still valid and is delivered as it is.
            char* shrunk = static_cast<char*>(realloc(text, size));
            *coded = shrunk != NULL ? shrunk : text;
            result = static_cast<int>(size);
            ZRP_TRACE("Message encoded as %s", static_cast<char*>(*coded));
            break;
        }
        case ZRP_MSG_TYPE_LM:
            ZRP_TRACE("ZRP_MSG_TYPE_LM");
            result = zrp_codex_string_encode_lm(msg, coded);
            if (*coded != NULL) {
                ZRP_TRACE("Message encoded as %s", static_cast<char*>(*coded));
            }
            break;
        // These types have no text form, so the result is NULL and 0.
        case ZRP_MSG_TYPE_IM:
        case ZRP_MSG_TYPE_EM:
        case ZRP_MSG_TYPE_FM:
            ZRP_TRACE("ZRP_MSG_TYPE_IM/_EM/_FM");
            break;
        default:
            ZRP_TRACE("Unrecognised message type %d", static_cast<int>(zrp_msg_type(msg)));
            break;
    }
    ZRP_TRACE("RET - Length of string: %d", result);
    return result;
}

/* ---- Decoding ---------------------------------------------------------------------------------- */

// The text being decoded: [p, end), never read beyond end.
typedef struct ZRP_STRING_CURSOR {
    const char* p;
    const char* end;
} ZRP_STRING_CURSOR;

// The raw message being built: tokens are written at next, below limit.
typedef struct ZRP_RAW_BUILDER {
    uint8_t* next;
    uint8_t* limit;
} ZRP_RAW_BUILDER;

// Writes one big-endian token. It fails, without writing, when fewer than 2 bytes remain before
// limit.
static int zrp_codex_string_put_token(ZRP_RAW_BUILDER* raw, uint16_t token) {
    if (raw->limit - raw->next < 2) {
        ZRP_TRACE("Too many tokens for the message");
        return 0;
    }
    zrp_put_be16(raw->next, token);
    raw->next += 2;
    return 1;
}

// A quoted text: the opening apostrophe is at coded->p. Each character up to the closing
// apostrophe becomes a text token. 0 when the quote is never closed or the message is full.
static int zrp_codex_string_decode_string(ZRP_STRING_CURSOR* coded, ZRP_RAW_BUILDER* raw_ptr) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_decode_string");
    ZRP_TRACE("IN/OUT coded   = %p", static_cast<const void*>(coded->p));
    ZRP_TRACE("IN/OUT raw_ptr = %p", static_cast<void*>(raw_ptr->next));
    // The scan starts past the opening apostrophe. There is no escape, so a text cannot contain an
    // apostrophe. "''" adds no tokens, and "'HI'" adds 0x4B48 and 0x4B49.
    const char* p = coded->p + 1;
    while (p < coded->end && *p != '\'') {
        ZRP_TRACE("Found another character in the string");
        if (!zrp_codex_string_put_token(raw_ptr, static_cast<uint16_t>(0x4B00 | static_cast<uint8_t>(*p)))) {
            ZRP_TRACE("RET - Success? %d", 0);
            return 0;
        }
        p++;
    }
    if (p >= coded->end) {
        ZRP_TRACE("Quoted text not closed");
        ZRP_TRACE("RET - Success? %d", 0);
        return 0;
    }
    // The cursor resumes after the closing apostrophe.
    coded->p = p + 1;
    ZRP_TRACE("RET - Success? %d", 1);
    return 1;
}

// A run of decimal digits at coded->p: one integer token. 0 when the number needs more than the
// token's 14 bits or the message is full.
static int zrp_codex_string_decode_integer(ZRP_STRING_CURSOR* coded, ZRP_RAW_BUILDER* raw) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_decode_integer");
    ZRP_TRACE("IN/OUT coded = %p", static_cast<const void*>(coded->p));
    ZRP_TRACE("IN     raw   = %p", static_cast<void*>(raw->next));
    uint32_t value = 0;
    const char* p = coded->p;
    // Each digit extends the value. For example, "123" passes through 1 and 12 to 123 and gives
    // token 0x007B.
    while (p < coded->end && *p >= '0' && *p <= '9') {
        ZRP_TRACE("Found another number");
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        // The limit is checked after every digit, so the value never grows past it and cannot
        // wrap.
        if (value > ZRP_CODEX_STRING_MAX_INTEGER) {
            ZRP_TRACE("Number too large for a token");
            ZRP_TRACE("RET - Success? %d", 0);
            return 0;
        }
        p++;
    }
    coded->p = p;
    int ok = zrp_codex_string_put_token(raw, static_cast<uint16_t>(value));
    ZRP_TRACE("RET - Success? %d", ok);
    return ok;
}

// A name of length bytes at coded->p, looked up in the representation table.
static int zrp_codex_string_decode_token(ZRP_CODEX_STRING_DATA* data, ZRP_STRING_CURSOR* coded, uint8_t length,
                                         ZRP_RAW_BUILDER* raw) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_decode_token");
    ZRP_TRACE("IN     data   = %p", static_cast<void*>(data));
    ZRP_TRACE("IN/OUT coded  = %p", static_cast<const void*>(coded->p));
    ZRP_TRACE("IN     length = %u", static_cast<unsigned>(length));
    ZRP_TRACE("IN     raw    = %p", static_cast<void*>(raw->next));
    // A name that would run past the end of the text fails rather than reading beyond end.
    if (coded->end - coded->p < length) {
        ZRP_TRACE("Name cut short by the end of the text");
        ZRP_TRACE("RET - Success? %d", 0);
        return 0;
    }
    void* token = NULL;
    uint32_t token_len = 0;
    if (osk_hash_get_entry(data->representation_table, coded->p, length, &token, &token_len) != OSK_RETURN_SUCCESS ||
        token_len != 2) {
        ZRP_TRACE("Failed to get hash table entry");
        ZRP_TRACE("RET - Success? %d", 0);
        return 0;
    }
    coded->p += length;
    // The table holds host-order tokens. put_token writes them big-endian into the message.
    int ok = zrp_codex_string_put_token(raw, zrp_get_host16(token));
    ZRP_TRACE("RET - Success? %d", ok);
    return ok;
}

// "<<< CONNECT" or "<<< LISTEN" exactly: a new 12-byte local message, or none.
static void* zrp_codex_string_decode_local(const char* coded, size_t length) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_decode_local");
    ZRP_TRACE("IN     coded = %p", static_cast<const void*>(coded));
    uint16_t event;
    // The length must match exactly, so "<<< CONNECT" with anything after it is rejected.
    if (length == sizeof zrp_connect_request - 1 && memcmp(coded, zrp_connect_request, length) == 0) {
        event = ZRP_LOCAL_EVENT_CONNECT;
    } else if (length == sizeof zrp_listen_request - 1 && memcmp(coded, zrp_listen_request, length) == 0) {
        event = ZRP_LOCAL_EVENT_LISTEN;
    } else {
        ZRP_TRACE("Not a valid local message");
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }
    uint8_t* lm = static_cast<uint8_t*>(malloc(ZRP_LM_SIZE));
    if (lm == NULL) {
        ZRP_TRACE("Failed to allocate memory for the RAW message");
    } else {
        // A decoded request always carries error 0.
        zrp_msg_fill_lm(lm, event, 0);
    }
    ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(lm));
    return lm;
}

// Reads at most length bytes and stops earlier at a NUL. The result is a new malloc'd DM, or NULL.
// Any character other than a blank, an apostrophe, a parenthesis, a digit or a capital letter
// fails the whole text, as does any unknown name, so no partial message is returned.
void* zrp_codex_string_decode_text(void* codex, const char* text, size_t length) {
    ZRP_TRACE_FUNCTION("zrp_codex_string_decode");
    ZRP_TRACE("IN     codex = %p", codex);
    ZRP_TRACE("IN     coded = %p", static_cast<const void*>(text));
    ZRP_CODEX_STRING_DATA* data = static_cast<ZRP_CODEX_STRING_DATA*>(codex);
    const size_t n = strnlen(text, length);
    ZRP_TRACE("Decoding %.*s", static_cast<int>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n), text);

    // Any text starting with "<<<" takes only the local path. This comes before the data check, so
    // requests decode even without name tables.
    if (n >= 3 && memcmp(text, "<<<", 3) == 0) {
        ZRP_TRACE("Local message");
        void* lm = zrp_codex_string_decode_local(text, n);
        ZRP_TRACE("RET - Decoded Message: %p", lm);
        return lm;
    }

    if (data == NULL) {
        // No name tables (the codec is not initialised): only the local requests read.
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }
    uint8_t* msg = static_cast<uint8_t*>(malloc(ZRP_CODEX_STRING_RAW_SIZE));
    if (msg == NULL) {
        ZRP_TRACE("Failed to allocate memory for the RAW message");
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }
    ZRP_STRING_CURSOR coded = {text, text + n};
    // Tokens go after the header and stop at the end of the fixed buffer. This bounds the body at
    // ZRP_CODEX_STRING_RAW_SIZE minus the header.
    ZRP_RAW_BUILDER raw = {msg + ZRP_MSG_HDR_SIZE, msg + ZRP_CODEX_STRING_RAW_SIZE};
    int ok = 1;
    pthread_rwlock_rdlock(&data->lock);
    while (ok && coded.p < coded.end) {
        ZRP_TRACE("More characters to read");
        const char c = *coded.p;
        if (c == ' ') {
            ZRP_TRACE("[Space]");
            coded.p++;
        } else if (c == '\'') {
            ZRP_TRACE("[String]");
            ok = zrp_codex_string_decode_string(&coded, &raw);
        } else if (c == '(' || c == ')') {
            ZRP_TRACE("( or )");
            // Parentheses are one-character names in the representation table.
            ok = zrp_codex_string_decode_token(data, &coded, 1, &raw);
        } else if (c >= '0' && c <= '9') {
            ZRP_TRACE("0-9");
            ok = zrp_codex_string_decode_integer(&coded, &raw);
        } else if (c >= 'A' && c <= 'Z') {
            ZRP_TRACE("A-Z");
            // A capital letter starts a 3-byte name. For example, "ENG" gives 0x4101 with the
            // built-in table. After an RM, a power or province name is only known if that RM
            // supplied it.
            ok = zrp_codex_string_decode_token(data, &coded, 3, &raw);
        } else {
            ZRP_TRACE("Invalid character %d", static_cast<int>(static_cast<uint8_t>(c)));
            ok = 0;
        }
    }
    pthread_rwlock_unlock(&data->lock);
    if (!ok) {
        free(msg);
        ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(NULL));
        return NULL;
    }

    // The body length is the number of bytes written after the header, which is always even.
    const uint16_t body = static_cast<uint16_t>(raw.next - (msg + ZRP_MSG_HDR_SIZE));
    msg[0] = ZRP_MSG_TYPE_DM;
    msg[1] = 0;
    zrp_put_be16(msg + 2, body);
    // If shrinking fails, the full-size buffer is kept, and it is still a valid message.
    uint8_t* shrunk = static_cast<uint8_t*>(realloc(msg, ZRP_MSG_HDR_SIZE + body));
    if (shrunk != NULL) {
        msg = shrunk;
    }
    ZRP_TRACE("RET - Decoded Message: %p", static_cast<void*>(msg));
    return msg;
}

// With SIZE_MAX as the bound, the scan stops only at a NUL, so coded must be NUL-terminated. The
// text is never written to, and the result is always a new buffer or NULL.
void* zrp_codex_string_decode(void* codex, void* coded) {
    return zrp_codex_string_decode_text(codex, static_cast<const char*>(coded), SIZE_MAX);
}
