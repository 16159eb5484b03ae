// Test support for the readers of files: files written with given bytes in the test's temporary folder.
#ifndef ARBITRIX_SERVER_TOKENS_FILE_TEST_SUPPORT_H
#define ARBITRIX_SERVER_TOKENS_FILE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace arbitrix::tokens_test {

// Writes the bytes to a fresh file of that name in the folder, under the test's temporary folder, and
// gives its path. The folder has one subfolder a test, as ctest runs the tests side by side.
inline std::string write_test_file(const std::string& folder, const std::string& name, const std::string& bytes) {
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / folder /
                                      testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

}  // namespace arbitrix::tokens_test

#endif
