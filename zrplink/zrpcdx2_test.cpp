/*
 * Tests the host-order codec on a little-endian host by encoding wire-order messages of each type
 * and decoding them back, and checks the rows of the codec table. The encode and decode helpers
 * copy their input, so the codec converts in place on a buffer the test owns. encode copies into
 * an exact-size malloc buffer, so any read past a message is visible to AddressSanitizer. Each
 * case compares whole byte images, so a change in which fields are swapped shows up as a byte
 * mismatch.
 */
#include "zrpcdx.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zrpmsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the host-order encoder on a copy of wire bytes; gives the result, the length and whether the
// conversion was in place.
struct Encoded {
    Bytes bytes;
    int length;
    bool none;
};

Encoded encode(const Bytes& wire) {
    uint8_t* raw = static_cast<uint8_t*>(malloc(wire.size()));
    memcpy(raw, wire.data(), wire.size());
    // Starts as a non-null sentinel, so none is true only when the codec itself wrote nullptr.
    void* coded = reinterpret_cast<void*>(1);
    int length = zrp_codex_host_order_encode(nullptr, raw, &coded);
    Encoded out{Bytes(raw, raw + wire.size()), length, coded == nullptr};
    if (coded != nullptr) {
        EXPECT_EQ(coded, raw) << "the host-order codec converts in place";
    }
    free(raw);
    return out;
}

// Decodes a copy in place, so the returned vector is the converted message and the caller's bytes
// stay intact for comparison.
Bytes decode(const Bytes& host, bool* none) {
    Bytes copy = host;
    void* raw = zrp_codex_host_order_decode(nullptr, copy.data());
    *none = raw == nullptr;
    if (raw != nullptr) {
        EXPECT_EQ(raw, copy.data());
    }
    return copy;
}

bool little_endian() {
    uint16_t one = 1;
    uint8_t first;
    // Reads the lowest-addressed byte of the value 1; that byte is 1 only when the host stores the
    // low byte first.
    memcpy(&first, &one, 1);
    return first == 1;
}

TEST(HostOrderCodec, EncodesEachTypeAndDecodesBack) {
    if (!little_endian()) {
        GTEST_SKIP() << "the expected bytes are those of a little-endian host";
    }
    struct Case {
        const char* what;
        Bytes wire;
        Bytes host;
    };
    const Case cases[] = {
        {"IM", {0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x6C, 0x29}, {0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x29, 0x6C}},
        {"DM of three tokens",
         {0x02, 0x00, 0x00, 0x06, 0x48, 0x0C, 0x40, 0x00, 0x40, 0x01},
         {0x02, 0x00, 0x06, 0x00, 0x0C, 0x48, 0x00, 0x40, 0x01, 0x40}},
        {"empty DM", {0x02, 0x00, 0x00, 0x00}, {0x02, 0x00, 0x00, 0x00}},
        {"RM of two items: tokens swapped, names kept",
         {0x01, 0x00, 0x00, 0x0C, 0x41, 0x00, 'A', 'U', 'S', 0, 0x55, 0x30, 'A', 'N', 'K', 0},
         {0x01, 0x00, 0x0C, 0x00, 0x00, 0x41, 'A', 'U', 'S', 0, 0x30, 0x55, 'A', 'N', 'K', 0}},
        {"FM", {0x03, 0x00, 0x00, 0x00}, {0x03, 0x00, 0x00, 0x00}},
        {"EM", {0x04, 0x00, 0x00, 0x02, 0x00, 0x09}, {0x04, 0x00, 0x02, 0x00, 0x09, 0x00}},
        {"local CLOSE",
         {0xFF, 0x00, 0x00, 0x08, 1, 2, 3, 4, 7, 0, 0, 0},
         {0xFF, 0x00, 0x08, 0x00, 1, 2, 3, 4, 7, 0, 0, 0}},
    };
    // Worked IM case: the wire length bytes 00 04 become 04 00 on a little-endian host, and the
    // fields 00 01 and 6C 29 become 01 00 and 29 6C. The returned length is 4 + 4 = 8, the wire
    // size.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Encoded e = encode(c.wire);
        ASSERT_FALSE(e.none);
        EXPECT_EQ(e.bytes, c.host);
        EXPECT_EQ(e.length, static_cast<int>(c.wire.size()));
        bool none = true;
        EXPECT_EQ(decode(c.host, &none), c.wire);
        EXPECT_FALSE(none);
    }
}

