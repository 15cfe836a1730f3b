/*
 * Tests the store that saves a window order as a JSON receipt in a private per-namespace cache
 * folder and loads it back, along with the in-memory restored order and the identity helpers. The
 * ReceiptTest fixture gives each store boot-session and uptime readers bound to its own fields, so
 * a test changes `boot` or `now` and the next `store()` call sees the new value. The tests cover
 * exact round trips and file modes, the checks on age, boot, namespace and schema, malformed
 * bytes, files and folders that are not private regular ones, leftovers of interrupted saves, and
 * failing saves. A peek (`load(false)`) must leave the file untouched, while a consuming load
 * (`load(true)`) removes it whether or not it was accepted.
 */
#include "SwitcherApp/UpdateWindowOrderStore.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

namespace {

using SwitcherApp::RestoredWindowOrder;
using SwitcherApp::UpdateWindowIdentity;
using SwitcherApp::UpdateWindowOrderStore;
using Order = std::vector<UpdateWindowIdentity>;
namespace fs = std::filesystem;

// Unusable uptime and launch values, fed wherever the store needs a finite number.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Uses lstat so a symbolic link reports its own mode rather than its target's. Masking with 07777
// keeps the permission, setuid, setgid and sticky bits. If lstat fails, a failure is recorded and
// the zeroed status yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class ReceiptTest : public testsupport::TempFolderTest {
protected:
    std::optional<std::string> boot = "4f0c2a1e-7d3b-4c55-9a10-bb61e0d2f8a7";
    // Seconds of uptime that the store reads at both save and load; the age check compares the two
    // readings.
    double now = 1000;
    std::string receiptNamespace = "app.tovaline.tests";

    // Each call builds a fresh store whose readers capture `this`. Changes to `boot`, `now` or
    // `receiptNamespace` made between calls therefore reach the next store.
    UpdateWindowOrderStore store() const {
        return UpdateWindowOrderStore(
            receiptNamespace, [this] { return boot; }, [this] { return now; });
    }
    // The folder where the receipt is expected, below folder()/cache.
    // FolderFollowsTheCachesFolderAndTheNamespace checks that `store().directory()` agrees with
    // it.
    fs::path directory() const {
        return folder() / "cache" / receiptNamespace / "update-window-order";
    }
    fs::path receipt() const { return directory() / "order.json"; }

    // The first two entries share a pid and launch date and differ only in having a window, so
    // they count as distinct identities. The file test checks that the second one has no "window"
    // key.
    static Order sampleOrder() {
        return {
            {412, 1712345678.25, 81}, {412, 1712345678.25, std::nullopt}, {97, 1712000000.5, 7}};
    }

    // The JSON of a receipt of this test's boot, namespace and uptime, before any change.
    nlohmann::json validJson() const {
        // "uptime" is `now`, so a load at the same `now` sees age 0. The second entry has no
        // window key and loads with no window, matching validJsonOrder.
        return {{"schema", 1},
                {"namespace", receiptNamespace},
                {"boot", *boot},
                {"uptime", now},
                {"order",
                 {{{"pid", 412}, {"launchedAt", 1712345678.25}, {"window", 81}},
                  {{"pid", 97}, {"launchedAt", 1712000000.5}}}}};
    }
    static Order validJsonOrder() {
        return {{412, 1712345678.25, 81}, {97, 1712000000.5, std::nullopt}};
    }

    // Writes `text` as the receipt, in a private folder, with `mode`.
    void writeReceipt(const std::string& text, mode_t mode = 0600) const {
        // The folder is prepared through the store, so it has the mode the store demands. The file
        // is then written directly, bypassing save's validation, and given `mode`.
        ASSERT_TRUE(store().preparePrivateDirectory(true));
        testsupport::writeFile(receipt(), text);
        ASSERT_EQ(::chmod(receipt().c_str(), mode), 0);
    }
};

// ---------------------------------------------------------------------------------------------
// Round trips

