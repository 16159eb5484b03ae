#include "zrpcdx3.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zrpmsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Encoded {
    bool present;
    Bytes bytes;
    int result;
};

Encoded encode(Bytes raw) {
    void* coded = reinterpret_cast<void*>(1);
    int n = zrp_codex_pkd_encode(nullptr, raw.data(), &coded);
    Encoded e{coded != nullptr, {}, n};
    if (coded != nullptr) {
        e.bytes.assign(static_cast<uint8_t*>(coded), static_cast<uint8_t*>(coded) + n);
        free(coded);
    }
    return e;
}

// Decodes exactly the given bytes from a heap buffer of that size: the decoder must not read
// beyond them. An empty result stands for none.
Bytes decode_bytes(const Bytes& packed) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(packed.size() + 1));
    if (!packed.empty()) memcpy(copy, packed.data(), packed.size());
    uint8_t* raw = static_cast<uint8_t*>(zrp_codex_pkd_decode_bytes(copy, packed.size()));
    free(copy);
    if (raw == nullptr) return {};
    Bytes out(raw, raw + zrp_msg_size(raw));
    free(raw);
    return out;
}

// Decodes through the row, which is given no length.
Bytes decode(Bytes packed) {
    uint8_t* raw = static_cast<uint8_t*>(zrp_codex_pkd_decode(nullptr, packed.data()));
    if (raw == nullptr) return {};
    Bytes out(raw, raw + zrp_msg_size(raw));
    free(raw);
    return out;
}

Bytes lm(uint16_t event, uint32_t err) {
    Bytes msg(ZRP_LM_SIZE);
    zrp_msg_fill_lm(msg.data(), event, err);
    return msg;
}

Bytes packed_lm(uint16_t event, uint32_t err) {
    Bytes p(ZRP_PKD_LM_SIZE, 0);
    p[0] = ZRP_PKD_TYPE_LM;
    memcpy(&p[1], &err, 4);
    memcpy(&p[5], &event, 2);
    return p;
}

// The packed NME structure: type, token, the name's 65-byte field, the version and its terminator.
Bytes packed_nme(const std::string& name, const std::string& version) {
    Bytes p(ZRP_PKD_VERSION_OFFSET + version.size() + 1, 0);
    p[0] = ZRP_PKD_TYPE_DM;
    p[1] = 0x48;
    p[2] = 0x0C;
    std::copy_n(name.begin(), std::min<size_t>(name.size(), ZRP_PKD_NAME_SIZE), p.begin() + ZRP_PKD_NAME_OFFSET);
    std::copy(version.begin(), version.end(), p.begin() + ZRP_PKD_VERSION_OFFSET);
    return p;
}

TEST(PackedCodec, Encodes) {
    const struct {
        const char* what;
        Bytes raw;
        Bytes packed;
    } cases[] = {
        {"IM", {0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x6C, 0x29}, {0x00}},
        {"FM", {0x03, 0x00, 0x00, 0x00}, {0x03}},
        {"EM", {0x04, 0x00, 0x00, 0x02, 0x00, 0x09}, {0x04, 0x00, 0x09}},
        {"EM with a two-byte code", {0x04, 0x00, 0x00, 0x02, 0x12, 0x34}, {0x04, 0x12, 0x34}},
        {"EM too short", {0x04, 0x00, 0x00, 0x00}, {0x04, 0x00, 0x00}},
        {"LM", lm(ZRP_LOCAL_EVENT_ACCEPTED, 0), packed_lm(ZRP_LOCAL_EVENT_ACCEPTED, 0)},
        {"LM with error", lm(ZRP_LOCAL_EVENT_CLOSE, 10054), packed_lm(ZRP_LOCAL_EVENT_CLOSE, 10054)},
    };
    for (const auto& c : cases) {
        Encoded e = encode(c.raw);
        ASSERT_TRUE(e.present) << c.what;
        EXPECT_EQ(e.result, static_cast<int>(c.packed.size())) << c.what;
        EXPECT_EQ(e.bytes, c.packed) << c.what;
    }
    // FM and EM have different packed types.
    EXPECT_NE(encode({0x03, 0x00, 0x00, 0x00}).bytes[0], encode({0x04, 0x00, 0x00, 0x02, 0x00, 0x09}).bytes[0]);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    EXPECT_EQ(encode(lm(ZRP_LOCAL_EVENT_ACCEPTED, 0)).bytes,
              (Bytes{0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}));
#endif
}

TEST(PackedCodec, MessagesWithoutAPackedForm) {
    const Bytes messages[] = {
        {0x01, 0x00, 0x00, 0x06, 0x41, 0x00, 'A', 'U', 'S', 0x00},  // RM
        {0x02, 0x00, 0x00, 0x02, 0x48, 0x0C},                       // DM
        {0x02, 0x00, 0x00, 0x00},                                   // empty DM
        {0x05, 0x00, 0x00, 0x00},                                   // unknown types
        {0xFE, 0x00, 0x00, 0x00},
    };
    for (const Bytes& m : messages) {
        Encoded e = encode(m);
        EXPECT_FALSE(e.present) << int(m[0]);
        EXPECT_EQ(e.result, 0) << int(m[0]);
    }
}

