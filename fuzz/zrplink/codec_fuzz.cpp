// Feeds arbitrary input to the string and packed codecs. The first byte picks what the rest is:
//   0  text for the string decoder; whatever decodes must encode and decode back to itself
//   1  a packed message for the packed decoder
//   2  the body of a raw DM for the string encoder, whose text must decode back when it is a
//      message the text form carries
//   3  the body of an RM applied to a fresh string codec, then the same bytes as a DM through it
//   4  a raw message of any type for both encoders
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zrpcdx1.h"
#include "zrpcdx3.h"
#include "zrpmsg.h"

namespace {

void* string_codex() {
    static void* codex = zrp_codex_string_initialise();
    return codex;
}

std::vector<uint8_t> raw_message(uint8_t type, const uint8_t* body, size_t size) {
    if (size > 0xFFFF) size = 0xFFFF;
    std::vector<uint8_t> msg(4 + size);
    msg[0] = type;
    zrp_put_be16(&msg[2], static_cast<uint16_t>(size));
    if (size) memcpy(&msg[4], body, size);
    return msg;
}

// Encodes raw as text and decodes it back; the raw message back, or empty.
std::vector<uint8_t> text_round_trip(void* codex, std::vector<uint8_t> raw) {
    void* text = nullptr;
    int n = zrp_codex_string_encode(codex, raw.data(), &text);
    if (text == nullptr) return {};
    if (n <= 0 || strlen(static_cast<char*>(text)) + 1 != static_cast<size_t>(n)) abort();
    uint8_t* back = static_cast<uint8_t*>(zrp_codex_string_decode_text(codex, static_cast<char*>(text), n));
    free(text);
    if (back == nullptr) return {};
    std::vector<uint8_t> out(back, back + zrp_msg_size(back));
    free(back);
    return out;
}

// Whether every token of the DM body survives the text form unchanged: integers, text characters
// other than the apostrophe and 0, and tokens whose name reads back as the same token.
bool text_carries(void* codex, const std::vector<uint8_t>& dm) {
    ZRP_CODEX_STRING_DATA* tables = static_cast<ZRP_CODEX_STRING_DATA*>(codex);
    for (size_t i = 4; i + 1 < dm.size(); i += 2) {
        uint16_t t = zrp_get_be16(&dm[i]);
        if (t < 0x4000) continue;
        if ((t >> 8) == 0x4B) {
            uint8_t c = t & 0xFF;
            if (c == 0 || c == '\'') return false;
            continue;
        }
        uint8_t key[2];
        zrp_put_host16(key, t);
        void* name = nullptr;
        uint32_t name_len = 0;
        if (osk_hash_get_entry(tables->token_table, key, 2, &name, &name_len) != OSK_RETURN_SUCCESS) return false;
        void* back = nullptr;
        uint32_t back_len = 0;
        if (name_len == 0 || name_len > 3 ||
            osk_hash_get_entry(tables->representation_table, name, static_cast<uint8_t>(name_len), &back, &back_len) !=
                OSK_RETURN_SUCCESS ||
            back_len != 2 || memcmp(back, key, 2) != 0)
            return false;
    }
    return true;
}

void fuzz_string_decode(const uint8_t* data, size_t size) {
    void* codex = string_codex();
    // Exactly size bytes, no terminator guaranteed: the decoder must stay inside them.
    char* text = static_cast<char*>(malloc(size ? size : 1));
    if (size) memcpy(text, data, size);
    uint8_t* raw = static_cast<uint8_t*>(zrp_codex_string_decode_text(codex, text, size));
    free(text);
    // The row's decoder, given the same text with a terminator, reads it the same way.
    char* terminated = static_cast<char*>(malloc(size + 1));
    if (size) memcpy(terminated, data, size);
    terminated[size] = '\0';
    uint8_t* row = static_cast<uint8_t*>(zrp_codex_string_decode(codex, terminated));
    free(terminated);
    if ((raw == nullptr) != (row == nullptr) || (raw != nullptr && memcmp(raw, row, zrp_msg_size(raw)) != 0)) abort();
    free(row);
    if (raw == nullptr) return;
    std::vector<uint8_t> msg(raw, raw + zrp_msg_size(raw));
    free(raw);
    if (msg[0] != ZRP_MSG_TYPE_DM) return;
    std::vector<uint8_t> back = text_round_trip(codex, msg);
    // A decoded message always reads back, unless its text outgrows the text buffer.
    if (!back.empty() && back != msg) abort();
}

void fuzz_packed_decode(const uint8_t* data, size_t size) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size) memcpy(copy, data, size);
    uint8_t* raw = static_cast<uint8_t*>(zrp_codex_pkd_decode_bytes(copy, size));
    free(copy);
    if (raw != nullptr) {
        if (raw[0] != ZRP_MSG_TYPE_DM && raw[0] != ZRP_MSG_TYPE_LM) abort();
        free(raw);
    }
}

void fuzz_string_encode(const uint8_t* data, size_t size) {
    void* codex = string_codex();
    std::vector<uint8_t> dm = raw_message(ZRP_MSG_TYPE_DM, data, size & ~static_cast<size_t>(1));
    std::vector<uint8_t> back = text_round_trip(codex, dm);
    if (!back.empty() && text_carries(codex, dm) && back != dm) abort();
}

void fuzz_rm(const uint8_t* data, size_t size) {
    void* codex = zrp_codex_string_initialise();
    if (codex == nullptr) return;
    size_t items = size / ZRP_REP_ITEM_SIZE;
    std::vector<uint8_t> rm = raw_message(ZRP_MSG_TYPE_RM, data, items * ZRP_REP_ITEM_SIZE);
    void* coded = nullptr;
    zrp_codex_string_encode(codex, rm.data(), &coded);
    if (coded != nullptr) abort();
    std::vector<uint8_t> dm = raw_message(ZRP_MSG_TYPE_DM, data, size & ~static_cast<size_t>(1));
    text_round_trip(codex, dm);
    char* text = static_cast<char*>(malloc(size ? size : 1));
    if (size) memcpy(text, data, size);
    free(zrp_codex_string_decode_text(codex, text, size));
    free(text);
    zrp_codex_string_terminate(codex);
}

void fuzz_encoders(const uint8_t* data, size_t size) {
    if (size == 0) return;
    uint8_t type = data[0];
    if (type == ZRP_MSG_TYPE_RM) return;  // changes the shared tables; covered by fuzz_rm
    std::vector<uint8_t> msg = raw_message(type, data + 1, size - 1);
    if (type == ZRP_MSG_TYPE_LM) msg.resize(ZRP_LM_SIZE, 0), zrp_put_be16(&msg[2], 8);
    void* coded = nullptr;
    int n = zrp_codex_string_encode(string_codex(), msg.data(), &coded);
    if ((coded == nullptr) != (n == 0)) abort();
    free(coded);
    coded = nullptr;
    n = zrp_codex_pkd_encode(nullptr, msg.data(), &coded);
    if ((coded == nullptr) != (n == 0)) abort();
    free(coded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 5;
    data++;
    size--;
    switch (mode) {
        case 0:
            fuzz_string_decode(data, size);
            break;
        case 1:
            fuzz_packed_decode(data, size);
            break;
        case 2:
            fuzz_string_encode(data, size);
            break;
        case 3:
            fuzz_rm(data, size);
            break;
        default:
            fuzz_encoders(data, size);
            break;
    }
    return 0;
}