TEST_F(ReceiptTest, SavedOrderLoadsBackExactlyWithPrivateModesWhateverTheUmask) {
    // Launch dates must compare equal after the round trip, to the last bit.
    const Order order = {
        {1, 0.1 + 0.2, 1},
        {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<double>::max(), 0xFFFFFFFF},
        {2, std::numeric_limits<double>::denorm_min(), std::nullopt},
        {3, 1712345678.123456789, 42},
        {3, 1712345678.123456789, std::nullopt},
        {4, 1700000000.0, 9},
    };
    // A mask of 0 would leave new files open to everyone, and 0777 would leave them with no
    // permissions. Both pass only if the store sets its modes explicitly instead of relying on the
    // process mask.
    for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        // Removing the namespace folder makes each pass create both folders anew under its own
        // mask.
        fs::remove_all(folder() / "cache" / receiptNamespace);
        // The umask is process-wide, so it is restored right after the save and before any
        // assertion can return early.
        const mode_t previous = ::umask(mask);
        const bool saved = store().save(order);
        ::umask(previous);
        ASSERT_TRUE(saved);
        EXPECT_EQ(modeOf(receipt()), 0600u);
        EXPECT_EQ(modeOf(directory()), 0700u);
        // The namespace folder, the parent of update-window-order, must be 0700 as well.
        EXPECT_EQ(modeOf(directory().parent_path()), 0700u);
        auto loaded = store().load(false);
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->size(), order.size());
        for (std::size_t index = 0; index < order.size(); ++index) {
            EXPECT_EQ((*loaded)[index], order[index]) << index;
            // Comparing bit patterns catches what `==` hides, such as the sign of a zero. Values
            // like 0.1 + 0.2 (which is not 0.3) and the smallest subnormal survive only if the
            // writer prints enough digits to round-trip.
            EXPECT_EQ(std::bit_cast<std::uint64_t>((*loaded)[index].launchedAt),
                      std::bit_cast<std::uint64_t>(order[index].launchedAt));
        }
    }
}

TEST_F(ReceiptTest, FileHoldsTheDocumentedKeysAndOmitsAbsentWindows) {
    ASSERT_TRUE(store().save(sampleOrder()));
    const auto json = nlohmann::json::parse(testsupport::readFile(receipt()));
    EXPECT_EQ(json.at("schema"), 1);
    EXPECT_EQ(json.at("namespace"), receiptNamespace);
    EXPECT_EQ(json.at("boot"), *boot);
    EXPECT_EQ(json.at("uptime"), 1000.0);
    // A missing window is written as no key at all, not as null; the malformed-content test shows
    // that a null window is refused on load.
    ASSERT_EQ(json.at("order").size(), 3u);
    EXPECT_EQ(json["order"][0].at("window"), 81);
    EXPECT_FALSE(json["order"][1].contains("window"));
    // Nothing but the receipt is left in the folder.
    std::vector<fs::path> entries{fs::directory_iterator(directory()), fs::directory_iterator()};
    // The folder holds exactly the receipt, so no temporary file is left after a save.
    EXPECT_EQ(entries, std::vector<fs::path>{receipt()});
}

TEST_F(ReceiptTest, PeekKeepsTheReceiptAndConsumeRemovesIt) {
    ASSERT_TRUE(store().save(sampleOrder()));
    EXPECT_EQ(store().load(false), sampleOrder());
    // A peek does not disturb a later consuming load, which returns the same order.
    EXPECT_EQ(store().load(true), sampleOrder());
    EXPECT_FALSE(fs::exists(receipt()));
    // Once the receipt is consumed, another consuming load finds nothing and returns nullopt.
    EXPECT_EQ(store().load(true), std::nullopt);
}

TEST_F(ReceiptTest, EmptyOrderAndTheLargestOrderAreValid) {
    ASSERT_TRUE(store().save({}));
    EXPECT_EQ(store().load(false), Order{});
    Order largest;
    // 2048 identities is the largest count accepted; FailedSaveLeavesNoReceipt shows that 2049 is
    // refused. Dividing by 7.0 gives launch dates with non-terminating fractions.
    for (std::int32_t index = 1; index <= 2048; ++index) {
        largest.push_back({index, 1712345678.0 + index / 7.0, static_cast<std::uint32_t>(index)});
    }
    ASSERT_TRUE(store().save(largest));
    EXPECT_EQ(store().load(true), largest);
}

// ---------------------------------------------------------------------------------------------
// Age, boot and identity of the receipt

