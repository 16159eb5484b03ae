#include "zrpmsg.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

namespace {

std::vector<uint8_t> take(uint8_t *msg)
{
    std::vector<uint8_t> bytes(msg, msg + zrp_msg_size(msg));
    free(msg);
    return bytes;
}

TEST(MessageBuilders, BuildTheWireBytes)
{
    EXPECT_EQ(take(zrp_msg_build_im()), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x6C, 0x29}));
    EXPECT_EQ(take(zrp_msg_build_fm()), (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00}));
    EXPECT_EQ(take(zrp_msg_build_em(ZRP_PROT_ERR_BAD_LENGTH)),
              (std::vector<uint8_t>{0x04, 0x00, 0x00, 0x02, 0x00, 0x09}));
    EXPECT_EQ(take(zrp_msg_build_rm(0)), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00}));
}

TEST(MessageBuilders, RepresentationMessageHasSixBytesPerItem)
{
    std::vector<uint8_t> rm = take(zrp_msg_build_rm(3));
    ASSERT_EQ(rm.size(), 4u + 18u);
    EXPECT_EQ(rm[0], ZRP_MSG_TYPE_RM);
    EXPECT_EQ(zrp_get_be16(&rm[2]), 18);
    // The largest item count whose body still fits a 16-bit length is built; one more is refused.
    uint8_t *largest = zrp_msg_build_rm(10922);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(zrp_msg_length(largest), 65532);
    free(largest);
    EXPECT_EQ(zrp_msg_build_rm(10923), nullptr);
}

TEST(MessageBuilders, LocalMessageKeepsErrorAndEventInHostOrder)
{
    uint8_t lm[ZRP_LM_SIZE];
    zrp_msg_fill_lm(lm, ZRP_LOCAL_EVENT_CLOSE, 10054);
    EXPECT_EQ(lm[0], 0xFF);
    EXPECT_EQ(lm[1], 0);
    EXPECT_EQ(zrp_get_be16(lm + 2), 8);
    uint32_t err;
    uint16_t event;
    memcpy(&err, lm + 4, 4);
    memcpy(&event, lm + 8, 2);
    EXPECT_EQ(err, 10054u);
    EXPECT_EQ(event, ZRP_LOCAL_EVENT_CLOSE);
    EXPECT_EQ(lm[10], 0);
    EXPECT_EQ(lm[11], 0);
}

} // namespace
