// The hot-key layer as keystay sees it: the two functions looked up by name in the built
// libsymbolichotkeys.so, working on the state file of each test's own folder.

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;

using ReadKeyFunction = bool (*)(std::int32_t);
using WriteKeyFunction = std::int32_t (*)(std::int32_t, bool);

// Result codes the write function is expected to return; every write case below names one of
// these.
constexpr std::int32_t success = 0;
constexpr std::int32_t failure = 1000;
constexpr std::int32_t illegalArgument = 1001;

// Google Test uses a PrintTo overload to print parameters in failure messages, so a case with a
// name member prints just that name instead of its raw bytes.
template <class Case>
requires requires(const Case& tableCase) {
    tableCase.name;
}
void PrintTo(const Case& tableCase, std::ostream* out) {
    *out << tableCase.name;
}
// Names each instantiated test after its case, so results read like
// Layer/HotKeyWrite.CreatesTheFile.
constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

// Loads the built library afresh for each test and looks up both functions by name, so every test
// runs against the state file in its own temporary folder.
class HotKeyLayerTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        const fs::path library = fs::path(TOVALINE_BIN_DIR) / "libsymbolichotkeys.so";
        // RTLD_NOW makes unresolved symbols fail here rather than at first call, and RTLD_LOCAL
        // keeps the library's symbols out of the global namespace.
        layer_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(layer_, nullptr) << ::dlerror();
        readKey = reinterpret_cast<ReadKeyFunction>(::dlsym(layer_, "CGSIsSymbolicHotKeyEnabled"));
        writeKey =
            reinterpret_cast<WriteKeyFunction>(::dlsym(layer_, "CGSSetSymbolicHotKeyEnabled"));
        ASSERT_NE(readKey, nullptr);
        ASSERT_NE(writeKey, nullptr);
    }

    void TearDown() override {
        // SetUp can stop at a failed assertion before dlopen succeeds, so the handle may still be
        // null here.
        if (layer_ != nullptr) {
            ::dlclose(layer_);
        }
        TempFolderTest::TearDown();
    }

    fs::path stateFile() const { return path("symbolic-hotkeys"); }
    std::optional<std::string> state() const {
        // symlink_status does not follow links, so a link at the state file's place counts as
        // present even when it dangles; an absent file gives nullopt, matching the cases' "no
        // file".
        if (!fs::exists(fs::symlink_status(stateFile()))) {
            return std::nullopt;
        }
        return testsupport::readFile(stateFile());
    }

    ReadKeyFunction readKey = nullptr;
    WriteKeyFunction writeKey = nullptr;

private:
    void* layer_ = nullptr;
};

// --- Writes ------------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    // Each hot key owns a two-byte record: hot key 1 owns the first two bytes and hot key 2 the
    // next two. In each record the first byte is the state ('1' enabled, '0' disabled) and the
    // second is a fault marker ('.' for none).
    std::optional<std::string> before; // none: no file yet
    std::int32_t hotKey;
    bool enable;
    std::int32_t result;
    // Expected file content after the call; nullopt means the file must not exist.
    std::optional<std::string> after;
};

class HotKeyWrite : public HotKeyLayerTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(HotKeyWrite, ChangesOnlyItsOwnStateByteAndHonoursTheFault) {
    const WriteCase& write = GetParam();
    // When a case gives no before content, the test writes no file, so the layer must cope with a
    // missing file.
    if (write.before) {
        testsupport::writeFile(stateFile(), *write.before);
    }
    EXPECT_EQ(writeKey(write.hotKey, write.enable), write.result);
    EXPECT_EQ(state(), write.after);
}

