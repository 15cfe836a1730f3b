// The user defaults file: where it lives, what reads as false, and how it is written.

#include "platform/Log.h"
#include "platform/posix/DefaultsStore.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {

using platform::posix::DefaultsStore;
namespace fs = std::filesystem;

class DefaultsStoreTest : public testsupport::TempFolderTest {
protected:
    // The default namespace is the one a null or empty bundle maps to; any other namespace gets
    // its own folder under config.
    fs::path file(const std::string& space = "local.Brackenor.buildcheck") const {
        return folder() / "config" / space / "defaults.json";
    }
    // lstat reports a link's own mode rather than its target's, and the mask keeps only the
    // permission bits.
    static unsigned mode(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 0777;
    }
};

TEST_F(DefaultsStoreTest, ValuesPersistInAPrivateFileNamedAfterTheBundle) {
    // Both a null bundle and an empty one resolve to the default namespace's folder.
    EXPECT_EQ(DefaultsStore::forBundle(std::nullopt)->folder(), file().parent_path());
    EXPECT_EQ(DefaultsStore::forBundle("")->folder(), file().parent_path());
    auto store = DefaultsStore::forBundle("app.tovaline");
    ASSERT_EQ(store->folder(), file("app.tovaline").parent_path());

    EXPECT_FALSE(store->boolForKey("accessIntroductionPresented")) << "absent";
    store->setBool(true, "accessIntroductionPresented");
    store->setBool(false, "setupIntroductionStarted");
    EXPECT_TRUE(store->boolForKey("accessIntroductionPresented"));
    // The folder is expected to be exactly 0700 and the file exactly 0600.
    EXPECT_EQ(mode(file("app.tovaline").parent_path()), 0700u);
    EXPECT_EQ(mode(file("app.tovaline")), 0600u);
    // Replaced whole each time: nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file("app.tovaline").parent_path()),
                            fs::directory_iterator()),
              1);

    // A fresh store reads the values back from the file: true for the key set true, and false for
    // the key set false.
    auto again = DefaultsStore::forBundle("app.tovaline");
    EXPECT_TRUE(again->boolForKey("accessIntroductionPresented"));
    EXPECT_FALSE(again->boolForKey("setupIntroductionStarted"));
    EXPECT_FALSE(DefaultsStore::forBundle(std::nullopt)->boolForKey("accessIntroductionPresented"))
        << "another bundle, another file";
}

TEST_F(DefaultsStoreTest, ACorruptFileOrAValueOfAnotherKindReadsFalse) {
    fs::create_directories(file().parent_path());
    fs::permissions(file().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    // Each text must read as false for a missing key: broken JSON, an array at the top level, an
    // empty file, and over 70,000 bytes of whitespace before an otherwise valid object.
    for (const std::string& text : {std::string("{broken"), std::string("[true]"), std::string(),
                                    std::string(70'000, ' ') + "{}"}) {
        testsupport::writeFile(file(), text);
        EXPECT_FALSE(DefaultsStore::forBundle(std::nullopt)->boolForKey("a")) << text.size();
    }
    testsupport::writeFile(file(), R"({"a": "yes", "b": 1, "c": null, "d": true, "e": [1]})");
    auto store = DefaultsStore::forBundle(std::nullopt);
    // A string, a number, a null or an absent key all read as false; only a real boolean true
    // reads as true.
    for (const char* key : {"a", "b", "c", "missing"}) {
        EXPECT_FALSE(store->boolForKey(key)) << key;
    }
    EXPECT_TRUE(store->boolForKey("d"));
    // What the file holds besides stays when it is rewritten.
    store->setBool(true, "a");
    // Rewriting the file keeps keys it does not understand, such as the number and the array.
    const std::string text = testsupport::readFile(file());
    EXPECT_NE(text.find("\"b\": 1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"e\": ["), std::string::npos) << text;
    EXPECT_TRUE(DefaultsStore::forBundle(std::nullopt)->boolForKey("a"));
}

TEST_F(DefaultsStoreTest, AFolderOthersMayEnterOrABadNamespaceIsNeverWritten) {
    platform::LogCapture log;
    fs::create_directories(file().parent_path());
    // The folder gets group read and execute, so others may enter it.
    fs::permissions(file().parent_path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    auto store = DefaultsStore::forBundle(std::nullopt);
    store->setBool(true, "accessSystemPromptRequested");
    // The value is kept in memory even though it is never written, and exactly one lifecycle
    // message reports the refusal.
    EXPECT_TRUE(store->boolForKey("accessSystemPromptRequested")) << "held for this process";
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(log.texts(platform::LogCategory::lifecycle).size(), 1u);

    // A bundle that would climb out of config gives an empty folder, and no write lands either
    // inside or outside config.
    auto outside = DefaultsStore::forBundle("../escape");
    EXPECT_TRUE(outside->folder().empty());
    outside->setBool(true, "a");
    EXPECT_FALSE(fs::exists(folder() / "config" / "escape"));
    EXPECT_FALSE(fs::exists(folder() / "escape"));
}

} // namespace