TEST(HostOrderCodec, UnknownTypeHasNoFormAndIsLeftUntouched) {
    const Bytes wire = {0x05, 0x00, 0x00, 0x02, 0x12, 0x34};
    Encoded e = encode(wire);
    EXPECT_TRUE(e.none);
    EXPECT_EQ(e.length, 0);
    EXPECT_EQ(e.bytes, wire);
    bool none = false;
    decode(wire, &none);
    EXPECT_TRUE(none);
}

TEST(HostOrderCodec, ShortBodiesAreNeverReadPast) {
    // An IM or EM whose header announces fewer body bytes than its fields take: only what lies in
    // the body is converted (AddressSanitizer sees any byte beyond the exact-size buffer).
    const Bytes cases[] = {
        {0x00, 0x00, 0x00, 0x00},       {0x00, 0x00, 0x00, 0x02, 0x00, 0x01},
        {0x04, 0x00, 0x00, 0x00},       {0x02, 0x00, 0x00, 0x03, 0x48, 0x0C, 0x40},
        {0x01, 0x00, 0x00, 0x01, 0x41},
    };
    // The DM of length 3 swaps one token and leaves its odd last byte alone, and the RM of length
    // 1 swaps nothing. In each case the length returned is still the header plus the announced
    // body.
    for (const Bytes& wire : cases) {
        Encoded e = encode(wire);
        EXPECT_FALSE(e.none);
        EXPECT_EQ(e.length, static_cast<int>(wire.size()));
    }
}

TEST(HostOrderCodec, LargestEvenDmRoundTrips) {
    // 65534 is the largest even body a 16-bit length holds. The last token starts at 65532, and
    // the codec's 32-bit offset keeps offset + 2 from wrapping to zero.
    const size_t body = 65534;
    Bytes wire(4 + body);
    wire[0] = ZRP_MSG_TYPE_DM;
    zrp_put_be16(&wire[2], static_cast<uint16_t>(body));
    for (size_t i = 0; i < body; ++i) {
        wire[4 + i] = static_cast<uint8_t>(i * 7);
    }
    Encoded e = encode(wire);
    // 4 + 65534 = 65538 does not fit in 16 bits, so this checks that the int result is computed
    // beyond the header field's range.
    EXPECT_EQ(e.length, static_cast<int>(4 + body));
    bool none = true;
    EXPECT_EQ(decode(e.bytes, &none), wire);
}

// The table is indexed by the representation constants, so the row order must match them. Rows
// without setup or teardown hold nullptr.
TEST(CodecTable, HasItsThreeRowsInRepresentationOrder) {
    EXPECT_EQ(zrp_codex[ZRP_REPRESENTATION_STRING].encode, &zrp_codex_string_encode);
    EXPECT_EQ(zrp_codex[ZRP_REPRESENTATION_STRING].initialise, &zrp_codex_string_initialise);
    EXPECT_EQ(zrp_codex[ZRP_REPRESENTATION_HOST_ORDER].encode, &zrp_codex_host_order_encode);
    EXPECT_EQ(zrp_codex[ZRP_REPRESENTATION_HOST_ORDER].initialise, nullptr);
    EXPECT_EQ(zrp_codex[ZRP_REPRESENTATION_HOST_ORDER].terminate, nullptr);
    EXPECT_EQ(zrp_codex[ZRP_REPRESENTATION_PKD].decode, &zrp_codex_pkd_decode);
    EXPECT_EQ(zrp_codex[ZRP_REPRESENTATION_PKD].initialise, nullptr);
}

}  // namespace
