/*
 * Tests a simulated desktop: each test describes displays, Spaces, processes and windows with
 * SceneBuilder, calls start() to turn them into a Desktop model, then reads it through the
 * accessibility, window-server, workspace and screen facilities that SimHost exposes. SimHost runs
 * on a ManualScheduler, so message delays and timeouts advance a virtual clock that a test can
 * measure exactly with now(). Changes made to the Desktop after start(), such as editing windows,
 * switching Spaces or terminating processes, apply to the next facility call, and the model's
 * event log and counters record what was served.
 */
#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>

namespace {

using namespace platform;
using namespace platform::sim;

// Builds a desktop in code and runs it behind a Host on the virtual clock.
class SimDesktopTest : public ::testing::Test {
protected:
    // Must run after every builder call and before any helper below, because ax(), server() and
    // element() reach through the desktop and the SimHost made here.
    void start() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<SimHost>(scheduler, desktop);
    }
    Accessibility& ax() { return sim->host().accessibility; }
    WindowServer& server() { return sim->host().windowServer; }
    // Dereferences the result unchecked, so the number must name a window that is still in the
    // model.
    AXElement element(std::uint32_t window) { return *desktop->windowElement(window); }
    double now() { return scheduler.now(); }

    // Shorthand for the accessibility read, which takes the reply on the virtual clock and writes
    // it into `value`.
    AXError read(const AXElement& e, std::string_view attribute, AXValue& value) {
        return ax().copyAttributeValue(e, attribute, value);
    }

    // Owns the virtual clock; a read that waits for a delay or a timeout moves now() forward by
    // that amount instead of sleeping.
    ManualScheduler scheduler;
    SceneBuilder builder;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<SimHost> sim;
};

// Lays out a 20-byte remote token: bytes 0 to 3 hold the pid low byte first, bytes 4 to 7 stay
// zero, bytes 8 to 11 hold a fixed four-byte marker, and bytes 12 to 19 hold the element number
// low byte first; pid 0x0102 gives bytes[0] = 0x02 and bytes[1] = 0x01.
std::array<std::uint8_t, 20> token(std::int32_t pid, std::uint64_t number) {
    std::array<std::uint8_t, 20> bytes{};
    for (int i = 0; i < 4; ++i) {
        // The cast to unsigned keeps the shift well defined for a negative pid while keeping the
        // same low bits.
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(pid) >> (8 * i));
    }
    const std::uint8_t magic[4] = {0x6F, 0x63, 0x6F, 0x63};
    std::memcpy(bytes.data() + 8, magic, 4);
    for (int i = 0; i < 8; ++i) {
        bytes[12 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    }
    return bytes;
}

// Scans a window list for the first dictionary whose kCGWindowNumber reads as that unsigned number
// and returns null if there is none; an entry whose number is a string never matches, and `list`
// must hold an array.
const PropertyValue* entryFor(const PropertyValue& list, std::uint32_t number) {
    for (const auto& entry : *list.array()) {
        if (const auto* n = entry.find("kCGWindowNumber"); n && n->uint32() == number) {
            return &entry;
        }
    }
    return nullptr;
}

// AXWindows lists the application's windows on the shown Space plus its minimized ones, in
// front-to-back order, while a sheet is left out of the list and answers as a child of its window.
TEST_F(SimDesktopTest, ApplicationListsWindowsOnShownSpacesAndMinimizedOnes) {
    auto display = builder.display();
    auto otherSpace = builder.space(display);
    auto pid = builder.application("Mail");
    auto front = builder.window(pid, "Inbox");
    // Minimized windows stay in AXWindows whichever Space is shown, as the second check after the
    // Space switch confirms.
    auto parked = builder.window(pid, "Drafts", [](WindowSpec& w) { w.minimized = true; });
    auto elsewhere =
        builder.window(pid, "Archive", [&](WindowSpec& w) { w.spaces = {otherSpace}; });
    auto sheet = builder.sheet(front, "Save");
    start();

    AXValue value;
    auto app = ax().createApplication(pid);
    ASSERT_EQ(read(app, "AXWindows", value), AXError::success);
    EXPECT_EQ(std::get<std::vector<AXElement>>(value),
              (std::vector<AXElement>{element(front), element(parked)}));
    ASSERT_EQ(read(app, "AXFocusedWindow", value), AXError::success);
    EXPECT_EQ(std::get<AXElement>(value), element(front));

    ASSERT_EQ(read(element(sheet), "AXRole", value), AXError::success);
    EXPECT_EQ(std::get<std::string>(value), "AXSheet");
    // A missing value (noValue) and an unknown attribute name (attributeUnsupported) are told
    // apart by their error codes.
    EXPECT_EQ(read(element(sheet), "AXSubrole", value), AXError::noValue);
    ASSERT_EQ(read(element(sheet), "AXParent", value), AXError::success);
    EXPECT_EQ(std::get<AXElement>(value), element(front));
    EXPECT_EQ(read(element(front), "AXNoSuchThing", value), AXError::attributeUnsupported);

    // Showing the other Space lists its window and no longer the one left behind.
    ASSERT_TRUE(desktop->setCurrentSpace(display, otherSpace));
    ASSERT_EQ(read(app, "AXWindows", value), AXError::success);
    EXPECT_EQ(std::get<std::vector<AXElement>>(value),
              (std::vector<AXElement>{element(parked), element(elsewhere)}));
}