// Example: "FillsAShortFileKeepingItsBytes" starts from "0D" and disables hot key 2; record 1
// stays "0D" and record 2 is appended as "0.", giving "0D0.". The fault markers these cases expect
// are: 'F' fails every write; 'D' fails only disabling; 'E' fails only enabling; 'I' reports
// success but leaves the state byte unchanged. An unknown marker such as '?' acts as none. Failed
// writes and rejected hot keys leave the file as it was, and hot key 0 does not even create it.
INSTANTIATE_TEST_SUITE_P(
    Layer, HotKeyWrite,
    ::testing::Values(
        WriteCase{"CreatesTheFile", std::nullopt, 1, false, success, "0.1."},
        WriteCase{"FillsAnEmptyFile", "", 2, false, success, "1.0."},
        WriteCase{"FillsAShortFileKeepingItsBytes", "0D", 2, false, success, "0D0."},
        WriteCase{"DisablesTheFirst", "1.1.", 1, false, success, "0.1."},
        WriteCase{"EnablesTheSecond", "0.0.", 2, true, success, "0.1."},
        WriteCase{"LeavesBytesPastTheRecord", "1.1.tail", 1, false, success, "0.1.tail"},
        WriteCase{"EveryWriteFails", "1F1.", 1, true, failure, "1F1."},
        WriteCase{"DisablingFails", "1.1D", 2, false, failure, "1.1D"},
        WriteCase{"EnablingPassesDespiteDisablingFault", "0.0D", 2, true, success, "0.1D"},
        WriteCase{"EnablingFails", "0E1.", 1, true, failure, "0E1."},
        WriteCase{"DisablingPassesDespiteEnablingFault", "1E1.", 1, false, success, "0E1."},
        WriteCase{"IgnoredWriteReportsSuccess", "1I1.", 1, false, success, "1I1."},
        WriteCase{"UnknownFaultIsNone", "1?1.", 1, false, success, "0?1."},
        WriteCase{"HotKeyZero", std::nullopt, 0, false, illegalArgument, std::nullopt},
        WriteCase{"HotKeyThree", "1.1.", 3, false, illegalArgument, "1.1."},
        WriteCase{"NegativeHotKey", "1.1.", -1, true, illegalArgument, "1.1."}),
    caseName);

// --- Reads -------------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::optional<std::string> content;
    bool first;
    bool second;
};

class HotKeyRead : public HotKeyLayerTest, public ::testing::WithParamInterface<ReadCase> {};

// Out-of-range hot keys 0 and 3 read as false whatever the file holds.
TEST_P(HotKeyRead, ReadsMissingBytesAsEnabled) {
    if (GetParam().content) {
        testsupport::writeFile(stateFile(), *GetParam().content);
    }
    EXPECT_EQ(readKey(1), GetParam().first);
    EXPECT_EQ(readKey(2), GetParam().second);
    EXPECT_FALSE(readKey(0));
    EXPECT_FALSE(readKey(3));
}

// A missing file or a missing record reads as enabled. Fault markers do not affect reads, as
// "1E0I" shows. An unrecognised state byte such as '?' also reads as enabled.
INSTANTIATE_TEST_SUITE_P(Layer, HotKeyRead,
                         ::testing::Values(ReadCase{"NoFile", std::nullopt, true, true},
                                           ReadCase{"Empty", "", true, true},
                                           ReadCase{"Short", "0F", false, true},
                                           ReadCase{"BothOff", "0.0.", false, false},
                                           ReadCase{"SecondOffWithFault", "1E0I", true, false},
                                           ReadCase{"DamagedStateByte", "?.0.", true, false}),
                         caseName);

// --- Where the file is -------------------------------------------------------------------------

