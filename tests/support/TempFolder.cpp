/*
 * Creates a fresh folder under the system temp directory and points the simulation, hot-key,
 * boot-id, XDG and HOME environment variables into it, then deletes it when the TempFolder is
 * destroyed. TempFolderTest makes one in SetUp and removes it in TearDown, so each test starts
 * empty.
 */
#include "tests/support/TempFolder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace testsupport {

namespace {

std::filesystem::path makeUniqueFolder() {
    std::string base = (std::filesystem::temp_directory_path() / "tovaline-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place inside base's buffer, so base becomes the created path.
    // Without a folder the test cannot be isolated, so it aborts.
    if (::mkdtemp(base.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        std::abort();
    }
    return base;
}

} // namespace

TempFolder::TempFolder() {
    folder_ = makeUniqueFolder();
    auto set = [&](const char* name, const std::filesystem::path& value) {
        ::setenv(name, value.c_str(), 1);
    };
    std::filesystem::create_directories(folder_ / "sim");
    std::filesystem::create_directories(folder_ / "cache");
    std::filesystem::create_directories(folder_ / "data");
    std::filesystem::create_directories(folder_ / "config");
    // Replace, not add: the sim folder ends with owner read, write and execute only.
    std::filesystem::permissions(folder_ / "sim", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    set("TOVALINE_SIM_DIR", folder_ / "sim");
    set("TOVALINE_SYMBOLIC_HOTKEYS", folder_ / "symbolic-hotkeys");
    set("TOVALINE_BOOT_ID_FILE", folder_ / "boot_id");
    set("XDG_CACHE_HOME", folder_ / "cache");
    set("XDG_DATA_HOME", folder_ / "data");
    set("XDG_CONFIG_HOME", folder_ / "config");
    set("XDG_RUNTIME_DIR", folder_);
    set("HOME", folder_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(folder_, ignored);
}

void TempFolderTest::SetUp() {
    temp_ = std::make_unique<TempFolder>();
}

void TempFolderTest::TearDown() {
    temp_.reset();
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

void writeExecutable(const std::filesystem::path& file, const std::string& text) {
    writeFile(file, text);
    // Adds owner execute to the bits the file already has.
    std::filesystem::permissions(file, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace testsupport