TEST_F(ReceiptTest, AgeLimitHoldsAtExactlyFiveMinutesAndNotPast) {
    // Written at uptime 1000; loaded at `loadedAt`.
    struct Case {
        double loadedAt;
        bool accepted;
    };
    // The limit is inclusive: 1300 - 1000 = 300 seconds is accepted, but the next double above
    // 1300 is not. A load that reads an uptime below the saved one (just under 1000, or 5) is
    // refused too, so the accepted age lies in [0, 300].
    for (const Case& c :
         {Case{1000, true}, Case{1300, true}, Case{std::nextafter(1300.0, 2000.0), false},
          Case{1301, false}, Case{std::nextafter(1000.0, 0.0), false}, Case{5, false}}) {
        SCOPED_TRACE(testing::Message() << std::setprecision(17) << c.loadedAt);
        // Resetting `now` before each save makes every receipt record uptime 1000.
        now = 1000;
        ASSERT_TRUE(store().save(sampleOrder()));
        now = c.loadedAt;
        EXPECT_EQ(store().load(false).has_value(), c.accepted);
        // A refused receipt is still removed when consumed.
        EXPECT_EQ(store().load(true).has_value(), c.accepted);
        EXPECT_FALSE(fs::exists(receipt()));
    }
}

TEST_F(ReceiptTest, ReceiptOfAnotherBootNamespaceOrSchemaIsRefused) {
    struct Case {
        const char* name;
        const char* key;
        nlohmann::json value;
    };
    // Each case changes exactly one key of an otherwise valid receipt. Only schema 1 is accepted,
    // whether the other value is higher or lower.
    const std::vector<Case> cases = {
        {"another boot", "boot", "00000000-0000-0000-0000-000000000000"},
        {"another namespace", "namespace", "app.tovaline.other"},
        {"schema 2", "schema", 2},
        {"schema 0", "schema", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = validJson();
        json[c.key] = c.value;
        writeReceipt(json.dump());
        EXPECT_EQ(store().load(false), std::nullopt);
        // A refused peek leaves the file in place; only a consuming load removes it.
        EXPECT_TRUE(fs::exists(receipt()));
        EXPECT_EQ(store().load(true), std::nullopt);
        EXPECT_FALSE(fs::exists(receipt()));
    }
    // The unchanged JSON then loads, which shows the refusals came from the changed key alone.
    writeReceipt(validJson().dump());
    EXPECT_EQ(store().load(true), validJsonOrder());
}

// Even when the file's boot and the reader's boot are both empty, the load refuses. Save writes
// nothing without a usable boot.
TEST_F(ReceiptTest, MissingOrEmptyBootSessionRefusesBothWays) {
    auto json = validJson();
    json["boot"] = "";
    writeReceipt(json.dump());
    boot = "";
    EXPECT_EQ(store().load(false), std::nullopt);
    EXPECT_FALSE(store().save(sampleOrder()));
    boot = std::nullopt;
    EXPECT_FALSE(store().save(sampleOrder()));
    // The receipt written above is gone, so a failing save also removes the receipt that was
    // already there.
    EXPECT_FALSE(fs::exists(receipt()));
}

TEST_F(ReceiptTest, UptimeIsReadOnceAndThatValueIsWritten) {
    // A second reading that turned out unusable must not end in a receipt every load refuses.
    int reads = 0;
    // The first reading is 1000 and every later one is NaN. A save that read the uptime twice
    // would write or check an unusable value.
    UpdateWindowOrderStore flaky(
        receiptNamespace, [this] { return boot; },
        [&reads] { return ++reads == 1 ? 1000.0 : nan; });
    ASSERT_TRUE(flaky.save(sampleOrder()));
    // Exactly one reading was taken.
    EXPECT_EQ(reads, 1);
    // A plain store with `now` at 1000 accepts the receipt, so the value written was the one read.
    EXPECT_EQ(store().load(false), sampleOrder());

    // Each non-finite uptime fails the save and also leaves no receipt behind, removing the one
    // saved above.
    for (double unusable : {nan, inf, -inf}) {
        now = unusable;
        EXPECT_FALSE(store().save(sampleOrder()));
        EXPECT_FALSE(fs::exists(receipt()));
    }
}

// ---------------------------------------------------------------------------------------------
// Bytes on disk

TEST_F(ReceiptTest, MalformedOrTornContentIsRefusedAndConsumed) {
    const std::string valid = validJson().dump();
    auto with = [this](const char* key, nlohmann::json value) {
        auto json = validJson();
        json[key] = std::move(value);
        return json.dump();
    };
    auto withEntry = [this](nlohmann::json entry) {
        auto json = validJson();
        json["order"][1] = std::move(entry);
        return json.dump();
    };
    auto without = [this](const char* key) {
        auto json = validJson();
        json.erase(key);
        return json.dump();
    };
    // Each case spoils one thing. A schema of 1.0 is refused although it equals 1, so the schema
    // must be an integer. The pid 4294967301 is 2^32 + 5 and the window 4294967296 is 2^32, so
    // truncating either would wrap it to a small valid-looking value. 9007199254740993 is 2^53 +
    // 1, which no double holds exactly. "same identity twice" replaces the second entry with a
    // copy of the first.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"torn in the middle", valid.substr(0, valid.size() / 2)},
        {"last byte missing", valid.substr(0, valid.size() - 1)},
        {"trailing garbage", valid + "x"},
        {"not an object", "[1, 2]"},
        {"not JSON", "order"},
        {"invalid UTF-8", "{\"schema\":1,\"namespace\":\"\xff\"}"},
        {"no schema", without("schema")},
        {"no namespace", without("namespace")},
        {"no boot", without("boot")},
        {"no uptime", without("uptime")},
        {"no order", without("order")},
        {"schema as text", with("schema", "1")},
        {"schema as a fraction", with("schema", 1.0)},
        {"boot as a number", with("boot", 7)},
        {"uptime null", with("uptime", nullptr)},
        {"uptime as text", with("uptime", "1000")},
        {"order as object", with("order", nlohmann::json::object())},
        {"entry not an object", withEntry(5)},
        {"entry without pid", withEntry({{"launchedAt", 1.5}})},
        {"entry without launch", withEntry({{"pid", 5}})},
        {"pid 0", withEntry({{"pid", 0}, {"launchedAt", 1.5}})},
        {"pid negative", withEntry({{"pid", -3}, {"launchedAt", 1.5}})},
        {"pid fractional", withEntry({{"pid", 5.5}, {"launchedAt", 1.5}})},
        {"pid beyond 32 bits", withEntry({{"pid", 4294967301LL}, {"launchedAt", 1.5}})},
        {"launch 0", withEntry({{"pid", 5}, {"launchedAt", 0}})},
        {"launch negative", withEntry({{"pid", 5}, {"launchedAt", -1.5}})},
        {"launch as text", withEntry({{"pid", 5}, {"launchedAt", "1.5"}})},
        {"launch integer beyond a double",
         withEntry({{"pid", 5}, {"launchedAt", 9007199254740993LL}})},
        {"window 0", withEntry({{"pid", 5}, {"launchedAt", 1.5}, {"window", 0}})},
        {"window negative", withEntry({{"pid", 5}, {"launchedAt", 1.5}, {"window", -1}})},
        {"window fractional", withEntry({{"pid", 5}, {"launchedAt", 1.5}, {"window", 2.5}})},
        {"window beyond 32 bits",
         withEntry({{"pid", 5}, {"launchedAt", 1.5}, {"window", 4294967296LL}})},
        {"window null", withEntry({{"pid", 5}, {"launchedAt", 1.5}, {"window", nullptr}})},
        {"same identity twice",
         withEntry({{"pid", 412}, {"launchedAt", 1712345678.25}, {"window", 81}})},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        writeReceipt(text);
        EXPECT_EQ(store().load(false), std::nullopt);
        // The peek leaves the bytes exactly as written.
        EXPECT_EQ(testsupport::readFile(receipt()), text);
        EXPECT_EQ(store().load(true), std::nullopt);
        EXPECT_FALSE(fs::exists(receipt()));
    }
}