// Each message costs the application's delay on the virtual clock, and when the delay exceeds the
// element's timeout the call fails after the timeout alone.
TEST_F(SimDesktopTest, MessagesTakeTheApplicationsTimeAndFailAtTheElementsTimeout) {
    builder.display();
    auto slow = builder.application("Slow", [](ProcessSpec& p) { p.messageDelay = 0.03; });
    auto hung = builder.application("Hung", [](ProcessSpec& p) { p.hung = true; });
    auto slowWindow = builder.window(slow, "One");
    start();

    AXValue value;
    auto e = element(slowWindow);
    ASSERT_EQ(ax().setMessagingTimeout(e, 0.04f), AXError::success);
    double before = now();
    EXPECT_EQ(read(e, "AXTitle", value), AXError::success);
    // The delay is a double, so the elapsed time matches to 1e-9, while the float timeouts below
    // are compared to 1e-6 because 0.01f is not exactly 0.01.
    EXPECT_NEAR(now() - before, 0.03, 1e-9);

    // Shorter than the delay: the message fails after the timeout.
    ASSERT_EQ(ax().setMessagingTimeout(e, 0.01f), AXError::success);
    before = now();
    EXPECT_EQ(read(e, "AXTitle", value), AXError::cannotComplete);
    EXPECT_NEAR(now() - before, 0.01, 1e-6);
    // A failed read leaves the value empty rather than half written.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(value));

    // A hung application spends the whole timeout: the element's own, else the default that
    // the system-wide element sets, else six seconds.
    auto hungApp = ax().createApplication(hung);
    // With no timeout set anywhere, the wait is the model's default.
    before = now();
    EXPECT_EQ(read(hungApp, "AXWindows", value), AXError::cannotComplete);
    EXPECT_NEAR(now() - before, Desktop::defaultMessagingTimeout, 1e-6);
    // The system-wide element sets the default for all elements; the element's own 0.04 set below
    // takes precedence over it.
    ASSERT_EQ(ax().setMessagingTimeout(ax().systemWide(), 0.5f), AXError::success);
    before = now();
    EXPECT_EQ(read(hungApp, "AXWindows", value), AXError::cannotComplete);
    EXPECT_NEAR(now() - before, 0.5, 1e-6);
    ASSERT_EQ(ax().setMessagingTimeout(hungApp, 0.04f), AXError::success);
    before = now();
    EXPECT_EQ(read(hungApp, "AXWindows", value), AXError::cannotComplete);
    EXPECT_NEAR(now() - before, 0.04, 1e-6);

    // Negative and NaN timeouts are rejected with illegalArgument.
    EXPECT_EQ(ax().setMessagingTimeout(e, -1.0f), AXError::illegalArgument);
    EXPECT_EQ(ax().setMessagingTimeout(e, std::numeric_limits<float>::quiet_NaN()),
              AXError::illegalArgument);
}

