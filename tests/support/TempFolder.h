#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder for one test, removed afterwards. While the test runs, the simulation folder,
// the hot-key state file, the boot-session file and the XDG folders all point into it, so tests
// running in parallel, or after a killed test, never share state.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path path(const std::string& name) const { return folder_ / name; }

private:
    std::filesystem::path folder_;
};

// Writes `text` to `file`, replacing what was there.
void writeFile(const std::filesystem::path& file, const std::string& text);
// The whole content of `file`, or an empty string when it cannot be read.
std::string readFile(const std::filesystem::path& file);

} // namespace testsupport