TEST(PackedCodec, DecodesLocalRequests) {
    Bytes listen = decode(packed_lm(ZRP_LOCAL_EVENT_LISTEN, 0));
    EXPECT_EQ(listen, lm(ZRP_LOCAL_EVENT_LISTEN, 0));
    ASSERT_EQ(listen.size(), 12u);
    EXPECT_EQ(Bytes(listen.begin(), listen.begin() + 4), (Bytes{0xFF, 0x00, 0x00, 0x08}));
    EXPECT_EQ(decode(packed_lm(ZRP_LOCAL_EVENT_CONNECT, 0)), lm(ZRP_LOCAL_EVENT_CONNECT, 0));

    // Reports are the library's to send, not the application's.
    for (uint16_t event : {1, 3, 4, 5, 6, 7, 8, 0xFFFF}) {
        EXPECT_TRUE(decode(packed_lm(event, 0)).empty()) << event;
    }
    // The two spare bytes need not be there.
    Bytes short_lm = packed_lm(ZRP_LOCAL_EVENT_CONNECT, 0);
    short_lm.resize(7);
    EXPECT_EQ(decode_bytes(short_lm), lm(ZRP_LOCAL_EVENT_CONNECT, 0));
    short_lm.resize(6);
    EXPECT_TRUE(decode_bytes(short_lm).empty());
}

TEST(PackedCodec, DecodesTheNmeStructure) {
    const struct {
        std::string name, version;
        Bytes body;
    } cases[] = {
        {"Bot", "1.0", {0x48, 0x0C, 0x40, 0x00, 0x4B, 0x42, 0x4B, 0x6F, 0x4B, 0x74, 0x40,
                        0x01, 0x40, 0x00, 0x4B, 0x31, 0x4B, 0x2E, 0x4B, 0x30, 0x40, 0x01}},
        {"", "", {0x48, 0x0C, 0x40, 0x00, 0x40, 0x01, 0x40, 0x00, 0x40, 0x01}},
        {"\xE9", "", {0x48, 0x0C, 0x40, 0x00, 0x4B, 0xE9, 0x40, 0x01, 0x40, 0x00, 0x40, 0x01}},
    };
    for (const auto& c : cases) {
        Bytes expect = {0x02, 0x00, 0x00, static_cast<uint8_t>(c.body.size())};
        expect.insert(expect.end(), c.body.begin(), c.body.end());
        EXPECT_EQ(decode(packed_nme(c.name, c.version)), expect) << c.name;
        EXPECT_EQ(decode_bytes(packed_nme(c.name, c.version)), expect) << c.name;
    }
}

TEST(PackedCodec, NmeNameIsBoundedByItsField) {
    // 64 characters and the terminator fill the field.
    std::string longest(64, 'n');
    Bytes raw = decode_bytes(packed_nme(longest, "v"));
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(zrp_msg_length(raw.data()), 2 * (5 + 64 + 1));

    // 65 characters leave no terminator in the field: refused, though a zero byte follows.
    Bytes unterminated = packed_nme("", "");
    memset(&unterminated[ZRP_PKD_NAME_OFFSET], 'n', ZRP_PKD_NAME_SIZE);
    EXPECT_TRUE(decode_bytes(unterminated).empty());
    EXPECT_TRUE(decode(unterminated).empty());
}

TEST(PackedCodec, NmeVersionIsBoundedByTheMessage) {
    // The DM holds 5 + name + version tokens in its 65531 body bytes: 32760 characters in all.
    Bytes raw = decode(packed_nme("ab", std::string(32758, 'v')));
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(zrp_msg_length(raw.data()), 65530);
    EXPECT_EQ(raw.size(), 65534u);
    EXPECT_TRUE(decode(packed_nme("ab", std::string(32759, 'v'))).empty());
    EXPECT_TRUE(decode(packed_nme("", std::string(40000, 'v'))).empty());

    // With a length given, a version or name that runs to the end of the bytes is refused.
    Bytes cut = packed_nme("Bot", "1.0");
    cut.pop_back();
    EXPECT_TRUE(decode_bytes(cut).empty());
    for (size_t len : {1, 2, 3, 10, 67, 68}) {
        Bytes head(cut.begin(), cut.begin() + len);
        EXPECT_TRUE(decode_bytes(head).empty()) << len;
    }
}

TEST(PackedCodec, OtherPackedMessagesDecodeToNothing) {
    const Bytes messages[] = {
        {ZRP_PKD_TYPE_IM},
        {ZRP_PKD_TYPE_RM},
        {ZRP_PKD_TYPE_FM},
        {ZRP_PKD_TYPE_EM, 0x00, 0x09},
        {6},
        {0xFF},
        {ZRP_PKD_TYPE_DM, 0x0C, 0x48, 'B', 0, 0},  // the NME token in the wrong byte order
        {ZRP_PKD_TYPE_DM, 0x48, 0x0D, 0, 0},       // another message's token
    };
    for (const Bytes& m : messages) {
        EXPECT_TRUE(decode_bytes(m).empty()) << int(m[0]);
    }
    EXPECT_TRUE(decode_bytes({}).empty());
}

}  // namespace
