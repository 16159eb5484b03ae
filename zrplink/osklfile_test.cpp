/*
 * Tests of the size-limited line file and of osk_file_open_private, each run in its own temporary
 * folder that SetUp makes and TearDown removes. They cover the rollover threshold and the
 * replacement of an older backup, a rollover whose new file cannot be created, and the owner-only
 * rights, truncation, appending and refused modes of private files.
 */
#include "osklfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

class OskLfile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place with a unique name and creates the folder.
        char tmpl[] = "/tmp/osklfile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* leaf) const { return dir_ + "/" + leaf; }

    static std::string slurp(const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Gives the permission bits only, and 0 when stat fails, so a missing file never matches 0600.
    static mode_t mode_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }

    std::string dir_;
};

TEST_F(OskLfile, RollsOverOnlyPastMaxSizeAndReplacesTheOldBackup) {
    OSK_LFILE* lf = osk_lfile_alloc();
    ASSERT_NE(lf, nullptr);
    EXPECT_EQ(lf->file, nullptr);
    EXPECT_EQ(lf->max_size, 0);
    snprintf(lf->name, sizeof lf->name, "%s", path("log.txt").c_str());
    snprintf(lf->backup_name, sizeof lf->backup_name, "%s.bak", lf->name);
    lf->max_size = 10;
    {
        std::ofstream old(lf->backup_name);
        old << "older backup\n";
    }
    lf->file = osk_file_open_private(lf->name, "wt");
    ASSERT_NE(lf->file, nullptr);

    // "123456789\n" is 10 bytes, exactly max_size, which the check keeps.
    EXPECT_EQ(osk_lfile_printf(lf, "%s\n", "123456789"), 10);  // exactly max_size: kept
    osk_lfile_check_size(lf);
    fflush(lf->file);
    EXPECT_EQ(slurp(lf->name), "123456789\n");
    EXPECT_EQ(slurp(lf->backup_name), "older backup\n");

    // "7\n" takes the position to 12, past 10: the file becomes the backup, replacing "older
    // backup", and an empty file starts under the name.
    osk_lfile_printf(lf, "%d\n", 7);  // 12 bytes: past it
    osk_lfile_check_size(lf);
    ASSERT_NE(lf->file, nullptr);
    osk_lfile_printf(lf, "next\n");
    fflush(lf->file);
    EXPECT_EQ(slurp(lf->backup_name), "123456789\n7\n");
    EXPECT_EQ(slurp(lf->name), "next\n");
    // The backup keeps the owner-only rights its file was created with, as rename does not change
    // them.
    EXPECT_EQ(mode_of(lf->name), 0600u);
    EXPECT_EQ(mode_of(lf->backup_name), 0600u);

    fclose(lf->file);
    lf->file = nullptr;
    osk_lfile_free(lf);
}

TEST_F(OskLfile, ARolloverWhoseNewFileCannotBeMadeLeavesNoFile) {
    OSK_LFILE* lf = osk_lfile_alloc();
    ASSERT_NE(lf, nullptr);
    std::string name = path("log.txt");
    lf->file = osk_file_open_private(name.c_str(), "w");
    ASSERT_NE(lf->file, nullptr);
    // The file's name now points into a folder that does not exist.
    snprintf(lf->name, sizeof lf->name, "%s", path("missing/log.txt").c_str());
    snprintf(lf->backup_name, sizeof lf->backup_name, "%s.bak", lf->name);
    lf->max_size = 1;
    osk_lfile_printf(lf, "line\n");
    osk_lfile_check_size(lf);
    EXPECT_EQ(lf->file, nullptr);
    EXPECT_EQ(slurp(name), "line\n");  // the written line is kept
    osk_lfile_free(lf);
}

TEST_F(OskLfile, PrivateFilesAreOwnerOnlyTruncatedOrAppended) {
    std::string name = path("clog.bin");
    {
        std::ofstream old(name);
        old << "stale content";
    }
    // Widened first so the checks show that an existing file is narrowed to 0600, in truncate and
    // in append mode.
    ASSERT_EQ(chmod(name.c_str(), 0644), 0);
    FILE* f = osk_file_open_private(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    fclose(f);
    EXPECT_EQ(slurp(name), "new");
    EXPECT_EQ(mode_of(name), 0600u);

    ASSERT_EQ(chmod(name.c_str(), 0644), 0);
    f = osk_file_open_private(name.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fputs(" more", f);
    fclose(f);
    EXPECT_EQ(slurp(name), "new more");
    EXPECT_EQ(mode_of(name), 0600u);

    EXPECT_EQ(osk_file_open_private(name.c_str(), "r"), nullptr);
    EXPECT_EQ(osk_file_open_private(name.c_str(), "w+"), nullptr);
    EXPECT_EQ(osk_file_open_private(path("missing/x").c_str(), "w"), nullptr);
}

}  // namespace
