#include "zrpclog.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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
    ZRP_SHARED shared_{};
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

// Records that would take the file past its limit roll it over: the full file becomes the backup
// (replacing an older one), a new one begins under the name, and no file ever exceeds the limit,
// every one of them beginning with a whole record.
TEST_F(ConnectionLog, RollsOverToOneBackupBeforeTheFileWouldPassItsLimit) {
    ASSERT_EQ(zrp_connection_log_open(&data_, 3), 1);
    const std::string name = cb_.log_name;
    const std::filesystem::path current = dir_ / name;
    const std::filesystem::path backup = dir_ / (name + ".bak");
    const Bytes block(65535, 0x5A);
    const uint64_t record = 10 + block.size();
    const uint64_t per_file = ZRP_CLOG_FILE_LIMIT / record;  // whole records that fit in one file
    uint64_t written = 0;
    for (uint64_t i = 0; i < 3 * per_file; ++i) {
        zrp_connection_log_recv(&data_, 3, static_cast<int>(block.size()), block.data());
        written += record;
        ASSERT_LE(std::filesystem::file_size(current), ZRP_CLOG_FILE_LIMIT);
        if (i + 1 == per_file) {
            EXPECT_FALSE(std::filesystem::exists(backup)) << "full, but not past its limit yet";
        }
    }
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_EQ(std::filesystem::file_size(backup), per_file * record) << "one backup, the last full file";
    EXPECT_EQ(std::filesystem::file_size(current), per_file * record);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 2);
    // One more record that does not fit begins a new file with that record alone.
    zrp_connection_log_send(&data_, 3, static_cast<int>(block.size()), block.data());
    zrp_connection_log_close(&data_, 3);
    EXPECT_EQ(std::filesystem::file_size(backup), per_file * record);
    std::ifstream in(current, std::ios::binary);
    Bytes file{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(file.size(), record);
    expect_record(file, 0, 6, static_cast<int32_t>(block.size()), block);
    EXPECT_GT(written, 2 * ZRP_CLOG_FILE_LIMIT) << "more was written than the two files hold";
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