// Per-attribute overrides on a window spec can force an error, replace the value (here with a
// string where another type would answer), or add a delay that runs into the timeout.
TEST_F(SimDesktopTest, AttributeOverridesInjectErrorsValuesAndDelays) {
    builder.display();
    auto pid = builder.application("App");
    auto window = builder.window(pid, "Doc", [](WindowSpec& w) {
        w.attributes["AXTitle"].error = AXError::cannotComplete;
        w.attributes["AXMinimized"].value = AXValue(std::string("yes"));
        w.attributes["AXSize"].delay = 0.5;
    });
    start();

    AXValue value;
    auto e = element(window);
    // The return value is ignored; the 0.04 s timeout exists so the 0.5 s AXSize delay fails after
    // 0.04 s.
    ax().setMessagingTimeout(e, 0.04f);
    EXPECT_EQ(read(e, "AXTitle", value), AXError::cannotComplete);
    ASSERT_EQ(read(e, "AXMinimized", value), AXError::success);
    EXPECT_EQ(std::get<std::string>(value), "yes");
    double before = now();
    EXPECT_EQ(read(e, "AXSize", value), AXError::cannotComplete);
    EXPECT_NEAR(now() - before, 0.04, 1e-6);
    // Attributes without an override still answer normally.
    ASSERT_EQ(read(e, "AXPosition", value), AXError::success);

    // Changed while running, the override applies to the next read.
    ASSERT_TRUE(desktop->editWindow(window, [](WindowSpec& w) { w.attributes.clear(); }));
    ASSERT_EQ(read(e, "AXTitle", value), AXError::success);
    EXPECT_EQ(std::get<std::string>(value), "Doc");
}

// replaceElement gives the window a new accessibility element that compares and hashes
// differently, and every call on the old one answers invalidElement while the window stays in the
// window list.
TEST_F(SimDesktopTest, AReplacedElementTurnsInvalidWhileItsWindowLivesOn) {
    builder.display();
    auto pid = builder.application("App");
    auto window = builder.window(pid, "Doc");
    start();

    auto old = element(window);
    EXPECT_EQ(old, element(window));
    ASSERT_TRUE(desktop->replaceElement(window));
    auto fresh = element(window);
    EXPECT_NE(old, fresh);
    EXPECT_NE(std::hash<AXElement>{}(old), std::hash<AXElement>{}(fresh));

    AXValue value;
    EXPECT_EQ(read(old, "AXTitle", value), AXError::invalidElement);
    EXPECT_EQ(read(fresh, "AXTitle", value), AXError::success);
    // Out parameter for the owning pid, written only on success.
    std::int32_t owner = 0;
    EXPECT_EQ(ax().elementPid(old, owner), AXError::invalidElement);
    EXPECT_EQ(ax().elementPid(fresh, owner), AXError::success);
    EXPECT_EQ(owner, pid);
    // The looked-up function maps an element to its window number.
    auto getWindow = ax().lookUpGetWindow();
    std::uint32_t number = 0;
    EXPECT_EQ(getWindow(old, number), AXError::invalidElement);
    EXPECT_EQ(getWindow(fresh, number), AXError::success);
    EXPECT_EQ(number, window);
    auto list = server().copyWindowList(WindowListOption::all, 0);
    EXPECT_NE(entryFor(*list, window), nullptr);

    // A quit process answers nothing: its objects are invalid, its application element fails.
    ASSERT_TRUE(desktop->terminate(pid));
    EXPECT_EQ(read(fresh, "AXTitle", value), AXError::invalidElement);
    // The application element of a quit process fails with cannotComplete, not invalidElement, and
    // the window list drops the process's windows.
    EXPECT_EQ(read(ax().createApplication(pid), "AXWindows", value), AXError::cannotComplete);
    EXPECT_EQ(entryFor(*server().copyWindowList(WindowListOption::all, 0), window), nullptr);
}

// Private functions marked missing at build time look up as empty, availability can change while
// running, and a function obtained earlier keeps working after its symbol is withdrawn.
TEST_F(SimDesktopTest, PrivateFunctionsCanBeMissingAndLookupsKeepWhatTheyGot) {
    builder.display();
    builder.missingSymbol(AccessibilitySymbol::createWithRemoteToken);
    builder.missingSymbol(WindowServerSymbol::copyManagedDisplaySpaces);
    start();

    EXPECT_FALSE(ax().lookUpCreateWithRemoteToken());
    EXPECT_FALSE(server().lookUpCopyManagedDisplaySpaces());
    EXPECT_TRUE(server().lookUpCopySpacesForWindows());
    auto getWindow = ax().lookUpGetWindow();
    ASSERT_TRUE(getWindow);

    // The test expects exactly two symbolChanged events after these two switches.
    desktop->setSymbolAvailable(AccessibilitySymbol::getWindow, false);
    desktop->setSymbolAvailable(AccessibilitySymbol::createWithRemoteToken, true);
    EXPECT_FALSE(ax().lookUpGetWindow());
    EXPECT_TRUE(ax().lookUpCreateWithRemoteToken());
    // Like a resolved symbol, a function looked up before still works.
    std::uint32_t number = 0;
    // The system-wide element is not a window, so the old function answers illegalArgument.
    EXPECT_EQ(getWindow(ax().systemWide(), number), AXError::illegalArgument);
    EXPECT_EQ(desktop->events(EventKind::symbolChanged).size(), 2u);
}

