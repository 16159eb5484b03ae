/*
 * Checks the message builders against exact wire bytes, the size limit of the representation
 * message, the layout of the local message and the trace lines one builder writes. Each built
 * message is copied into a byte vector by take and freed, so every expectation compares whole
 * messages. The trace test turns tracing on into a file, builds an error message, then reads the
 * file back line by line.
 */
#include "zrpmsg.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

namespace {

std::vector<uint8_t> take(uint8_t* msg) {
    // The size comes from the length in the message's own header, so msg must be a non-null, fully
    // built message.
    std::vector<uint8_t> bytes(msg, msg + zrp_msg_size(msg));
    free(msg);
    return bytes;
}

TEST(MessageBuilders, BuildTheWireBytes) {
    EXPECT_EQ(take(zrp_msg_build_im()), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x6C, 0x29}));
    EXPECT_EQ(take(zrp_msg_build_fm()), (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00}));
    // The expected body 0x0009 is ZRP_PROT_ERR_BAD_LENGTH in big-endian order.
    EXPECT_EQ(take(zrp_msg_build_em(ZRP_PROT_ERR_BAD_LENGTH)),
              (std::vector<uint8_t>{0x04, 0x00, 0x00, 0x02, 0x00, 0x09}));
    EXPECT_EQ(take(zrp_msg_build_rm(0)), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00}));
}

TEST(MessageBuilders, RepresentationMessageHasSixBytesPerItem) {
    std::vector<uint8_t> rm = take(zrp_msg_build_rm(3));
    // 3 items × 6 bytes give an 18-byte body, plus the 4-byte header.
    ASSERT_EQ(rm.size(), 4u + 18u);
    EXPECT_EQ(rm[0], ZRP_MSG_TYPE_RM);
    EXPECT_EQ(zrp_get_be16(&rm[2]), 18);
    // The largest item count whose body still fits a 16-bit length is built; one more is refused.
    uint8_t* largest = zrp_msg_build_rm(10922);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(zrp_msg_length(largest), 65532);
    free(largest);
    EXPECT_EQ(zrp_msg_build_rm(10923), nullptr);
}

TEST(MessageBuilders, LocalMessageKeepsErrorAndEventInHostOrder) {
    uint8_t lm[ZRP_LM_SIZE];
    // The error 10054 and the event are copied in host order, unlike the big-endian length, so
    // they are read back with memcpy.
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

}  // namespace

#include <fstream>
#include <sstream>
#include <string>

#include "osktrace.h"
#include "win32.h"

namespace {

TEST(MessageBuilders, TraceTheirBlockArgumentsAndResult) {
    const char* name = "zrpmsg_test_trace.txt";
    ASSERT_EQ(osk_trace_initialise(name, 1), 1);
    uint32_t saved = g_trace_thread_id;
    g_trace_thread_id = GetCurrentThreadId();
    uint8_t* em = zrp_msg_build_em(ZRP_PROT_ERR_BAD_LENGTH);
    g_trace_thread_id = saved;
    osk_trace_terminate();
    std::ifstream in(name);
    std::vector<std::string> bodies;
    for (std::string line; std::getline(in, line);) {
        // Each line begins with the source file name and names the function; what follows '|'
        // keeps the block's indentation, two spaces for the braces and four inside.
        EXPECT_EQ(line.substr(0, 10), "zrpmsg.cpp");
        EXPECT_NE(line.find("zrp_msg_build_em"), std::string::npos);
        size_t bar = line.find('|');
        ASSERT_NE(bar, std::string::npos);
        bodies.push_back(line.substr(bar + 1));
    }
    char ret[64];
    // The RET line prints the returned pointer with %p, so its expected text is formatted from the
    // same pointer.
    snprintf(ret, sizeof ret, "    RET - Error Message: %p", static_cast<void*>(em));
    EXPECT_EQ(bodies,
              (std::vector<std::string>{"  {", "    IN     err = 9", "    Allocated an error message", ret, "  }"}));
    free(em);
    remove(name);
}

}  // namespace
