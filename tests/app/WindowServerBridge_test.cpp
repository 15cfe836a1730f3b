/*
 * Tests the window-server bridge on a simulated desktop. ServerWindow::make turns raw list entries
 * into ServerWindow values. WindowServerInventory caches one list read for 0.1 s and shares it
 * across callers and threads, and parent IDs come from a separate attachment query. Spaces are
 * read from display dictionaries and through NativeWindowActivation. Fixture tests edit the scene
 * through SceneBuilder first and only then call start(), which freezes the scene into a Desktop
 * and SimHost. Time moves only through the ManualScheduler or the host clock, so each test can
 * check the list-read count to prove what was cached and what was read again.
 */
#include "SwitcherApp/NativeWindowActivation.h"
#include "SwitcherApp/WindowServerBridge.h"

#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "tests/app/InterceptingWindowServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace SwitcherApp;
using platform::PropertyArray;
using platform::PropertyDictionary;
using platform::PropertyValue;
using platform::sim::EventKind;
using platform::sim::WindowSpec;

// Builds the bounds dictionary with doubles; other cases put ints or strings under the same keys
// to show which value types the parser accepts.
PropertyValue bounds(double x, double y, double w, double h) {
    return PropertyDictionary{{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}};
}

// A well-formed entry: window 7 of pid 42, layer 0, 10 x 10, no alpha, on screen.
PropertyDictionary entry() {
    return {{"kCGWindowNumber", 7},
            {"kCGWindowOwnerPID", 42},
            {"kCGWindowLayer", 0},
            {"kCGWindowBounds", bounds(0, 0, 10, 10)},
            {"kCGWindowIsOnscreen", true}};
}

// Overwrites the value of the first pair with that key, keeping its position, and appends the pair
// only if the key is absent. Starting from entry(), this keeps one pair per key.
PropertyDictionary with(PropertyDictionary d, const std::string& key, PropertyValue value) {
    for (auto& [k, v] : d) {
        if (k == key) {
            v = std::move(value);
            return d;
        }
    }
    d.emplace_back(key, std::move(value));
    return d;
}

// Removes every pair with that key, so a case can test a missing field.
PropertyDictionary without(PropertyDictionary d, const std::string& key) {
    std::erase_if(d, [&](const auto& e) { return e.first == key; });
    return d;
}