// A remote token names an object of a process by its remote number: a window's number resolves to
// that window's element, and any other number resolves to a non-window element.
TEST_F(SimDesktopTest, RemoteTokensNameWindowsAndOtherObjectsByElementNumber) {
    builder.display();
    auto pid = builder.application("App");
    auto window = builder.window(pid, "Doc", [](WindowSpec& w) { w.remoteNumber = 7; });
    auto button = builder.element(pid, "AXButton", [](ElementSpec& e) { e.remoteNumber = 3; });
    start();

    auto create = ax().lookUpCreateWithRemoteToken();
    auto made = create(token(pid, 7));
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, element(window));
    auto other = create(token(pid, 3));
    ASSERT_TRUE(other);
    // The 99 sentinel shows that the call writes 0 for an element that is not a window.
    std::uint32_t number = 99;
    EXPECT_EQ(ax().lookUpGetWindow()(*other, number), AXError::success);
    EXPECT_EQ(number, 0u);
    AXValue value;
    ASSERT_EQ(read(*other, "AXRole", value), AXError::success);
    EXPECT_EQ(std::get<std::string>(value), "AXButton");
    EXPECT_EQ(other->object, button);

    // An unknown remote number, a wrong pid, a damaged marker byte and a 19-byte token all resolve
    // to nothing, yet all six calls count as remoteTokenUsed.
    EXPECT_FALSE(create(token(pid, 8)));
    EXPECT_FALSE(create(token(pid + 1, 7)));
    auto bad = token(pid, 7);
    bad[8] = 0;
    EXPECT_FALSE(create(bad));
    EXPECT_FALSE(create(std::span(bad).first(19)));
    EXPECT_EQ(desktop->count(EventKind::remoteTokenUsed), 6u);
}

// Window-list entries may carry values of unexpected types or miss keys, and the list itself may
// hold non-dictionaries, so callers must check each value's type.
TEST_F(SimDesktopTest, WindowListEntriesAreLooselyTyped) {
    builder.display();
    auto pid = builder.application("App");
    auto plain = builder.window(pid, "Plain");
    auto odd = builder.window(pid, "Odd", [](WindowSpec& w) {
        // The number stored as the string "12" keeps entryFor from ever matching this entry, which
        // is why it is reached by position below.
        w.listEntry = {{"kCGWindowNumber", "12"}, {"kCGWindowAlpha", 0.0}};
        w.listEntryRemoved = {"kCGWindowOwnerPID"};
    });
    // Extra entries go after the windows' own entries, here as a third element that is a plain
    // string.
    builder.scene().extraListEntries = {PropertyValue("not a dictionary")};
    start();

    auto list = server().copyWindowList(WindowListOption::excludeDesktopElements, 0);
    ASSERT_TRUE(list && list->array());
    // Entries follow the window order plain, odd, then the extra string.
    ASSERT_EQ(list->array()->size(), 3u);
    const auto* entry = entryFor(*list, plain);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->find("kCGWindowOwnerPID")->int32(), pid);
    EXPECT_EQ(entry->find("kCGWindowLayer")->integer(), 0);
    EXPECT_EQ(*entry->find("kCGWindowIsOnscreen")->boolean(), true);
    const auto* bounds = entry->find("kCGWindowBounds");
    EXPECT_EQ(bounds->find("Width")->number(), 800);
    const auto& second = (*list->array())[1];
    EXPECT_EQ(*second.find("kCGWindowNumber")->string(), "12");
    EXPECT_EQ(second.find("kCGWindowOwnerPID"), nullptr);
    EXPECT_EQ(second.find("kCGWindowAlpha")->number(), 0.0);
    EXPECT_EQ(*(*list->array())[2].string(), "not a dictionary");
    (void)odd;

    desktop->setWindowListAvailable(false);
    EXPECT_FALSE(server().copyWindowList(WindowListOption::all, 0));
    // Both copyWindowList calls count, the one refused while the list is unavailable included.
    EXPECT_EQ(desktop->count(EventKind::windowListRead), 2u);
}

