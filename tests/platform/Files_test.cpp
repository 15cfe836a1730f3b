// Whole-file reads of what a path names: only regular files within their limit, never waiting on
// a FIFO or reading a device without end. Executable files, and the user's folders.

#include "platform/posix/Files.h"
#include "platform/posix/UserFolders.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {

using namespace platform::posix;
using Status = FileContents::Status;

class FilesTest : public testsupport::TempFolderTest {};

TEST_F(FilesTest, ReadsARegularFileUpToItsLimit) {
    const std::string text(1000, 'x');
    testsupport::writeFile(path("file"), text);
    for (const std::size_t limit : {std::size_t{1000}, std::size_t{4096}}) {
        const auto contents = readRegularFile(path("file"), limit);
        ASSERT_TRUE(contents) << contents.problem();
        EXPECT_EQ(contents.text, text);
    }
    testsupport::writeFile(path("empty"), "");
    const auto empty = readRegularFile(path("empty"), 0);
    ASSERT_TRUE(empty) << empty.problem();
    EXPECT_EQ(empty.text, "");
}

TEST_F(FilesTest, RefusesWhatIsNotARegularFileWithinItsLimit) {
    testsupport::writeFile(path("file"), std::string(1001, 'x'));
    // A sparse file says how large it is without taking the room.
    testsupport::writeFile(path("huge"), "");
    std::filesystem::resize_file(path("huge"), (std::uintmax_t{64} << 20) + 1);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

    struct Case {
        std::filesystem::path file;
        std::size_t limit;
        Status status;
        const char* problem;
    };
    const Case cases[] = {
        {path("file"), 1000, Status::tooLarge, "larger than 1000 bytes"},
        {path("huge"), std::size_t{64} << 20, Status::tooLarge, "larger than 64 MiB"},
        // Opening a FIFO without a writer would wait for one; reading a device would not end.
        {path("fifo"), 1000, Status::notRegular, "not a regular file"},
        {"/dev/zero", 1000, Status::notRegular, "not a regular file"},
        {folder(), 1000, Status::notRegular, "not a regular file"},
        // It says it is empty, and grows past the limit while it is read.
        {"/proc/self/status", 10, Status::tooLarge, "larger than 10 bytes"},
        {path("missing"), 1000, Status::cannotOpen, "cannot be opened (No such file or directory)"},
    };
    for (const auto& c : cases) {
        const auto contents = readRegularFile(c.file, c.limit);
        EXPECT_EQ(contents.status, c.status) << c.file;
        EXPECT_EQ(contents.problem(), c.problem) << c.file;
        EXPECT_TRUE(contents.text.empty()) << c.file;
    }
}

TEST_F(FilesTest, AnExecutableIsARegularFileThisProcessMayRun) {
    testsupport::writeFile(path("program"), "#!/bin/sh\n");
    testsupport::writeFile(path("text"), "");
    std::filesystem::permissions(path("program"), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::create_symlink(path("program"), path("link"));
    EXPECT_TRUE(isExecutableFile(path("program")));
    EXPECT_TRUE(isExecutableFile(path("link")));
    EXPECT_FALSE(isExecutableFile(path("text")));
    EXPECT_FALSE(isExecutableFile(folder())) << "a folder may be entered, not run";
    EXPECT_FALSE(isExecutableFile(path("missing")));
}

TEST_F(FilesTest, UserFoldersFollowTheirVariablesWhenAbsoluteElseTheHomeFolder) {
    EXPECT_EQ(cachesFolder(), folder() / "cache");
    EXPECT_EQ(applicationSupportFolder(), folder() / "data");
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(cachesFolder(), folder() / ".cache");
    EXPECT_EQ(applicationSupportFolder(), folder() / ".local" / "share");
}

} // namespace