// Key order does not matter, and integer launch dates and uptime are accepted. Pid INT32_MAX and
// window UINT32_MAX are the largest values allowed, and the unknown "comment" key is ignored.
TEST_F(ReceiptTest, WholeNumbersAndOptionalWindowAreAccepted) {
    // Written by hand: integer launch dates and uptime are exact doubles, extra keys are free.
    writeReceipt(R"({"order":[{"window":4294967295,"launchedAt":1712345678,"pid":2147483647}],
                    "uptime":1000, "boot":")" +
                 *boot + R"(", "namespace":"app.tovaline.tests",
                    "schema":1, "comment":"kept for later"})");
    EXPECT_EQ(store().load(true),
              (Order{{std::numeric_limits<std::int32_t>::max(), 1712345678.0, 0xFFFFFFFF}}));
}

// The text is padded with trailing spaces, which JSON still parses, to 0x80000 = 524288 bytes, and
// it is accepted. One byte more is refused and consumed, and so is an empty file.
TEST_F(ReceiptTest, SizeLimitHoldsAtTheBoundary) {
    std::string text = validJson().dump();
    text.resize(0x80000, ' ');
    writeReceipt(text);
    EXPECT_EQ(store().load(false), validJsonOrder());
    text.push_back(' ');
    writeReceipt(text);
    EXPECT_EQ(store().load(true), std::nullopt);
    EXPECT_FALSE(fs::exists(receipt()));
    writeReceipt("");
    EXPECT_EQ(store().load(true), std::nullopt);
    EXPECT_FALSE(fs::exists(receipt()));
}