// Raw option bits pick entries: 0 lists every window, 16 drops the window on the desktop layer,
// adding 1 (17) keeps only on-screen windows, and 8 with a relative window returns just that
// window.
TEST_F(SimDesktopTest, WindowListOptionsSelectOnScreenAndSingleWindows) {
    auto display = builder.display();
    auto other = builder.space(display);
    auto pid = builder.application("App");
    auto shown = builder.window(pid, "Shown");
    auto parked = builder.window(pid, "Parked", [](WindowSpec& w) { w.minimized = true; });
    auto away = builder.window(pid, "Away", [&](WindowSpec& w) { w.spaces = {other}; });
    auto desk = builder.window(pid, "Desktop", [](WindowSpec& w) { w.layer = -2147483000; });
    start();

    // Dereferences the list and each number unchecked, so every entry here must be a dictionary
    // with an unsigned kCGWindowNumber.
    auto numbers = [&](std::uint32_t options, std::uint32_t relative) {
        std::vector<std::uint32_t> result;
        auto list = server().copyWindowList(options, relative);
        for (const auto& entry : *list->array()) {
            result.push_back(*entry.find("kCGWindowNumber")->uint32());
        }
        return result;
    };
    EXPECT_EQ(numbers(16, 0), (std::vector<std::uint32_t>{shown, parked, away}));
    EXPECT_EQ(numbers(0, 0), (std::vector<std::uint32_t>{shown, parked, away, desk}));
    EXPECT_EQ(numbers(17, 0), (std::vector<std::uint32_t>{shown}));
    EXPECT_EQ(numbers(8, away), (std::vector<std::uint32_t>{away}));
    // An unknown relative window yields an empty list, not a failure.
    EXPECT_EQ(numbers(8, 4242), (std::vector<std::uint32_t>{}));

    // Hiding the application takes its windows off screen.
    ASSERT_TRUE(desktop->editProcess(pid, [](ProcessSpec& p) { p.hidden = true; }));
    // Hidden applications have no on-screen windows, so 17 now returns nothing.
    EXPECT_EQ(numbers(17, 0), (std::vector<std::uint32_t>{}));
}

// The private Space functions report which Spaces hold given windows and which Spaces each display
// has, and follow the current-Space changes.
TEST_F(SimDesktopTest, SpacesOfWindowsAndDisplays) {
    auto display = builder.display();
    // The display made by builder.display() already holds one Space, which is its current Space.
    auto first = builder.scene().displays[0].currentSpace;
    auto second = builder.space(display);
    auto pid = builder.application("App");
    auto here = builder.window(pid, "Here");
    auto both = builder.window(pid, "Both", [&](WindowSpec& w) { w.spaces = {second, first}; });
    auto nowhere = builder.window(pid, "Nowhere", [](WindowSpec& w) { w.spaces.clear(); });
    start();

    auto connection = server().lookUpMainConnectionID()();
    auto spaces = server().lookUpCopySpacesForWindows();
    std::vector<std::uint32_t> ids{both};
    // The window spec listed {second, first}, yet the answer comes back as first, then second.
    auto answer = spaces(connection, 7, ids);
    ASSERT_TRUE(answer && answer->array());
    EXPECT_EQ(*answer->array(), (PropertyArray{first, second}));
    ids = {nowhere};
    EXPECT_TRUE(spaces(connection, 7, ids)->array()->empty());
    ids = {here};
    // Another connection number gets no answer at all.
    EXPECT_FALSE(spaces(connection + 1, 7, ids));

    auto displays = server().lookUpCopyManagedDisplaySpaces()(connection);
    ASSERT_TRUE(displays && displays->array());
    const auto& only = displays->array()->front();
    // The current Space is reported under both ManagedSpaceID and id64 with the same value.
    EXPECT_EQ(only.find("Current Space")->find("ManagedSpaceID")->uint64(), first);
    EXPECT_EQ(only.find("Current Space")->find("id64")->uint64(), first);
    EXPECT_EQ(only.find("Spaces")->array()->size(), 2u);

    ASSERT_TRUE(desktop->setCurrentSpace(display, second));
    displays = server().lookUpCopyManagedDisplaySpaces()(connection);
    EXPECT_EQ(displays->array()->front().find("Current Space")->find("id64")->uint64(), second);
    // A Space the display does not have is refused.
    EXPECT_FALSE(desktop->setCurrentSpace(display, 999));
}

