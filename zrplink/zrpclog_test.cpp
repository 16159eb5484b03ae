#include "zrpclog.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ConnectionLogName, IsClockAndSlotInHex) {
    char name[32];
    zrp_connection_log_name(name, sizeof name, 120000, 3);
    EXPECT_STREQ(name, "0001d4c0_0003.clg");
    zrp_connection_log_name(name, sizeof name, 0xFFFFFFFFu, 49);
    EXPECT_STREQ(name, "ffffffff_0031.clg");
}

// A thread's data with one slot whose log is opened in a scratch directory.
class ConnectionLog : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("zrpclog_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        memset(&shared_, 0, sizeof shared_);
        memset(&data_, 0, sizeof data_);
        memset(&cb_, 0, sizeof cb_);
        shared_.options.connection_log = 1;
        data_.shared = &shared_;
        data_.socket_cb[3] = &cb_;
    }
    void TearDown() override {
        if (cb_.log_file != nullptr) {
            zrp_connection_log_close(&data_, 3);
        }
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    Bytes contents() {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            files.push_back(entry.path());
        }
        EXPECT_EQ(files.size(), 1u);
        if (files.empty()) {
            return {};
        }
        EXPECT_EQ(files[0].filename().string().substr(8), "_0003.clg");
        std::ifstream in(files[0], std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Checks one record at offset and returns the offset after it.
    size_t expect_record(const Bytes& file, size_t offset, uint16_t direction, int32_t count, const Bytes& payload) {
        EXPECT_GE(file.size(), offset + 10 + payload.size());
        if (file.size() < offset + 10 + payload.size()) {
            return file.size();
        }
        uint16_t dir;
        int32_t n;
        memcpy(&dir, &file[offset + 4], 2);
        memcpy(&n, &file[offset + 6], 4);
        EXPECT_EQ(dir, direction);
        EXPECT_EQ(n, count);
        EXPECT_EQ(Bytes(file.begin() + static_cast<long>(offset) + 10,
                        file.begin() + static_cast<long>(offset + 10 + payload.size())),
                  payload);
        return offset + 10 + payload.size();
    }

    std::filesystem::path dir_, old_;
    ZRP_SHARED shared_;
    ZRP_THREAD_DATA data_;
    ZRP_SOCKET_CB cb_;
};

TEST_F(ConnectionLog, RecordsEverySendAndReceiveInOrder) {
    ASSERT_EQ(zrp_connection_log_open(&data_, 3), 1);
    const uint8_t header[] = {0x02, 0x00, 0x00, 0x06};
    const uint8_t dm[] = {0x02, 0x00, 0x00, 0x06, 0x48, 0x0C, 0x40, 0x00, 0x40, 0x01};
    zrp_connection_log_recv(&data_, 3, 4, header);
    zrp_connection_log_recv(&data_, 3, -1, header);  // would block: no data
    zrp_connection_log_send(&data_, 3, 6, dm);       // the socket took 6 of 10
    zrp_connection_log_send(&data_, 3, 4, dm + 6);
    zrp_connection_log_recv(&data_, 3, 0, header);  // closed by the peer
    zrp_connection_log_close(&data_, 3);
    EXPECT_EQ(cb_.log_file, nullptr);

    Bytes file = contents();
    size_t at = 0;
    at = expect_record(file, at, 5, 4, Bytes(header, header + 4));
    at = expect_record(file, at, 5, -1, {});
    at = expect_record(file, at, 6, 6, Bytes(dm, dm + 6));
    at = expect_record(file, at, 6, 4, Bytes(dm + 6, dm + 10));
    at = expect_record(file, at, 5, 0, {});
    EXPECT_EQ(at, file.size());
}

TEST_F(ConnectionLog, OnlyItsOwnerMayReadIt) {
    ASSERT_EQ(zrp_connection_log_open(&data_, 3), 1);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST_F(ConnectionLog, ReceivedDataIsOnDiskAtOnce) {
    ASSERT_EQ(zrp_connection_log_open(&data_, 3), 1);
    const uint8_t header[] = {0x02, 0x00, 0x00, 0x06};
    zrp_connection_log_recv(&data_, 3, 4, header);
    // Still open: what was received has been flushed already.
    Bytes file = contents();
    expect_record(file, 0, 5, 4, Bytes(header, header + 4));
    EXPECT_EQ(file.size(), 14u);
}

TEST_F(ConnectionLog, SentDataIsOnDiskAtOnceToo) {
    ASSERT_EQ(zrp_connection_log_open(&data_, 3), 1);
    const uint8_t dm[] = {0x02, 0x00, 0x00, 0x06, 0x48, 0x0C, 0x40, 0x00, 0x40, 0x01};
    zrp_connection_log_send(&data_, 3, 10, dm);
    // Still open, and no receive since: the send's record is in the file.
    Bytes file = contents();
    expect_record(file, 0, 6, 10, Bytes(dm, dm + 10));
    EXPECT_EQ(file.size(), 20u);
    zrp_connection_log_send(&data_, 3, -1, dm);  // an error: a record without bytes
    file = contents();
    expect_record(file, 20, 6, -1, {});
    EXPECT_EQ(file.size(), 30u);
}

}  // namespace