TEST_F(ReceiptTest, FileThatIsNotAPrivateRegularFileIsNeverRead) {
    const std::string valid = validJson().dump();
    const fs::path elsewhere = folder() / "elsewhere.json";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Group- or world-readable modes are refused, as is a link of either kind and a FIFO. The
    // hard-link case leaves a link count of 2 on an otherwise valid 0600 file.
    const std::vector<Case> cases = {
        {"group-readable", [&] { writeReceipt(valid, 0640); }},
        {"world-readable", [&] { writeReceipt(valid, 0644); }},
        {"symbolic link",
         [&] {
             testsupport::writeFile(elsewhere, valid);
             ::chmod(elsewhere.c_str(), 0600);
             fs::create_symlink(elsewhere, receipt());
         }},
        {"second hard link",
         [&] {
             writeReceipt(valid);
             fs::create_hard_link(receipt(), folder() / "second-link");
         }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(receipt().c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a prepared folder, and `make` places something under the receipt's
        // name.
        ASSERT_TRUE(store().preparePrivateDirectory(true));
        c.make();
        // A FIFO with no writer would block a plain open: run the loads where a hang shows.
        auto loads = std::async(std::launch::async, [this] {
            return std::pair(store().load(false), store().load(true));
        });
        // A load that blocks on opening the FIFO would still be waiting after 10 seconds, and this
        // assertion fails then.
        ASSERT_EQ(loads.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto [peeked, consumed] = loads.get();
        EXPECT_EQ(peeked, std::nullopt);
        EXPECT_EQ(consumed, std::nullopt);
        // symlink_status also sees a link whose target is gone. The consuming load removed
        // whatever sat at the name without following it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(receipt())));
        // Clearing the second hard link makes the next case start without it; removing a missing
        // path just returns false.
        fs::remove(folder() / "second-link");
    }
    // The link was removed, never the file it pointed to.
    EXPECT_EQ(testsupport::readFile(elsewhere), valid);
}

// 4242 is simply a uid and gid other than root's. First only the file belongs to another user;
// then, with the file back to root, only the folder does.
TEST_F(ReceiptTest, FileOrFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing ownership needs root";
    }
    writeReceipt(validJson().dump());
    ASSERT_EQ(::chown(receipt().c_str(), 4242, 4242), 0);
    EXPECT_EQ(store().load(false), std::nullopt);

    ASSERT_EQ(::chown(receipt().c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(directory().c_str(), 4242, 4242), 0);
    EXPECT_FALSE(store().preparePrivateDirectory(true));
    EXPECT_EQ(store().load(true), std::nullopt);
    EXPECT_FALSE(store().save(sampleOrder()));
    EXPECT_FALSE(store().removeReceipt());
    // Every step refused to touch the receipt, so it is still there.
    EXPECT_TRUE(fs::exists(receipt()));
}

TEST_F(ReceiptTest, TemporaryLeftBehindNeverBecomesTheReceiptAndGoesOnceStale) {
    ASSERT_TRUE(store().preparePrivateDirectory(true));
    // Left by saves killed before their rename: one long ago, one that may still be in flight
    // in another process; and files that only look alike.
    const auto leftover = [&](const char* name, std::int64_t age) {
        const fs::path path = directory() / name;
        testsupport::writeFile(path, validJson().dump());
        ::chmod(path.c_str(), 0600);
        // Sets both access and modification times `age` seconds before the wall-clock time,
        // independently of the store's uptime reader.
        const ::timespec changed{::time(nullptr) - age, 0};
        const ::timespec times[2] = {changed, changed};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    };
    // Two names that differ only in letter case and age: one 400 seconds old in upper case, one
    // 200 seconds old in lower case. Alongside them are a non-matching .tmp name, a .tmp.json file
    // and a folder with a temporary-like name.
    const fs::path stale = leftover("0E6A4C1B-2F3D-4E5A-8B7C-9D0E1F2A3B4C.tmp", 400);
    const fs::path inFlight = leftover("1f6a4c1b-2f3d-4e5a-8b7c-9d0e1f2a3b4c.tmp", 200);
    const fs::path foreignName = leftover("notes.tmp", 400);
    const fs::path notATemporary = leftover("0E6A4C1B-2F3D-4E5A-8B7C-9D0E1F2A3B4C.tmp.json", 400);
    const fs::path folderNamedAlike = directory() / "2E6A4C1B-2F3D-4E5A-8B7C-9D0E1F2A3B4C.tmp";
    ASSERT_TRUE(fs::create_directory(folderNamedAlike));
    // No leftover is taken for the receipt, although each holds valid JSON.
    EXPECT_EQ(store().load(true), std::nullopt);

    ASSERT_TRUE(store().save(sampleOrder()));
    EXPECT_EQ(store().load(true), sampleOrder());
    EXPECT_EQ(store().load(true), std::nullopt);
    // By the end of the save and loads only the 400-second upper-case leftover is gone; all other
    // entries stay.
    EXPECT_FALSE(fs::exists(stale));
    for (const fs::path& kept : {inFlight, foreignName, notATemporary, folderNamedAlike}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
}

// ---------------------------------------------------------------------------------------------
// Failing saves and the folder

TEST_F(ReceiptTest, FailedSaveLeavesNoReceipt) {
    Order tooMany;
    for (std::int32_t index = 1; index <= 2049; ++index) {
        tooMany.push_back({index, 1.0, std::nullopt});
    }
    // Negative zero is refused like zero, and so are non-finite launch dates. In the duplicate
    // case the first and last entries are equal; the middle one differs by pid and is distinct.
    const std::vector<std::pair<const char*, Order>> cases = {
        {"2049 identities", tooMany},
        {"pid 0", {{0, 1.0, 1}}},
        {"pid negative", {{-4, 1.0, 1}}},
        {"launch 0", {{5, 0.0, 1}}},
        {"launch negative zero", {{5, -0.0, 1}}},
        {"launch infinite", {{5, inf, 1}}},
        {"launch NaN", {{5, nan, 1}}},
        {"window 0", {{5, 1.0, 0}}},
        {"same identity twice", {{5, 1.0, 3}, {6, 1.0, 3}, {5, 1.0, 3}}},
    };
    for (const auto& [name, order] : cases) {
        SCOPED_TRACE(name);
        // A valid receipt is saved first, so each case also shows that a failed save removes the
        // previous receipt.
        ASSERT_TRUE(store().save(sampleOrder()));
        EXPECT_FALSE(store().save(order));
        EXPECT_FALSE(fs::exists(receipt()));
    }
    // A boot session that cannot be written as JSON text fails to encode.
    ASSERT_TRUE(store().save(sampleOrder()));
    // A boot value the JSON encoder cannot write as text. The folder is left empty, with neither
    // the old receipt nor a temporary.
    boot = "\xff\xfe";
    EXPECT_FALSE(store().save(sampleOrder()));
    EXPECT_TRUE(fs::is_empty(directory()));
}

TEST_F(ReceiptTest, ReceiptThatCannotBeRemovedFailsTheSave) {
    // The old name cannot be unlinked: a folder in its place. The save must not report success
    // with something other than its receipt under the name.
    ASSERT_TRUE(store().preparePrivateDirectory(true));
    // A non-empty folder sits under the receipt's name, so unlinking that name cannot succeed.
    fs::create_directories(receipt() / "inside");
    EXPECT_FALSE(store().save(sampleOrder()));
    EXPECT_FALSE(store().removeReceipt());
    EXPECT_TRUE(fs::is_directory(receipt()));
    // The folder is not a regular file, so the load refuses it and leaves it in place.
    EXPECT_EQ(store().load(true), std::nullopt);
}

TEST_F(ReceiptTest, FolderThatIsNotPrivateIsNeitherUsedNorRepaired) {
    ASSERT_TRUE(store().save(sampleOrder()));
    // Once the folder is 0755, neither call to prepare restores its mode, and every operation
    // refuses. The folder's mode and the receipt stay as they were.
    ASSERT_EQ(::chmod(directory().c_str(), 0755), 0);
    EXPECT_FALSE(store().preparePrivateDirectory(false));
    EXPECT_FALSE(store().preparePrivateDirectory(true));
    EXPECT_EQ(store().load(true), std::nullopt);
    EXPECT_FALSE(store().save(sampleOrder()));
    EXPECT_FALSE(store().removeReceipt());
    EXPECT_EQ(modeOf(directory()), 0755u);
    EXPECT_TRUE(fs::exists(receipt()));

    // A link to a private folder is not the folder.
    const fs::path real = folder() / "real";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    fs::remove_all(directory());
    // The namespace's folder is now a symbolic link to a 0700 folder. It is refused, and nothing
    // is written into the target.
    fs::create_directory_symlink(real, directory());
    EXPECT_FALSE(store().preparePrivateDirectory(true));
    EXPECT_FALSE(store().save(sampleOrder()));
    EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(ReceiptTest, RemoveReceiptClearsAPrivateFolder) {
    // With no folder the call reports failure. With a private folder it succeeds whether or not a
    // receipt exists.
    EXPECT_FALSE(store().removeReceipt()); // no folder yet
    ASSERT_TRUE(store().save(sampleOrder()));
    EXPECT_TRUE(store().removeReceipt());
    EXPECT_FALSE(fs::exists(receipt()));
    EXPECT_TRUE(store().removeReceipt());
}

TEST_F(ReceiptTest, FolderFollowsTheCachesFolderAndTheNamespace) {
    // A missing or empty name gives a fixed default namespace, and any other name passes through
    // unchanged.
    EXPECT_EQ(UpdateWindowOrderStore::namespaceFor(std::nullopt), "local.Brackenor.buildcheck");
    EXPECT_EQ(UpdateWindowOrderStore::namespaceFor(""), "local.Brackenor.buildcheck");
    EXPECT_EQ(UpdateWindowOrderStore::namespaceFor("app.tovaline"), "app.tovaline");
    EXPECT_EQ(store().directory(), directory());

    // XDG ignores a relative caches path.
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    // A relative XDG_CACHE_HOME is ignored and the store falls back to folder()/.cache.
    EXPECT_EQ(store().directory(), folder() / ".cache" / receiptNamespace / "update-window-order");

    // A namespace that is not a plain folder name leads nowhere.
    for (const char* name : {"../escape", "a/b", "..", "."}) {
        // Names containing a separator, or made only of dots, give an empty directory. Save and
        // prepare then fail, and nothing named "escape" appears outside.
        receiptNamespace = name;
        EXPECT_TRUE(store().directory().empty()) << name;
        EXPECT_FALSE(store().save(sampleOrder())) << name;
        EXPECT_FALSE(store().preparePrivateDirectory(true)) << name;
    }
    EXPECT_FALSE(fs::exists(folder() / "escape"));
}

TEST_F(ReceiptTest, BootSessionReaderKeepsTheReceiptLimits) {
    // The boot session is read from path("boot_id") below the test folder.
    const fs::path bootFile = path("boot_id");
    const std::string id(36, 'a');
    struct Case {
        std::string content;
        std::optional<std::string> expected;
    };
    // A trailing newline is dropped. 126 characters are accepted and 127 refused, and a bare
    // newline gives nothing. Reading stops at an embedded NUL. Each invalid or truncated byte
    // becomes the three-byte replacement sequence shown, while a complete multi-byte sequence
    // passes unchanged.
    const std::vector<Case> cases = {
        {id + "\n", id},
        {id, id},
        {std::string(126, 'b'), std::string(126, 'b')},
        {std::string(127, 'b'), std::nullopt},
        {"\n", std::nullopt},
        {std::string("ab\0cd", 5), "ab"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(bootFile, c.content);
        EXPECT_EQ(UpdateWindowOrderStore::bootSession(), c.expected) << c.content;
    }
    fs::remove(bootFile);
    // With no file there is no boot session.
    EXPECT_EQ(UpdateWindowOrderStore::bootSession(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The restored order

const UpdateWindowIdentity A{10, 100.5, 1};
// A and B share a process (pid 10, launched at 100.5) and differ only in their window.
const UpdateWindowIdentity B{10, 100.5, 2};
const UpdateWindowIdentity C{20, 200.5, 3};
const UpdateWindowIdentity D{30, 300.5, 4};

// markObserved keeps identities sorted by descending stamp, with unobserved ones after them.
// Tracing it: C@10 gives C,A,B; B@5 places B after C; C@9 changes nothing and C keeps stamp 10.
// D@20, a new identity, goes first. A@7 lands between C and B, and B@0 is not above its 5 so
// nothing moves. remove returns the stamp and erases the identity; removing it again gives
// nullopt.
TEST(RestoredWindowOrderTest, ObservationsMoveIdentitiesByTheirStamps) {
    RestoredWindowOrder restored{{A, B, C}, {}};
    restored.markObserved(C, 10);
    EXPECT_EQ(restored.order, (Order{C, A, B}));
    restored.markObserved(B, 5);
    EXPECT_EQ(restored.order, (Order{C, B, A}));
    restored.markObserved(C, 9);
    EXPECT_EQ(restored.order, (Order{C, B, A}));
    EXPECT_EQ(restored.observations.at(C), 10u);
    restored.markObserved(D, 20);
    EXPECT_EQ(restored.order, (Order{D, C, B, A}));
    restored.markObserved(A, 7);
    EXPECT_EQ(restored.order, (Order{D, C, A, B}));
    restored.markObserved(B, 0); // not above the stamp it has
    EXPECT_EQ(restored.order, (Order{D, C, A, B}));

    EXPECT_EQ(restored.remove(C), 10u);
    EXPECT_EQ(restored.order, (Order{D, A, B}));
    EXPECT_FALSE(restored.observations.contains(C));
    EXPECT_EQ(restored.remove(C), std::nullopt);
}

TEST(RestoredWindowOrderTest, DuplicatesAreRemovedEverywhere) {
    // Starting from three copies of A, observing A leaves one copy.
    RestoredWindowOrder restored{{A, B, A, C, A}, {}};
    restored.markObserved(A, 3);
    EXPECT_EQ(restored.order, (Order{A, B, C}));
    restored.order.push_back(A);
    // remove drops every copy, including the one appended after observing, and returns A's stamp
    // 3.
    EXPECT_EQ(restored.remove(A), 3u);
    EXPECT_EQ(restored.order, (Order{B, C}));
}

TEST(RestoredWindowOrderTest, PruneKeepsRunningProcessesAndKnownWindows) {
    const UpdateWindowIdentity processA = A.processIdentity();
    // Same pid, another launch: another process.
    const UpdateWindowIdentity reused{10, 999.5, 1};
    // The order after the two observations is C, B, A, processA, reused. `reused` has pid 10 with
    // another launch date, so it belongs to a process that is not running.
    RestoredWindowOrder restored{{A, processA, C, B, reused}, {}};
    restored.markObserved(C, 4);
    restored.markObserved(B, 2);

    RestoredWindowOrder withoutWindows = restored;
    // With no window set, only identities of running processes stay: C and reused go. Only the
    // surviving observation, B's, is kept.
    withoutWindows.prune({processA}, std::nullopt);
    EXPECT_EQ(withoutWindows.order, (Order{B, A, processA}));
    EXPECT_EQ(withoutWindows.observations.size(), 1u);
    EXPECT_EQ(withoutWindows.observations.at(B), 2u);

    // With known windows {A}, B goes because its window is unknown. processA stays and no
    // observation survives.
    restored.prune({processA}, UpdateWindowIdentity::Set{A});
    EXPECT_EQ(restored.order, (Order{A, processA}));
    EXPECT_TRUE(restored.observations.empty());
}

TEST(UpdateWindowIdentityTest, LeadingPresentLooksAtTheFirstTwo) {
    // Only the first two identities of the order must be in the set: with {A, C}, B is missing and
    // the result is false. A one-element order needs just that element, and an empty order passes.
    EXPECT_TRUE(UpdateWindowIdentity::leadingPresent({A, B, C}, {A, B}));
    EXPECT_FALSE(UpdateWindowIdentity::leadingPresent({A, B, C}, {A, C}));
    EXPECT_TRUE(UpdateWindowIdentity::leadingPresent({A}, {A}));
    EXPECT_TRUE(UpdateWindowIdentity::leadingPresent({}, {}));
    EXPECT_FALSE(UpdateWindowIdentity::leadingPresent({A}, {}));

    // Maps each identity to its index in the order.
    auto positions = UpdateWindowIdentity::positionMap({C, A, B});
    EXPECT_EQ(positions.size(), 3u);
    EXPECT_EQ(positions.at(C), 0);
    EXPECT_EQ(positions.at(B), 2);
    // Identities differ in any one field.
    EXPECT_FALSE(positions.contains(A.processIdentity()));
    EXPECT_FALSE(positions.contains(UpdateWindowIdentity{10, 100.25, 1}));
}

} // namespace