// A window query takes a connection, window ids and a count, and iterates rows of window id,
// parent id and owner pid; a sheet names its host as parent and a top-level window reports parent
// 0.
TEST_F(SimDesktopTest, WindowQueryReportsParentsAndOwners) {
    builder.display();
    auto pid = builder.application("App");
    auto host = builder.window(pid, "Host");
    auto sheet = builder.sheet(host, "Sheet");
    start();

    auto& s = server();
    auto query = s.lookUpWindowQueryWindows();
    auto copy = s.lookUpWindowQueryResultCopyWindows();
    auto advance = s.lookUpWindowIteratorAdvance();
    auto windowID = s.lookUpWindowIteratorGetWindowID();
    auto parentID = s.lookUpWindowIteratorGetParentID();
    auto owner = s.lookUpWindowIteratorGetPID();
    auto connection = s.lookUpMainConnectionID()();

    std::vector<std::uint32_t> ids{sheet, host, 4242};
    // The count 3 covers all three ids; the unknown 4242 yields no row.
    auto result = query(connection, ids, 3);
    ASSERT_TRUE(result);
    auto it = copy(result);
    // The iterator must outlive the query result, because the loop below runs after the result is
    // released.
    result.reset(); // the iterator keeps what it needs
    ASSERT_TRUE(it);
    std::vector<std::array<std::int64_t, 3>> rows;
    while (advance(*it)) {
        rows.push_back({windowID(*it), parentID(*it), owner(*it)});
    }
    EXPECT_EQ(rows, (std::vector<std::array<std::int64_t, 3>>{{sheet, host, pid}, {host, 0, pid}}));
    // An exhausted iterator keeps answering false.
    EXPECT_FALSE(advance(*it));

    // A count larger than the id list or a negative one makes the query fail.
    EXPECT_FALSE(query(connection, ids, 4)); // more than the ids given
    EXPECT_FALSE(query(connection, ids, -1));
    desktop->setWindowQueryAvailable(false);
    EXPECT_FALSE(query(connection, ids, 3));
}