TEST_F(HotKeyLayerTest, CreatesTheFileWithOwnerOnlyPermissions) {
    // With a zero umask the mode the layer picks reaches the file unmasked, so the check sees
    // exactly owner read and write. Restoring the umask right after the call keeps the zero mask
    // from reaching the rest of the test.
    const mode_t previous = ::umask(0);
    EXPECT_EQ(writeKey(2, false), success);
    ::umask(previous);
    EXPECT_EQ(fs::status(stateFile()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

// With the explicit path variable unset, the state file is expected under the folder's sim
// directory. The read afterwards confirms that reads use that same file.
TEST_F(HotKeyLayerTest, DefaultsToTheSimulationFolder) {
    ::unsetenv("TOVALINE_SYMBOLIC_HOTKEYS");
    EXPECT_EQ(writeKey(1, false), success);
    EXPECT_EQ(testsupport::readFile(path("sim") / "symbolic-hotkeys"), "0.1.");
    EXPECT_FALSE(readKey(1));
}

// With both variables unset, the layer must create a folder named with the real user id, with mode
// exactly 0700, and put the state file inside it.
TEST_F(HotKeyLayerTest, CreatesAPrivateSimulationFolderInTheRuntimeFolder) {
    ::unsetenv("TOVALINE_SYMBOLIC_HOTKEYS");
    ::unsetenv("TOVALINE_SIM_DIR");
    EXPECT_EQ(writeKey(2, false), success);
    const fs::path sim = path("tovaline-sim-" + std::to_string(::getuid()));
    EXPECT_EQ(fs::status(sim).permissions(), fs::perms::owner_all);
    EXPECT_EQ(testsupport::readFile(sim / "symbolic-hotkeys"), "1.0.");
}

struct RefusedPlaceCase {
    const char* name;
    // Cases marked this way are skipped unless the test runs with an effective uid of 0.
    bool needsRoot;
    // Spoils the place of the state file; returns the path that must stay as it was.
    fs::path (*spoil)(const fs::path& folder);
};

class RefusedPlace : public HotKeyLayerTest,
                     public ::testing::WithParamInterface<RefusedPlaceCase> {};

// Writes fail and reads give the default, without writing anywhere.
TEST_P(RefusedPlace, FailsWithoutWriting) {
    // chown to another user needs root; without it the case is skipped rather than failed.
    if (GetParam().needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder another owner needs root";
    }
    // The watched path must keep both its existence and its content. Meanwhile the write must
    // report failure and the read must fall back to enabled.
    const fs::path watched = GetParam().spoil(folder());
    const bool existed = fs::exists(fs::symlink_status(watched));
    const std::string before = existed ? testsupport::readFile(watched) : "";
    EXPECT_EQ(writeKey(1, false), failure);
    EXPECT_TRUE(readKey(1));
    EXPECT_EQ(fs::exists(fs::symlink_status(watched)), existed);
    if (existed) {
        EXPECT_EQ(testsupport::readFile(watched), before);
    }
}

// Unsets the explicit path so the layer falls back to the sim folder. Returns the file that must
// not appear there.
fs::path useSimulationFolder(const fs::path& folder) {
    ::unsetenv("TOVALINE_SYMBOLIC_HOTKEYS");
    return folder / "sim" / "symbolic-hotkeys";
}

INSTANTIATE_TEST_SUITE_P(
    Layer, RefusedPlace,
    ::testing::Values(
        RefusedPlaceCase{"StateFileIsALink", false,
                         [](const fs::path& folder) {
                             // The link's target already holds "1.1."; the layer must not write
                             // through the link, so that content must stay as it was.
                             testsupport::writeFile(folder / "elsewhere", "1.1.");
                             fs::create_symlink(folder / "elsewhere", folder / "symbolic-hotkeys");
                             return folder / "elsewhere";
                         }},
        RefusedPlaceCase{"StateFileIsAFolder", false,
                         [](const fs::path& folder) {
                             // A directory sits where the file should be; the test watches a path
                             // inside it that must never be created.
                             fs::create_directory(folder / "symbolic-hotkeys");
                             return folder / "symbolic-hotkeys" / "x";
                         }},
        RefusedPlaceCase{"SimulationFolderOpenToOthers", false,
                         [](const fs::path& folder) {
                             // Adding only group read is enough for the layer to refuse the
                             // folder.
                             fs::permissions(folder / "sim", fs::perms::group_read,
                                             fs::perm_options::add);
                             return useSimulationFolder(folder);
                         }},
        RefusedPlaceCase{"SimulationFolderIsALink", false,
                         [](const fs::path& folder) {
                             // The real folder moves aside and sim becomes a link to it, so the
                             // watched path is the file the layer would create through the link.
                             fs::rename(folder / "sim", folder / "real-sim");
                             fs::create_directory_symlink(folder / "real-sim", folder / "sim");
                             useSimulationFolder(folder);
                             return folder / "real-sim" / "symbolic-hotkeys";
                         }},
        RefusedPlaceCase{"SimulationFolderOfAnotherOwner", true,
                         [](const fs::path& folder) {
                             // Hands sim to a different uid and gid so that it is no longer owned
                             // by the test's user.
                             EXPECT_EQ(::chown((folder / "sim").c_str(), 65534, 65534), 0);
                             return useSimulationFolder(folder);
                         }}),
    caseName);

} // namespace