// Table of entry variants. `parses` means make() returns a value, and `candidate` is the expected
// discoveryCandidate. A missing pid or number, or a number that is not a non-negative integer
// fitting 32 bits, rejects the whole entry. An alpha of 0, a layer other than integral 0, and
// missing, partial or non-positive bounds only clear the candidate flag. An alpha that is not a
// number is ignored, and 7.0 reads as id 7.
TEST(ServerWindowEntry, ReadsNumbersExactlyAndDecidesCandidates) {
    struct Case {
        const char* name;
        PropertyDictionary info;
        bool parses;
        bool candidate;
    };
    const Case cases[] = {
        {"plain", entry(), true, true},
        {"alpha 0", with(entry(), "kCGWindowAlpha", 0.0), true, false},
        {"alpha 0.5", with(entry(), "kCGWindowAlpha", 0.5), true, true},
        {"alpha not a number", with(entry(), "kCGWindowAlpha", "opaque"), true, true},
        {"layer 3", with(entry(), "kCGWindowLayer", 3), true, false},
        {"layer fractional", with(entry(), "kCGWindowLayer", 0.5), true, false},
        {"no layer", without(entry(), "kCGWindowLayer"), true, false},
        {"zero height", with(entry(), "kCGWindowBounds", bounds(0, 0, 10, 0)), true, false},
        {"negative width", with(entry(), "kCGWindowBounds", bounds(0, 0, -10, 10)), true, false},
        {"bounds missing a key", with(entry(), "kCGWindowBounds", PropertyDictionary{{"X", 0}}),
         true, false},
        {"bounds not numbers",
         with(entry(), "kCGWindowBounds",
              PropertyDictionary{{"X", 0}, {"Y", 0}, {"Width", "10"}, {"Height", 10}}),
         true, false},
        {"no bounds", without(entry(), "kCGWindowBounds"), true, false},
        {"integral double number", with(entry(), "kCGWindowNumber", 7.0), true, true},
        {"no owner pid", without(entry(), "kCGWindowOwnerPID"), false, false},
        {"no number", without(entry(), "kCGWindowNumber"), false, false},
        {"number as text", with(entry(), "kCGWindowNumber", "7"), false, false},
        {"negative number", with(entry(), "kCGWindowNumber", -7), false, false},
        {"fractional number", with(entry(), "kCGWindowNumber", 7.5), false, false},
        {"number above 32 bits", with(entry(), "kCGWindowNumber", 0x1'0000'0007LL), false, false},
        {"pid above 32 bits", with(entry(), "kCGWindowOwnerPID", 0x8000'0000LL), false, false},
        {"number NaN", with(entry(), "kCGWindowNumber", std::nan("")), false, false},
    };
    // Every case that parses keeps id 7 and pid 42. parentID stays empty because make() alone
    // never runs the attachment query.
    for (const auto& c : cases) {
        auto window = ServerWindow::make(PropertyValue(c.info));
        ASSERT_EQ(window.has_value(), c.parses) << c.name;
        if (window) {
            EXPECT_EQ(window->id, 7u) << c.name;
            EXPECT_EQ(window->pid, 42) << c.name;
            EXPECT_EQ(window->discoveryCandidate, c.candidate) << c.name;
            EXPECT_FALSE(window->parentID) << c.name;
        }
    }
    auto plain = ServerWindow::make(PropertyValue(entry()));
    EXPECT_EQ(plain->level, 0);
    EXPECT_TRUE(plain->onScreen);
    // A missing on-screen key reads as off screen rather than rejecting the entry.
    auto off = ServerWindow::make(PropertyValue(without(entry(), "kCGWindowIsOnscreen")));
    EXPECT_FALSE(off->onScreen);
    // A layer given as text parses but leaves no level at all, not level 0.
    EXPECT_FALSE(ServerWindow::make(PropertyValue(with(entry(), "kCGWindowLayer", "0")))->level);
    EXPECT_FALSE(ServerWindow::make(PropertyValue("not a dictionary")));
}

// A desktop with one application, a window with a sheet, and a window elsewhere.
class WindowServerBridgeTest : public ::testing::Test {
protected:
    // Host and its sheet sit on the display's default space, and "Away" only on the second space.
    // The builder returns window numbers, which the tests compare with list ids.
    void SetUp() override {
        display = builder.display();
        other = builder.space(display);
        pid = builder.application("App");
        host = builder.window(pid, "Host");
        sheet = builder.sheet(host, "Sheet");
        away = builder.window(pid, "Away", [&](WindowSpec& w) { w.spaces = {other}; });
    }
    // Must run after any scene edits in a test body, because desktop() builds from the builder's
    // scene at that moment.
    void start() {
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
    }
    const platform::Host& h() { return sim->host(); }
    // The simulated host with `server` in place of its window server.
    platform::Host hostWith(platform::WindowServer& server) {
        // Copies every service reference of the simulated host in the aggregate's member order and
        // swaps only the window server. This lets an intercepting server run code in the middle of
        // a read.
        return {h().scheduler,        h().clock,      h().accessibility, server,
                h().workspace,        h().screens,    h().bundle,        h().identifiers,
                h().interfaceObjects, h().eventInput, h().screenCapture, h().hotKeys,
                h().memoryPressure,   h().defaults,   h().updater};
    }
    // Counts how often the simulated desktop actually served the window list; caching is proven by
    // this number staying flat.
    std::uint64_t listReads() { return desktop->count(EventKind::windowListRead); }
    // Builds a record for an existing window number: owner pid with no second key, the desktop's
    // element for that number, and serverID equal to the number. Tests then change one field on a
    // copy to vary a single input.
    WindowRecord record(std::uint32_t window) {
        WindowRecord r;
        r.id = 1;
        r.process = ProcessKey{pid, std::nullopt};
        r.element = *desktop->windowElement(window);
        r.serverID = window;
        return r;
    }

    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::uint32_t display = 0;
    std::uint64_t other = 0;
    std::int32_t pid = 0;
    std::uint32_t host = 0, sheet = 0, away = 0;
};

// Traces the cache. The read at t=0 is read 1. At 0.05 s the same shared list comes back, compared
// by pointer. At 0.1 s it is stale, so a new list with equal contents but a new pointer makes read
// 2.
TEST_F(WindowServerBridgeTest, OneListReadServesEveryReaderForATenthOfASecond) {
    start();
    WindowServerInventory inventory(h());
    auto first = inventory.windows();
    ASSERT_TRUE(first);
    // Three entries: Host, Sheet and Away.
    EXPECT_EQ(first->size(), 3u);
    EXPECT_EQ(listReads(), 1u);

    scheduler.advance(0.05);
    EXPECT_EQ(inventory.windows(), first);
    EXPECT_EQ(listReads(), 1u);

    scheduler.advance(0.05); // 0.1 s after the read that filled the cache
    auto second = inventory.windows();
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(listReads(), 2u);

    // Without a list the readers get nothing and the cache keeps its last value and time.
    desktop->setWindowListAvailable(false);
    // The failed read at 0.2 s counts as read 3. Because the cache kept its old time, the next
    // call right after the list returns reads again as read 4, instead of serving the old list.
    scheduler.advance(0.2);
    EXPECT_FALSE(inventory.windows());
    desktop->setWindowListAvailable(true);
    EXPECT_TRUE(inventory.windows());
    EXPECT_EQ(listReads(), 4u);
}

// The intercepting server calls afterRead once the list has been fetched and before the inventory
// stores it. The nested reader therefore starts after the outer read but finishes first.
TEST_F(WindowServerBridgeTest, AReadThatBeganEarlierNeverReplacesALaterOne) {
    start();
    testsupport::InterceptingWindowServer server(h().windowServer);
    WindowServerInventory inventory(hostWith(server));

    // The first read has its list; while it finishes, time passes and a window opens, and a
    // second reader reads the newer list.
    WindowServerInventory::Windows later;
    // Adds window 900 and moves the clock 0.3 s, so the outer read in flight is old and the nested
    // call reads the four-window list itself. ASSERT_TRUE here only returns from the lambda.
    server.afterRead = [&] {
        ASSERT_TRUE(desktop->addWindow(
            WindowSpec{.number = 900, .owner = pid, .spaces = {other}, .object = 900}));
        h().clock.spend(0.3);
        later = inventory.windows();
    };
    auto earlier = inventory.windows();
    ASSERT_TRUE(earlier && later);
    EXPECT_EQ(earlier->size(), 3u);
    EXPECT_EQ(later->size(), 4u);
    // The outer call still returns its own three-window list, but the cache keeps the nested,
    // later list, served without a third read.
    EXPECT_EQ(inventory.windows(), later);
    EXPECT_EQ(listReads(), 2u);
}

TEST_F(WindowServerBridgeTest, ReadersComingDuringARecentReadWaitForItsList) {
    start();
    testsupport::InterceptingWindowServer server(h().windowServer);
    WindowServerInventory inventory(hostWith(server));

    // While the read is under way (no time passes on the virtual clock), another thread asks
    // for the list; it takes the list of that read instead of reading again. The read of the
    // reader's own thread is never waited for: a read 0.1 s older does not hold a reader up
    // (AReadThatBeganEarlierNeverReplacesALaterOne).
    WindowServerInventory::Windows waited;
    // The thread captures locals by reference, so it is joined before they go out of scope.
    std::thread other;
    server.afterRead = [&] {
        other = std::thread([&] { waited = inventory.windows(); });
        // Real sleep gives the other thread time to reach the inventory while this read is still
        // unfinished; the virtual clock does not move.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    const auto read = inventory.windows();
    other.join();
    ASSERT_TRUE(read);
    // Pointer equality shows the waiting thread received the very list of this read.
    EXPECT_EQ(waited, read);
    EXPECT_EQ(listReads(), 1u);

    // Each process's windows come from the same list, in list order.
    const auto own = inventory.windowsOf(pid);
    ASSERT_TRUE(own);
    std::vector<ServerWindow> expected;
    std::copy_if(read->begin(), read->end(), std::back_inserter(expected),
                 [&](const ServerWindow& w) { return w.pid == pid; });
    EXPECT_EQ(*own, expected);
    // An unknown pid gets an empty vector, not a missing result; only a failed list read gives
    // nothing.
    EXPECT_EQ(inventory.windowsOf(4242), std::vector<ServerWindow>{});
    EXPECT_EQ(listReads(), 1u);
    desktop->setWindowListAvailable(false);
    scheduler.advance(0.2);
    EXPECT_FALSE(inventory.windowsOf(pid));
}

TEST_F(WindowServerBridgeTest, AttachedSurfacesGetTheirParentsFromTheQuery) {
    // Builds a window whose list entry reports owner 4242 while the window server's query reports
    // the real pid, so its parent must not be filled in.
    builder.window(pid, "Foreign", [](WindowSpec& w) {
        // The list names another owner than the one the window server reports in the query.
        w.listEntry = {{"kCGWindowOwnerPID", 4242}};
    });
    start();
    WindowServerInventory inventory(h());
    ASSERT_TRUE(inventory.attachments().available());
    auto windows = inventory.windows();
    ASSERT_TRUE(windows);
    std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> parents;
    for (const auto& w : *windows) {
        parents[w.id] = w.parentID;
    }
    // The sheet's parent is its host; top-level windows get parent 0, meaning "queried, no
    // parent". The foreign window is the fourth entry and keeps no value.
    EXPECT_EQ(parents[sheet], host);
    EXPECT_EQ(parents[host], 0u);
    EXPECT_EQ(parents[away], 0u);
    EXPECT_EQ(parents.size(), 4u);
    for (const auto& [id, parent] : parents) {
        if (id != sheet && id != host && id != away) {
            EXPECT_FALSE(parent) << id;
        }
    }

    // parent() answers only when the pid matches the window's owner, so the wrong pid and an
    // unknown window both give nothing.
    EXPECT_EQ(inventory.parent(sheet, pid), host);
    EXPECT_EQ(inventory.parent(host, pid), 0u);
    EXPECT_FALSE(inventory.parent(sheet, pid + 1));
    EXPECT_FALSE(inventory.parent(4242, pid));

    // A query that fails affects nothing else.
    desktop->setWindowQueryAvailable(false);
    EXPECT_FALSE(inventory.parent(sheet, pid));
}

TEST_F(WindowServerBridgeTest, WithoutTheQueryFunctionsNoParentIsKnown) {
    // Removing one query symbol disables attachments entirely: no parent on any window, and the
    // query never runs.
    builder.missingSymbol(platform::WindowServerSymbol::windowIteratorGetParentID);
    start();
    WindowServerInventory inventory(h());
    EXPECT_FALSE(inventory.attachments().available());
    // The list read itself still works, so dereferencing is expected to succeed.
    for (const auto& w : *inventory.windows()) {
        EXPECT_FALSE(w.parentID) << w.id;
    }
    EXPECT_FALSE(inventory.parent(sheet, pid));
    EXPECT_EQ(desktop->count(EventKind::windowQueryRun), 0u);
}

TEST_F(WindowServerBridgeTest, TheQueryRunsInChunksOf256) {
    // 300 extra windows plus the fixture's three make 303, so the query runs twice: 256 windows,
    // then 47.
    for (int i = 0; i < 300; ++i) {
        builder.window(pid, "Many");
    }
    start();
    WindowServerInventory inventory(h());
    auto windows = inventory.windows();
    ASSERT_EQ(windows->size(), 303u);
    EXPECT_EQ(desktop->count(EventKind::windowQueryRun), 2u);
    EXPECT_TRUE(std::all_of(windows->begin(), windows->end(),
                            [](const ServerWindow& w) { return w.parentID.has_value(); }));
}

TEST_F(WindowServerBridgeTest, AListWithAnEntryThatIsNotADictionaryIsNoList) {
    // A single non-dictionary element fails the whole list for both the cached and the fresh
    // reader.
    builder.scene().extraListEntries = {PropertyValue(17)};
    start();
    WindowServerInventory inventory(h());
    EXPECT_FALSE(inventory.windows());
    EXPECT_FALSE(WindowServerInventory::onScreenWindows(h().windowServer));
}

TEST_F(WindowServerBridgeTest, OnScreenWindowsAreReadFreshInListOrder) {
    // A minimized window, like Away on the other space, must not appear among on-screen windows.
    auto parked = builder.window(pid, "Parked", [](WindowSpec& w) { w.minimized = true; });
    start();
    auto onScreen = WindowServerInventory::onScreenWindows(h().windowServer);
    ASSERT_TRUE(onScreen);
    std::vector<std::uint32_t> ids;
    for (const auto& w : *onScreen) {
        ids.push_back(w.id);
        EXPECT_FALSE(w.parentID);
    }
    // Only Sheet and Host remain, in list order with the sheet first, and no parent IDs are filled
    // in.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{sheet, host}));
    // A second call reads the list again; onScreenWindows bypasses the cache, hence two reads.
    WindowServerInventory::onScreenWindows(h().windowServer);
    EXPECT_EQ(listReads(), 2u);
    (void)parked;
}

TEST_F(WindowServerBridgeTest, VisibilityOfARecordMatchesItsOwner) {
    auto parked = builder.window(pid, "Parked", [](WindowSpec& w) { w.minimized = true; });
    start();
    auto& server = h().windowServer;
    // Visibility is the on-screen state of the record's listed entry: Host is shown, Parked is
    // minimized, and Away is on the other space.
    EXPECT_EQ(ServerWindow::visibility(server, record(host)), true);
    EXPECT_EQ(ServerWindow::visibility(server, record(parked)), false);
    EXPECT_EQ(ServerWindow::visibility(server, record(away)), false);

    // The result is unknown, rather than false, when the record has no server id, a different
    // owner, a number not listed, or the list is unavailable.
    auto noServerID = record(host);
    noServerID.serverID.reset();
    EXPECT_EQ(ServerWindow::visibility(server, noServerID), std::nullopt);
    auto otherOwner = record(host);
    otherOwner.process.pid = pid + 1;
    EXPECT_EQ(ServerWindow::visibility(server, otherOwner), std::nullopt);
    auto gone = record(host);
    gone.serverID = 4242;
    EXPECT_EQ(ServerWindow::visibility(server, gone), std::nullopt);
    desktop->setWindowListAvailable(false);
    EXPECT_EQ(ServerWindow::visibility(server, record(host)), std::nullopt);
}

TEST_F(WindowServerBridgeTest, TheListedWindowOfARecordCarriesItsBounds) {
    // Gives this window bounds with only X and a text Width, which cannot be parsed.
    auto loose = builder.window(pid, "Loose", [](WindowSpec& w) {
        w.listEntry = {{"kCGWindowBounds", PropertyDictionary{{"X", 1}, {"Width", "wide"}}}};
    });
    start();
    const auto listed = listedWindow(h().windowServer, record(host));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->window.id, host);
    EXPECT_TRUE(listed->window.onScreen);
    const auto scene = desktop->scene();
    // Parsed bounds must equal the frame the scene gave Host.
    EXPECT_EQ(listed->bounds,
              std::find_if(scene.windows.begin(), scene.windows.end(), [&](auto& w) {
                  return w.number == host;
              })->frame);
    // Bounds that do not parse leave the window listed without them.
    const auto unbounded = listedWindow(h().windowServer, record(loose));
    ASSERT_TRUE(unbounded);
    EXPECT_FALSE(unbounded->bounds);
}

TEST_F(WindowServerBridgeTest, AWindowListedTwiceIsMatchedByItsOwner) {
    // Another process lists the same number, on screen and in front of the record's own
    // window, which is minimized.
    auto other = builder.application("Other");
    auto parked = builder.window(pid, "Parked", [](WindowSpec& w) { w.minimized = true; });
    // Inserting at the front puts the impostor before every other window. Its list entry claims
    // Parked's number, and it copies the then-front window's spaces so that it is on screen.
    builder.scene().windows.insert(builder.scene().windows.begin(), [&] {
        WindowSpec impostor;
        impostor.number = 4000;
        impostor.owner = other;
        impostor.object = 4000;
        impostor.spaces = builder.scene().windows.front().spaces;
        impostor.listEntry = {{"kCGWindowNumber", parked}};
        return impostor;
    }());
    start();
    auto list =
        h().windowServer.copyWindowList(platform::WindowListOption::includingWindow, parked);
    // The including-window query returns both entries for that number.
    ASSERT_EQ(list->array()->size(), 2u);
    // Matching by owner picks the record's own minimized entry (false), while the same record
    // under the other pid picks the impostor (true).
    EXPECT_EQ(ServerWindow::visibility(h().windowServer, record(parked)), false);
    auto asOther = record(parked);
    asOther.process.pid = other;
    EXPECT_EQ(ServerWindow::visibility(h().windowServer, asOther), true);
}

TEST(SpacesReads, CurrentSpaceOfADisplayPrefersTheManagedId) {
    // Wraps a value as a display dictionary's "Current Space".
    auto display = [](PropertyValue current) {
        return PropertyValue(PropertyDictionary{{"Current Space", std::move(current)}});
    };
    // ManagedSpaceID wins when it is a number. When it is absent or text, id64 is used. A negative
    // ManagedSpaceID alone, an empty space, a non-dictionary space, or a display without "Current
    // Space" all give nothing.
    EXPECT_EQ(currentSpaceID(display(PropertyDictionary{{"ManagedSpaceID", 4}, {"id64", 9}})), 4u);
    EXPECT_EQ(currentSpaceID(display(PropertyDictionary{{"id64", 9}})), 9u);
    EXPECT_EQ(currentSpaceID(display(PropertyDictionary{{"ManagedSpaceID", "4"}, {"id64", 9}})),
              9u);
    EXPECT_EQ(currentSpaceID(display(PropertyDictionary{{"ManagedSpaceID", -4}})), std::nullopt);
    EXPECT_EQ(currentSpaceID(display(PropertyDictionary{})), std::nullopt);
    EXPECT_EQ(currentSpaceID(display(PropertyValue(5))), std::nullopt);
    EXPECT_EQ(currentSpaceID(PropertyValue(PropertyDictionary{{"Spaces", PropertyArray{}}})),
              std::nullopt);

    // The middle display has no current space and is skipped; the 64-bit id64 is kept whole.
    PropertyValue displays = PropertyArray{
        display(PropertyDictionary{{"ManagedSpaceID", 4}}),
        PropertyValue(PropertyDictionary{}),
        display(PropertyDictionary{{"id64", 0x1'0000'0000'0001ULL}}),
    };
    EXPECT_EQ(visibleSpaceIDs(displays), (SwitcherCore::SpaceSet{4, 0x1'0000'0000'0001ULL}));
    // Input that is not an array of display dictionaries yields an empty set.
    EXPECT_TRUE(visibleSpaceIDs(PropertyValue(PropertyDictionary{})).empty());
    EXPECT_TRUE(visibleSpaceIDs(PropertyValue(PropertyArray{displays, PropertyValue(3)})).empty());
}

TEST_F(WindowServerBridgeTest, NativeActivationReadsSpacesThroughItsOwnFunctions) {
    start();
    NativeWindowActivation native(h());
    // With every symbol present in the simulated host, all resolved functions are set.
    ASSERT_TRUE(native.connection && native.windowSpaces && native.displaySpaces &&
                native.resolveProcess && native.frontWindow && native.restoreSpaceProcess);
    auto first = builder.scene().displays[0].currentSpace;
    EXPECT_EQ(native.visibleSpaces(), (SwitcherCore::SpaceSet{first}));
    // Visible spaces follow the display's current space once it changes.
    ASSERT_TRUE(desktop->setCurrentSpace(display, other));
    EXPECT_EQ(native.visibleSpaces(), (SwitcherCore::SpaceSet{other}));

    auto connection = native.connection();
    EXPECT_EQ(windowSpaceIDs(away, native.windowSpaces, connection),
              (SwitcherCore::SpaceSet{other}));
    // A space lookup needs the connection that owns it and a resolved function; with a different
    // connection or a null function the set is empty.
    EXPECT_TRUE(windowSpaceIDs(away, native.windowSpaces, connection + 1).empty());
    EXPECT_TRUE(windowSpaceIDs(away, nullptr, connection).empty());

    platform::ProcessSerialNumber process;
    // resolveProcess returns a status, 0 for a known pid and nonzero for an unknown one.
    EXPECT_EQ(native.resolveProcess(pid, process), 0);
    EXPECT_NE(native.resolveProcess(pid + 100, process), 0);
}

TEST_F(WindowServerBridgeTest, NativeActivationWithoutItsFunctionsSeesNoSpaces) {
    builder.missingSymbol(platform::WindowServerSymbol::copyManagedDisplaySpaces);
    builder.missingSymbol(platform::WindowServerSymbol::getProcessForPID);
    start();
    NativeWindowActivation native(h());
    // Missing symbols leave those functions null while the connection still resolves.
    // visibleSpaces then returns empty without reading display spaces at all.
    EXPECT_FALSE(native.displaySpaces);
    EXPECT_FALSE(native.resolveProcess);
    EXPECT_TRUE(native.connection);
    EXPECT_TRUE(native.visibleSpaces().empty());
    EXPECT_EQ(desktop->count(EventKind::displaySpacesRead), 0u);
}

} // namespace