// The workspace reports processes in creation order with a stable icon per process; a terminated
// process stays queryable by pid while leaving the running list, and a relaunch under the same pid
// is a new process.
TEST_F(SimDesktopTest, WorkspaceReportsProcessesWithStableIcons) {
    builder.display();
    auto mail = builder.application("Mail");
    // An empty name is reported as no name, and this process also has no icon and no launch date.
    auto agent = builder.application("", [](ProcessSpec& p) {
        p.activationPolicy = ActivationPolicy::prohibited;
        p.launchDate.reset();
    });
    start();

    auto& workspace = sim->host().workspace;
    auto apps = workspace.runningApplications();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].name, "Mail");
    EXPECT_EQ(apps[0].bundleIdentifier, "local.sim.mail");
    EXPECT_FALSE(apps[1].name);
    EXPECT_FALSE(apps[1].icon);
    EXPECT_FALSE(apps[1].launchDate);
    EXPECT_EQ(apps[1].activationPolicy, ActivationPolicy::prohibited);
    auto icon = apps[0].icon;
    ASSERT_TRUE(icon);
    ASSERT_TRUE(desktop->editProcess(mail, [](ProcessSpec& p) { p.hidden = true; }));
    // Hiding the process keeps the same icon object.
    EXPECT_EQ(workspace.runningApplication(mail)->icon, icon);
    EXPECT_TRUE(workspace.runningApplication(mail)->hidden);

    // A later process under the same pid is another process with its own launch date.
    ASSERT_TRUE(desktop->terminate(mail));
    EXPECT_TRUE(workspace.runningApplication(mail)->terminated);
    EXPECT_EQ(workspace.runningApplications().size(), 1u);
    ASSERT_TRUE(desktop->launch(
        ProcessSpec{.pid = mail, .launchDate = 1'800'000'000.0, .name = "Mail", .icon = "Mail"}));
    auto again = workspace.runningApplication(mail);
    EXPECT_FALSE(again->terminated);
    EXPECT_EQ(again->launchDate, 1'800'000'000.0);
    // The relaunched process gets its own icon even though the spec names the same icon.
    EXPECT_NE(again->icon, icon);
    // A pid never used answers nothing.
    EXPECT_FALSE(workspace.runningApplication(agent + 100));
}

// Screens report frames in bottom-left coordinates measured from the first display's height, so a
// model y of -1080 with height 1080 becomes 900 - (-1080) - 1080 = 900, and the visible frame at
// -1055 with height 1055 also lands at 900.
TEST_F(SimDesktopTest, ScreensUseTheInterfaceFrameworksCoordinates) {
    builder.display();
    builder.display([](DisplaySpec& d) {
        // Above the first display and to its right, without a screen number.
        d.frame = SwitcherCore::Rect(1440, -1080, 1920, 1080);
        d.visibleFrame = SwitcherCore::Rect(1440, -1055, 1920, 1055);
        d.screenNumber.reset();
        d.backingScale = 1;
    });
    builder.scene().fonts.systemFontSize = 13;
    builder.scene().fonts.lineHeightRatio[static_cast<int>(FontWeight::medium)] = 1.25;
    start();

    auto& screens = sim->host().screens;
    auto list = screens.screens();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].frame, SwitcherCore::Rect(0, 0, 1440, 900));
    EXPECT_EQ(list[0].visibleFrame, SwitcherCore::Rect(0, 0, 1440, 875));
    EXPECT_EQ(list[0].screenNumber->uint32(), 1u);
    EXPECT_EQ(list[1].frame, SwitcherCore::Rect(1440, 900, 1920, 1080));
    EXPECT_EQ(list[1].visibleFrame, SwitcherCore::Rect(1440, 900, 1920, 1055));
    // The second display reports no screen number because its spec had it reset.
    EXPECT_FALSE(list[1].screenNumber);
    EXPECT_EQ(list[1].backingScaleFactor, 1);
    EXPECT_EQ(screens.systemFontSize(), 13);
    // Line height is the size times the weight's ratio: 15 × 1.25 = 18.75 for medium, and the
    // expected 18 for regular equals 15 × 1.2.
    EXPECT_DOUBLE_EQ(screens.defaultLineHeight(15, FontWeight::medium), 18.75);
    EXPECT_DOUBLE_EQ(screens.defaultLineHeight(15, FontWeight::regular), 18);
    // A NaN font size gives a line height of 0.
    EXPECT_EQ(screens.defaultLineHeight(std::nan(""), FontWeight::regular), 0);
}

// Changes that would break the model are refused whole: a duplicate window number, an unknown
// owner, renumbering through an edit, an alpha of 2, terminating through an edit, and removing an
// unknown window; a refusal changes nothing and sends no event.
TEST_F(SimDesktopTest, ChangesThatBreakTheSceneAreRefused) {
    builder.display();
    auto pid = builder.application("App");
    auto window = builder.window(pid, "Doc");
    start();

    EXPECT_FALSE(desktop->addWindow(WindowSpec{.number = window, .owner = pid, .object = 900}));
    EXPECT_FALSE(desktop->addWindow(WindowSpec{.number = 7, .owner = 4242, .object = 901}));
    EXPECT_FALSE(desktop->editWindow(window, [](WindowSpec& w) { w.number = 5; }));
    EXPECT_FALSE(desktop->editWindow(window, [](WindowSpec& w) { w.alpha = 2; }));
    EXPECT_FALSE(desktop->editProcess(pid, [](ProcessSpec& p) { p.terminated = true; }));
    EXPECT_FALSE(desktop->removeWindow(4242));
    EXPECT_EQ(desktop->scene().windows.size(), 1u);
    EXPECT_EQ(desktop->count(EventKind::windowChanged), 0u);

    // The accepted window goes in front of the window order and sends one windowAdded event naming
    // its owner and number.
    ASSERT_TRUE(desktop->addWindow(WindowSpec{.number = 7, .owner = pid, .object = 901}));
    EXPECT_EQ(desktop->scene().windows.front().number, 7u); // in front
    auto added = desktop->events(EventKind::windowAdded);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].pid, pid);
    EXPECT_EQ(added[0].window, 7u);
}

