#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

// A fresh folder, removed with the object. While it exists, the simulation folder, the hot-key
// state file, the boot-session file and the XDG folders all point into it, so tests running in
// parallel, or after a killed test, never share state.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path path(const std::string& name) const { return folder_ / name; }

private:
    std::filesystem::path folder_;
};

// A test in a TempFolder of its own.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& folder() const { return temp_->folder(); }
    std::filesystem::path path(const std::string& name) const { return temp_->path(name); }

private:
    std::unique_ptr<TempFolder> temp_;
};

// Writes `text` to `file`, replacing what was there.
void writeFile(const std::filesystem::path& file, const std::string& text);
// Writes `text` to `file` and makes it executable: a stand-in program, say.
void writeExecutable(const std::filesystem::path& file, const std::string& text);
// The whole content of `file`, or an empty string when it cannot be read.
std::string readFile(const std::filesystem::path& file);

} // namespace testsupport