// The check below needs a window's remote number to equal its object number, since it builds each
// token from e.object.
TEST_F(SimDesktopTest, LookupsFollowTheModelThroughChangesThatMoveItsObjects) {
    // Windows and elements are found by number, object and remote number, and processes by pid
    // and serial number: each change that adds, reorders or removes some must leave every
    // lookup naming the right one.
    builder.display();
    auto mail = builder.application("Mail");
    auto notes = builder.application("Notes");
    auto inbox = builder.window(mail, "Inbox");
    auto memo = builder.window(notes, "Memo");
    auto drafts = builder.window(mail, "Drafts");
    auto button = builder.element(notes, "AXButton");
    start();
    auto getWindow = ax().lookUpGetWindow();
    auto fromToken = ax().lookUpCreateWithRemoteToken();
    auto processFor = server().lookUpGetProcessForPID();

    std::map<std::uint32_t, std::pair<std::int32_t, std::string>> windows{
        {inbox, {mail, "Inbox"}}, {memo, {notes, "Memo"}}, {drafts, {mail, "Drafts"}}};
    // For each expected window, the check confirms that its title, its window number and its token
    // all lead back to the same element, and that the process lookup answers 0 for a running
    // process and -600 for a quit one.
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        for (const auto& [number, expected] : windows) {
            const AXElement e = element(number);
            AXValue title;
            EXPECT_EQ(read(e, "AXTitle", title), AXError::success);
            EXPECT_EQ(std::get<std::string>(title), expected.second);
            std::uint32_t got = 0;
            EXPECT_EQ(getWindow(e, got), AXError::success);
            EXPECT_EQ(got, number);
            const auto bytes = token(expected.first, e.object);
            EXPECT_EQ(fromToken(bytes), e);
        }
        for (auto pid : {mail, notes}) {
            ProcessSerialNumber process;
            // Dereferences unchecked, which holds because a quit process stays queryable by pid.
            const bool running = desktop->runningApplication(pid)->terminated == false;
            EXPECT_EQ(processFor(pid, process), running ? 0 : -600);
        }
    };
    check("as built");

    // Copies the front window's spec as a template and gives it a fresh number and object, so the
    // addition is valid.
    WindowSpec added = desktop->scene().windows.front();
    added.number = builder.nextWindowNumber();
    added.owner = notes;
    added.title = "Late";
    added.object = builder.nextObject();
    added.remoteNumber = added.object;
    ASSERT_TRUE(desktop->addWindow(added));
    windows[added.number] = {notes, "Late"};
    check("after a window was added in front");

    ASSERT_TRUE(desktop->raiseWindow(drafts));
    AXValue focused;
    // Raising a window makes it the focused window of its application.
    ASSERT_EQ(read(ax().createApplication(mail), "AXFocusedWindow", focused), AXError::success);
    EXPECT_EQ(std::get<AXElement>(focused), element(drafts));
    check("after a window was raised");

    ASSERT_TRUE(desktop->removeWindow(inbox));
    windows.erase(inbox);
    check("after a window was removed");

    ASSERT_TRUE(desktop->terminate(mail));
    // Quitting Mail takes its remaining window out of the expected set.
    windows.erase(drafts);
    check("after a process quit");
    AXValue role;
    // An element of the other process still answers after Mail's windows vanished from the model.
    EXPECT_EQ(read(AXElement{notes, button, 1}, "AXRole", role), AXError::success);
    EXPECT_EQ(fromToken(token(notes, button)), (AXElement{notes, button, 1}));
}

// Every facility call the model serves counts once; the expected four are the two reads, the list
// copy and the getWindow call.
TEST_F(SimDesktopTest, CountsTheFacilityCallsItServes) {
    builder.display();
    auto pid = builder.application("Mail");
    auto window = builder.window(pid, "Inbox");
    start();
    const auto before = desktop->callCount();
    AXValue value;
    read(element(window), "AXTitle", value);
    // An unknown object still gets an error answer, and that answer counts as served.
    read(AXElement{pid, 999, 1}, "AXTitle", value); // an answer all the same
    server().copyWindowList(0, 0);
    std::uint32_t number = 0;
    ax().lookUpGetWindow()(element(window), number);
    EXPECT_EQ(desktop->callCount() - before, 4u);
}

// Listeners run in change order after the model's lock is released, so a listener may read the
// model and make further changes, which are reported after it returns.
TEST_F(SimDesktopTest, ListenersHearChangesInOrderOutsideTheLock) {
    builder.display();
    auto pid = builder.application("App");
    auto window = builder.window(pid, "Doc");
    start();

    std::vector<std::string> heard;
    desktop->addListener([&](const Event& event) {
        // Reading and changing the model from a listener must not deadlock.
        heard.push_back(std::string(eventKindName(event.kind)) + " " +
                        std::to_string(desktop->scene().windows.size()));
        if (event.kind == EventKind::windowChanged) {
            // This removal inside the listener produces the second entry, "window-removed 0", once
            // the first call returns.
            desktop->removeWindow(window);
        }
    });
    AXValue value;
    // Reads produce no events.
    read(element(window), "AXTitle", value); // reads are not changes
    ASSERT_TRUE(desktop->editWindow(window, [](WindowSpec& w) { w.title = "Renamed"; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"window-changed 1", "window-removed 0"}));
}

} // namespace
