// Accessibility observers, focus, the settable query and workspace notifications of the simulated
// desktop, on the manual scheduler.

#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform;
using namespace platform::sim;

constexpr std::string_view windowNames[] = {
    "AXUIElementDestroyed",   "AXTitleChanged", "AXWindowMiniaturized",
    "AXWindowDeminiaturized", "AXWindowMoved",  "AXWindowResized",
};
constexpr std::string_view applicationNames[] = {
    "AXFocusedWindowChanged",
    "AXWindowCreated",
    "AXMainWindowChanged",
};

// One delivery as a callback saw it. Defaulted equality lets a whole expected sequence be checked
// in one EXPECT_EQ, so order, element identity (pid, object, generation), refcon and thread all
// have to match.
struct Heard {
    std::string name;
    AXElement element;
    void* refcon = nullptr;
    bool onLoop = false;
    friend bool operator==(const Heard&, const Heard&) = default;
};

// gtest uses this to print mismatched deliveries; a delivery that ran off the observing loop is
// marked so it stands out in a failure.
std::ostream& operator<<(std::ostream& out, const Heard& h) {
    return out << h.name << " {" << h.element.pid << ", " << h.element.object << ", "
               << h.element.generation << "} refcon " << h.refcon << (h.onLoop ? "" : " off loop");
}

// SetUp only describes a scene in the builder, so a test may still edit builder.scene() before
// start() turns it into a desktop. start() also wires the simulated host and a run-loop thread
// onto the manual scheduler, and nothing is delivered until the scheduler runs.
class SimObserversTest : public ::testing::Test {
protected:
    // The order matters: later tests reach into the scene by index, with processes[0] as Mail
    // (pid), processes[1] as Notes (other), windows[0] as Inbox and windows[1] as Drafts.
    void SetUp() override {
        builder.display();
        pid = builder.application("Mail");
        other = builder.application("Notes");
        inbox = builder.window(pid, "Inbox");
        drafts = builder.window(pid, "Drafts");
    }
    // It may be called again after editing the builder, as the last workspace test does. A new
    // desktop from the current scene then replaces the old one, along with the host and the
    // thread.
    void start() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<SimHost>(scheduler, desktop);
        thread = scheduler.makeRunLoopThread("Window observations");
    }
    Accessibility& ax() { return sim->host().accessibility; }
    // Dereferences the lookup without a check, so the window number must exist in the current
    // desktop. After replaceElement it yields the new element, which is why tests copy the old one
    // first.
    AXElement element(std::uint32_t window) { return *desktop->windowElement(window); }
    // A fresh application element per call. Tests compare elements by value, so this equals the
    // element a callback receives for the same process.
    AXElement app() { return ax().createApplication(pid); }

    // An observer of `pid` whose callback notes what it hears, with its source in the thread's
    // loop.
    AXObserver observe(std::vector<Heard>& heard) {
        AXObserver observer;
        // The callback keeps a pointer to the thread's loop taken here. It therefore keeps
        // checking this first loop even after the observer is moved elsewhere, which is why a
        // later test expects onLoop false on a second loop.
        EXPECT_EQ(ax().createObserver(
                      pid,
                      [&heard, loop = &thread->loop()](const AXObserver&, const AXElement& element,
                                                       std::string_view name, void* refcon) {
                          heard.push_back({std::string(name), element, refcon, loop->isCurrent()});
                      },
                      observer),
                  AXError::success);
        // Without a loop the observer exists and can subscribe, but nothing delivers its
        // notifications.
        ax().addObserverToRunLoop(observer, thread->loop());
        return observer;
    }
    void subscribe(const AXObserver& observer, const AXElement& on,
                   std::span<const std::string_view> names, void* refcon) {
        // Each name is checked on its own and printed on failure, so one refused name does not
        // hide the others.
        for (auto name : names) {
            EXPECT_EQ(ax().addNotification(observer, on, name, refcon), AXError::success) << name;
        }
    }

    // Declared before the desktop, host and thread, so it is destroyed after them; start() builds
    // the host and thread on it.
    ManualScheduler scheduler;
    SceneBuilder builder;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<SimHost> sim;
    std::unique_ptr<RunLoopThread> thread;
    std::int32_t pid = 0;
    std::int32_t other = 0;
    std::uint32_t inbox = 0;
    std::uint32_t drafts = 0;
    // Only the addresses of these two are used, as distinct refcons that show which subscription a
    // delivery came through.
    int appTag = 0;
    int windowTag = 0;
};

TEST_F(SimObserversTest, ChangesReachTheRunLoopInOrderWithTheirElements) {
    start();
    std::vector<Heard> heard;
    auto observer = observe(heard);
    subscribe(observer, app(), applicationNames, &appTag);
    subscribe(observer, element(inbox), windowNames, &windowTag);
    auto inboxElement = element(inbox);

    // Added after subscribing. Its object 300 and generation 1 make up the composeElement that the
    // expected list names, and copying the display's spaces gives it the same spaces as the
    // scene's windows.
    WindowSpec compose;
    compose.number = 300;
    compose.owner = pid;
    compose.title = "Compose";
    compose.object = 300;
    compose.spaces = desktop->scene().displays[0].spaces;
    ASSERT_TRUE(desktop->addWindow(compose));
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) { w.title = "Inbox (3)"; }));
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) {
        // One edit that changes both origin and size posts two names, moved and then resized, as
        // the expected list shows.
        w.frame.origin.x += 10;
        w.frame.size.height += 10;
    }));
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) { w.minimized = true; }));
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) { w.minimized = false; }));
    // Removing Compose brings Inbox back to the front, so the application hears focused- and
    // main-window changes for Inbox. No destroyed notice is heard, because Compose itself had no
    // subscription.
    ASSERT_TRUE(desktop->removeWindow(300));
    // A window nobody subscribed to posts only what the application hears.
    ASSERT_TRUE(desktop->editWindow(drafts, [](WindowSpec& w) { w.title = "Drafts (1)"; }));

    // Nothing runs inside the change: deliveries wait for the loop.
    EXPECT_TRUE(heard.empty());
    // All ten deliveries run here on the thread's loop, in the order the changes were made.
    scheduler.runUntilIdle();

    AXElement composeElement{pid, 300, 1};
    std::vector<Heard> expected{
        {"AXWindowCreated", composeElement, &appTag, true},
        {"AXFocusedWindowChanged", composeElement, &appTag, true},
        {"AXMainWindowChanged", composeElement, &appTag, true},
        {"AXTitleChanged", inboxElement, &windowTag, true},
        {"AXWindowMoved", inboxElement, &windowTag, true},
        {"AXWindowResized", inboxElement, &windowTag, true},
        {"AXWindowMiniaturized", inboxElement, &windowTag, true},
        {"AXWindowDeminiaturized", inboxElement, &windowTag, true},
        // Compose goes; Inbox is in front again.
        {"AXFocusedWindowChanged", inboxElement, &appTag, true},
        {"AXMainWindowChanged", inboxElement, &appTag, true},
    };
    // Drafts' retitle is absent: only the application subscription could cover it, and
    // AXTitleChanged is not among applicationNames.
    EXPECT_EQ(heard, expected);
    // The log's count equals the deliveries, so the unheard Drafts change posted nothing at all.
    EXPECT_EQ(desktop->count(EventKind::notificationPosted), expected.size());
}

TEST_F(SimObserversTest, ApplicationSubscriptionsHearTheirWindowsOnceAndEndWithTheirObjects) {
    start();
    std::vector<Heard> heard;
    auto observer = observe(heard);
    // On the application element a per-window name covers every window; the window's own
    // subscription wins, and each change is heard once.
    subscribe(observer, app(), std::array<std::string_view, 1>{"AXTitleChanged"}, &appTag);
    // Inbox's title change is now covered twice, by the application and by the window; the
    // expected list shows it heard once, with the window's refcon.
    subscribe(observer, element(inbox),
              std::array<std::string_view, 2>{"AXTitleChanged", "AXUIElementDestroyed"},
              &windowTag);
    // Copied before replaceElement gives Inbox a new element, so the deliveries and the
    // subscription query about the old object use this copy.
    auto oldInbox = element(inbox);
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) { w.title = "A"; }));
    ASSERT_TRUE(desktop->editWindow(drafts, [](WindowSpec& w) { w.title = "B"; }));
    // A replaced object is destroyed for its observers; its subscriptions end with it.
    ASSERT_TRUE(desktop->replaceElement(inbox));
    scheduler.runUntilIdle();
    // Inbox's title arrives through its own subscription and Drafts' through the application's.
    // The old Inbox object then gets its destroyed notice.
    EXPECT_EQ(heard, (std::vector<Heard>{
                         {"AXTitleChanged", oldInbox, &windowTag, true},
                         {"AXTitleChanged", element(drafts), &appTag, true},
                         {"AXUIElementDestroyed", oldInbox, &windowTag, true},
                     }));
    EXPECT_TRUE(desktop->subscriptions(oldInbox).empty());
    // The application subscription outlives the replacement of one of its windows.
    EXPECT_EQ(desktop->subscriptions(app()), std::vector<std::string>{"AXTitleChanged"});

    // A process that quits ends every subscription and posts nothing more.
    heard.clear();
    ASSERT_TRUE(desktop->terminate(pid));
    scheduler.runUntilIdle();
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(desktop->subscriptions(app()).empty());
    EXPECT_EQ(desktop->observerCount(pid), 0u);
    // Once the process has quit, subscribing on it fails with cannotComplete, the code also
    // returned for creating an observer on an unknown pid.
    EXPECT_EQ(ax().addNotification(observer, app(), "AXTitleChanged", nullptr),
              AXError::cannotComplete);
}

TEST_F(SimObserversTest, SubscribingAnswersTheSystemsCodes) {
    // These lists make the model refuse these names for Mail and for Drafts.
    builder.scene().processes[0].unsupportedNotifications = {"AXMainWindowChanged"};
    builder.scene().windows[1].unsupportedNotifications = {"AXWindowMoved"};
    start();
    std::vector<Heard> heard;
    auto observer = observe(heard);
    // Belongs to the other process, to show that an observer may subscribe only on elements of its
    // own pid.
    AXObserver foreign;
    ASSERT_EQ(
        ax().createObserver(
            other, [](const AXObserver&, const AXElement&, std::string_view, void*) {}, foreign),
        AXError::success);
    auto stale = element(inbox);
    // After this, stale names an object the desktop has replaced.
    ASSERT_TRUE(desktop->replaceElement(inbox));

    struct Case {
        const char* what;
        AXObserver observer;
        AXElement element;
        std::string_view name;
        AXError add;
    };
    // The cases run in order against shared state, so "the same again" meets the subscription the
    // first case made.
    const Case cases[] = {
        {"first subscription", observer, app(), "AXWindowCreated", AXError::success},
        {"the same again", observer, app(), "AXWindowCreated",
         AXError::notificationAlreadyRegistered},
        {"the process does not post it", observer, app(), "AXMainWindowChanged",
         AXError::notificationUnsupported},
        {"the window does not post it", observer, element(drafts), "AXWindowMoved",
         AXError::notificationUnsupported},
        {"an application name on a window", observer, element(drafts), "AXWindowCreated",
         AXError::notificationUnsupported},
        {"a name nobody posts", observer, app(), "AXNoSuchThing", AXError::notificationUnsupported},
        {"a replaced element", observer, stale, "AXTitleChanged", AXError::invalidElement},
        {"another process's element", foreign, app(), "AXWindowCreated", AXError::illegalArgument},
        {"an empty observer", AXObserver(), app(), "AXWindowCreated", AXError::invalidObserver},
        {"the system-wide element", observer, ax().systemWide(), "AXWindowCreated",
         AXError::illegalArgument},
    };
    for (const auto& c : cases) {
        // Every case is run even if one fails, so the log below holds one entry per case.
        EXPECT_EQ(ax().addNotification(c.observer, c.element, c.name, nullptr), c.add) << c.what;
    }
    // Removing a name that was never added fails, and that failed call is still counted among the
    // removals below.
    EXPECT_EQ(ax().removeNotification(observer, app(), "AXFocusedWindowChanged"),
              AXError::notificationNotRegistered);
    EXPECT_EQ(ax().removeNotification(observer, app(), "AXWindowCreated"), AXError::success);
    EXPECT_EQ(ax().addNotification(observer, app(), "AXWindowCreated", nullptr), AXError::success);

    // Every call is in the log, the failed ones with their code, so tests can count them.
    auto added = desktop->events(EventKind::notificationAdded);
    // Ten cases plus the re-add after the removal; failed adds are logged like successful ones.
    ASSERT_EQ(added.size(), std::size(cases) + 1);
    EXPECT_EQ(added[0].detail, "AXWindowCreated");
    // A failed call's detail is the name followed by the code it returned, here that of the
    // repeated add.
    EXPECT_EQ(added[1].detail, "AXWindowCreated -25209");
    EXPECT_EQ(added[0].pid, pid);
    EXPECT_EQ(desktop->count(EventKind::notificationRemoved), 2u);
    // Held once, even though it was added successfully twice and removed once in between.
    EXPECT_EQ(desktop->subscriptions(app()), std::vector<std::string>{"AXWindowCreated"});
}

TEST_F(SimObserversTest, ObserverCreationFailsForGoneOrRefusingProcesses) {
    // processes[1] is the other process, so creating an observer on it fails with this error.
    builder.scene().processes[1].observerError = AXError::failure;
    start();
    auto callback = [](const AXObserver&, const AXElement&, std::string_view, void*) {};
    AXObserver observer;
    EXPECT_EQ(ax().createObserver(other, callback, observer), AXError::failure);
    // A failed create leaves the out-parameter empty.
    EXPECT_FALSE(observer);
    // 9999 is a pid no process in the scene has.
    EXPECT_EQ(ax().createObserver(9999, callback, observer), AXError::cannotComplete);
    EXPECT_EQ(ax().createObserver(pid, {}, observer), AXError::illegalArgument);
    ASSERT_EQ(ax().createObserver(pid, callback, observer), AXError::success);
    // A copy is the same observer: equal, and hashing to the same value.
    AXObserver copy = observer;
    EXPECT_EQ(copy, observer);
    EXPECT_EQ(std::hash<AXObserver>{}(copy), std::hash<AXObserver>{}(observer));
    // All four attempts are logged, failures included; the first one's detail is just the code it
    // returned.
    EXPECT_EQ(desktop->count(EventKind::observerCreated), 4u);
    EXPECT_EQ(desktop->events(EventKind::observerCreated)[0].detail, "-25200");
}

TEST_F(SimObserversTest, SlowAndHungApplicationsChargeSubscriptions) {
    start();
    std::vector<Heard> heard;
    auto observer = observe(heard);
    // The delay is charged to the scheduler's clock once per message to the process. Subscribing
    // and the settable query cost 0.01 each, 0.02 in all.
    ASSERT_TRUE(desktop->editProcess(pid, [](ProcessSpec& p) { p.messageDelay = 0.01; }));
    double before = scheduler.now();
    EXPECT_EQ(ax().addNotification(observer, app(), "AXWindowCreated", nullptr), AXError::success);
    bool settable = true;
    EXPECT_EQ(ax().isAttributeSettable(element(inbox), "AXMain", settable), AXError::success);
    EXPECT_NEAR(scheduler.now() - before, 0.02, 1e-9);

    ASSERT_TRUE(desktop->editProcess(pid, [](ProcessSpec& p) { p.hung = true; }));
    // Once hung, each call waits out the whole timeout set on the application and fails with
    // cannotComplete. Two calls therefore advance the clock by 2 × 0.04 = 0.08.
    ASSERT_EQ(ax().setMessagingTimeout(app(), 0.04f), AXError::success);
    before = scheduler.now();
    EXPECT_EQ(ax().addNotification(observer, app(), "AXMainWindowChanged", nullptr),
              AXError::cannotComplete);
    EXPECT_EQ(ax().removeNotification(observer, app(), "AXWindowCreated"), AXError::cannotComplete);
    EXPECT_NEAR(scheduler.now() - before, 2 * 0.04, 1e-6);
    // The failed remove left the earlier subscription in place.
    EXPECT_EQ(desktop->subscriptions(app()), std::vector<std::string>{"AXWindowCreated"});
    EXPECT_EQ(ax().isAttributeSettable(element(inbox), "AXMain", settable),
              AXError::cannotComplete);
    // The failed query still writes false to its out value.
    EXPECT_FALSE(settable);
}

TEST_F(SimObserversTest, TheSourceDecidesWhereAndWhetherCallbacksRun) {
    start();
    std::vector<Heard> heard;
    auto observer = observe(heard);
    subscribe(observer, element(inbox), windowNames, nullptr);
    // Each call posts one AXTitleChanged for Inbox.
    auto retitle = [&](const char* title) {
        ASSERT_TRUE(desktop->editWindow(inbox, [&](WindowSpec& w) { w.title = title; }));
    };

    // Taken out of its loop, the observer drops what waits and loses what comes meanwhile, also
    // when it is back before the loop runs (another observer keeps the loop's queue alive).
    std::vector<Heard> unused;
    // Keeps the loop's queue alive while the observer is out of it.
    auto neighbour = observe(unused);
    retitle("1");
    // The "1" delivery was already waiting and is dropped here. "2" is posted while the observer
    // is out and is lost, even though the observer is back before the loop runs.
    ax().removeObserverFromRunLoop(observer, thread->loop());
    retitle("2");
    ax().addObserverToRunLoop(observer, thread->loop());
    scheduler.runUntilIdle();
    EXPECT_TRUE(heard.empty());
    neighbour.reset();

    // Moved to another loop, it is heard there only.
    auto second = scheduler.makeRunLoopThread("Elsewhere");
    // Adding to a second loop moves the observer there: the "3" change is heard once, and on that
    // loop.
    ax().addObserverToRunLoop(observer, second->loop());
    int onSecond = 0;
    ASSERT_EQ(ax().addNotification(observer, app(), "AXWindowCreated", &onSecond),
              AXError::success);
    retitle("3");
    scheduler.runUntilIdle();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_FALSE(heard[0].onLoop); // the callback checks the first loop
    // Back on the first loop, "4" is heard there, with onLoop true.
    ax().addObserverToRunLoop(observer, thread->loop());
    ax().removeObserverFromRunLoop(observer, second->loop()); // no longer there: nothing
    retitle("4");
    scheduler.runUntilIdle();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[1].onLoop);

    // The last handle going ends the observer: pending deliveries, subscriptions and all.
    retitle("5");
    // Copied before the reset so the subscription query can still name the element.
    auto inboxElement = element(inbox);
    // The "5" delivery is still waiting when the last handle goes; it is discarded, and the
    // process's subscriptions and observer count drop with it.
    observer.reset();
    scheduler.runUntilIdle();
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_TRUE(desktop->subscriptions(inboxElement).empty());
    EXPECT_EQ(desktop->observerCount(pid), 0u);
}

TEST_F(SimObserversTest, CallbacksMayUseTheModelAndTheirChangesFollow) {
    start();
    std::vector<std::string> heard;
    AXObserver observer;
    ASSERT_EQ(
        ax().createObserver(
            pid,
            [&](const AXObserver& self, const AXElement& e, std::string_view name, void*) {
                heard.emplace_back(name);
                // Reading and changing the model from a callback: the lock is not held.
                AXValue title;
                ASSERT_EQ(ax().copyAttributeValue(e, "AXTitle", title), AXError::success);
                // Only the first title triggers the edit. The callback's own change reads "second"
                // and stops there, so the callback does not keep re-triggering itself.
                if (std::get<std::string>(title) == "first") {
                    ASSERT_TRUE(
                        desktop->editWindow(inbox, [](WindowSpec& w) { w.title = "second"; }));
                    // Unsubscribing here does not withdraw the move notice that was already
                    // posted.
                    ASSERT_EQ(ax().removeNotification(self, e, "AXWindowMoved"), AXError::success);
                }
            },
            observer),
        AXError::success);
    ax().addObserverToRunLoop(observer, thread->loop());
    subscribe(observer, element(inbox),
              std::array<std::string_view, 2>{"AXTitleChanged", "AXWindowMoved"}, nullptr);
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) { w.title = "first"; }));
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) { w.frame.origin.x += 1; }));
    // The first title, then the move already posted, then the title change made inside the
    // callback.
    scheduler.runUntilIdle();
    // The move was posted before the callback unsubscribed it, and stays in order; the
    // callback's own change comes after it.
    EXPECT_EQ(heard,
              (std::vector<std::string>{"AXTitleChanged", "AXWindowMoved", "AXTitleChanged"}));
}

TEST_F(SimObserversTest, FocusFollowsTheStackingOrderAndTheFrontmostApplication) {
    // A higher layer than the other windows, so raising it puts it in front as a floating window.
    auto floating = builder.window(pid, "Palette", [](WindowSpec& w) {
        w.subrole = "AXFloatingWindow";
        w.layer = 3;
    });
    auto sheet = builder.sheet(drafts, "Save");
    auto dialog = builder.dialog(other, "Alert");
    // Makes Mail frontmost in the scene before the desktop is built.
    builder.activate(pid);
    start();
    auto read = [&](const AXElement& e, std::string_view attribute) {
        AXValue value;
        EXPECT_EQ(ax().copyAttributeValue(e, attribute, value), AXError::success) << attribute;
        return value;
    };
    // With Mail frontmost and Inbox in front of its windows, focus and the focused element are
    // both Inbox.
    EXPECT_EQ(read(app(), "AXFocusedWindow"), AXValue(element(inbox)));
    EXPECT_EQ(read(app(), "AXFocusedUIElement"), AXValue(element(inbox)));
    EXPECT_EQ(read(app(), "AXFrontmost"), AXValue(true));
    EXPECT_EQ(read(ax().systemWide(), "AXFocusedApplication"), AXValue(app()));
    // The sheet is listed as the child of the window it belongs to.
    EXPECT_EQ(read(element(drafts), "AXChildren"), AXValue(std::vector<AXElement>{element(sheet)}));
    EXPECT_EQ(read(element(dialog), "AXSubrole"), AXValue(std::string("AXDialog")));
    EXPECT_EQ(read(element(inbox), "AXFullScreen"), AXValue(false));
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) { w.fullScreen = true; }));
    EXPECT_EQ(read(element(inbox), "AXFullScreen"), AXValue(true));

    // A floating window in front takes focus, not the main window.
    ASSERT_TRUE(desktop->raiseWindow(floating));
    EXPECT_EQ(read(app(), "AXFocusedWindow"), AXValue(element(floating)));
    // The floating window takes focus, but the main window stays Inbox.
    EXPECT_EQ(read(app(), "AXMainWindow"), AXValue(element(inbox)));
    EXPECT_EQ(read(element(floating), "AXFocused"), AXValue(true));
    EXPECT_EQ(read(element(floating), "AXMain"), AXValue(false));
    EXPECT_EQ(read(element(inbox), "AXMain"), AXValue(true));
    // A raised window brings its sheet along, in front of it.
    ASSERT_TRUE(desktop->raiseWindow(drafts));
    // scene().windows is in stacking order, front first: the sheet, then Drafts behind it.
    auto order = desktop->scene().windows;
    EXPECT_EQ(order[0].number, sheet);
    EXPECT_EQ(order[1].number, drafts);
    EXPECT_EQ(read(app(), "AXMainWindow"), AXValue(element(drafts)));

    // No frontmost application: the system-wide element has no focused application.
    std::vector<Heard> heard;
    auto observer = observe(heard);
    subscribe(observer, app(),
              std::array<std::string_view, 2>{"AXApplicationActivated", "AXApplicationDeactivated"},
              nullptr);
    // Clearing the front posts a deactivation for Mail, and the system-wide element then answers
    // noValue.
    ASSERT_TRUE(desktop->setFrontmost(std::nullopt));
    AXValue none;
    EXPECT_EQ(ax().copyAttributeValue(ax().systemWide(), "AXFocusedApplication", none),
              AXError::noValue);
    ASSERT_TRUE(desktop->setFrontmost(pid));
    // An unknown pid is refused and posts nothing, so only the two expected notices arrive.
    EXPECT_FALSE(desktop->setFrontmost(9999));
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, (std::vector<Heard>{{"AXApplicationDeactivated", app(), nullptr, true},
                                         {"AXApplicationActivated", app(), nullptr, true}}));
    // Quitting the frontmost application leaves none in front.
    ASSERT_TRUE(desktop->terminate(pid));
    EXPECT_EQ(desktop->scene().frontmost, std::nullopt);
}

TEST_F(SimObserversTest, SettableQueryAnswersPerElementAndAttribute) {
    // Drafts' AXMain reports not settable, and the settable query for its AXFocused fails.
    builder.scene().windows[1].attributes["AXMain"].settable = false;
    builder.scene().windows[1].attributes["AXFocused"].settableError = AXError::failure;
    start();
    auto stale = element(inbox);
    // windows[0] is Inbox; it is replaced only after the table has run.
    auto replaced = builder.scene().windows[0].number;
    struct Case {
        const char* what;
        AXElement element;
        std::string_view attribute;
        AXError error;
        bool settable;
    };
    const Case cases[] = {
        {"main of a window", element(inbox), "AXMain", AXError::success, true},
        {"focused of a window", element(inbox), "AXFocused", AXError::success, true},
        {"a window's title", element(inbox), "AXTitle", AXError::success, false},
        {"an attribute it lacks", element(inbox), "AXNothing", AXError::attributeUnsupported,
         false},
        {"main made fixed", element(drafts), "AXMain", AXError::success, false},
        {"focused failing", element(drafts), "AXFocused", AXError::failure, false},
        {"frontmost of an application", app(), "AXFrontmost", AXError::success, true},
        {"an application's windows", app(), "AXWindows", AXError::success, false},
        {"a process that is gone", ax().createApplication(9999), "AXMain", AXError::cannotComplete,
         false},
    };
    for (const auto& c : cases) {
        // Starting from the opposite of the expected value shows that each call, failed ones
        // included, writes its out value.
        bool settable = !c.settable;
        EXPECT_EQ(ax().isAttributeSettable(c.element, c.attribute, settable), c.error) << c.what;
        EXPECT_EQ(settable, c.settable) << c.what;
    }
    // The table's Inbox elements were taken before this, so only stale refers to the replaced
    // generation.
    ASSERT_TRUE(desktop->replaceElement(replaced));
    bool settable = true;
    EXPECT_EQ(ax().isAttributeSettable(stale, "AXMain", settable), AXError::invalidElement);
    // Every query is counted, failures included: the nine cases plus the stale one.
    EXPECT_EQ(desktop->count(EventKind::settableRead), std::size(cases) + 1);
}

// ---- Workspace

class SimWorkspaceTest : public SimObserversTest {
protected:
    Workspace& workspace() { return sim->host().workspace; }
};

struct Posted {
    WorkspaceNotification notification;
    std::int32_t pid = 0;
    bool hidden = false;
    bool active = false;
    bool terminated = false;
    bool onMain = false;
    friend bool operator==(const Posted&, const Posted&) = default;
};

std::ostream& operator<<(std::ostream& out, const Posted& p) {
    return out << workspaceNotificationName(p.notification) << " pid " << p.pid
               << (p.hidden ? " hidden" : "") << (p.active ? " active" : "")
               << (p.terminated ? " terminated" : "") << (p.onMain ? "" : " off main");
}

TEST_F(SimWorkspaceTest, NotificationsArriveOnTheMainLoopInTheOrderOfTheChanges) {
    auto display = builder.scene().displays[0].id;
    // A second space on the first display, for the space change below.
    auto space = builder.space(display);
    start();
    std::vector<Posted> heard;
    std::vector<WorkspaceObserverToken> tokens;
    for (auto n :
         {WorkspaceNotification::didLaunchApplication,
          WorkspaceNotification::didTerminateApplication,
          WorkspaceNotification::didActivateApplication, WorkspaceNotification::didHideApplication,
          WorkspaceNotification::didUnhideApplication,
          WorkspaceNotification::activeSpaceDidChange}) {
        // Each observer keeps its own n and checks it against the event, so a notification
        // delivered to the wrong observer fails here.
        tokens.push_back(workspace().addObserver(n, [&, n](const WorkspaceEvent& e) {
            EXPECT_EQ(e.notification, n);
            Posted p{e.notification};
            if (e.application) {
                p.pid = e.application->pid;
                p.hidden = e.application->hidden;
                p.active = e.application->active;
                p.terminated = e.application->terminated;
            }
            // The loop check keeps a delivery on the window-observations thread from counting as
            // the main loop.
            p.onMain = scheduler.isMainThread() && !thread->loop().isCurrent();
            heard.push_back(p);
        }));
    }
    ProcessSpec launched;
    launched.pid = 700;
    launched.name = "Maps";
    ASSERT_TRUE(desktop->launch(launched));
    // 700 becomes active, so its activation notice shows active true.
    ASSERT_TRUE(desktop->setFrontmost(700));
    ASSERT_TRUE(desktop->editProcess(pid, [](ProcessSpec& p) { p.hidden = true; }));
    ASSERT_TRUE(desktop->editProcess(pid, [](ProcessSpec& p) { p.hidden = false; }));
    // Changing the current space posts activeSpaceDidChange, which carries no application; below,
    // its pid stays 0 and its flags stay false.
    ASSERT_TRUE(desktop->setCurrentSpace(display, space));
    ASSERT_TRUE(desktop->terminate(700));
    // A change that touches none of them posts nothing.
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) { w.title = "x"; }));
    // The notices wait for the main loop, as accessibility deliveries wait for theirs.
    EXPECT_TRUE(heard.empty());
    scheduler.runUntilIdle();
    using N = WorkspaceNotification;
    // Six changes, six notices, in order. The retitle of Inbox added none.
    EXPECT_EQ(heard, (std::vector<Posted>{
                         {N::didLaunchApplication, 700, false, false, false, true},
                         {N::didActivateApplication, 700, false, true, false, true},
                         {N::didHideApplication, pid, true, false, false, true},
                         {N::didUnhideApplication, pid, false, false, false, true},
                         {N::activeSpaceDidChange, 0, false, false, false, true},
                         {N::didTerminateApplication, 700, false, false, true, true},
                     }));
    EXPECT_EQ(desktop->count(EventKind::workspaceNotificationPosted), 6u);

    // A removed subscription hears nothing more, even of changes already posted.
    heard.clear();
    // Posted before the observers are removed, yet still not heard once they are gone.
    ASSERT_TRUE(desktop->setFrontmost(pid));
    for (auto token : tokens) {
        workspace().removeObserver(token);
    }
    // A token that was never handed out is accepted without complaint.
    workspace().removeObserver(WorkspaceObserverToken{12345});
    ASSERT_TRUE(desktop->setFrontmost(other));
    scheduler.runUntilIdle();
    EXPECT_TRUE(heard.empty());
}

TEST_F(SimWorkspaceTest, FrontmostApplicationOwnPidAndIcons) {
    // processes[1] is the other process, which hands out a new icon object on every read.
    builder.scene().processes[1].newIconEachRead = true;
    start();
    // Nothing was activated in this scene, so there is no frontmost application yet.
    EXPECT_FALSE(workspace().frontmostApplication());
    ASSERT_TRUE(desktop->setFrontmost(pid));
    auto front = workspace().frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, pid);
    EXPECT_TRUE(front->active);
    // Only the frontmost application reports itself active.
    EXPECT_FALSE(workspace().runningApplication(other)->active);

    // One icon object per process for its life, unless it hands out a new one on every read.
    EXPECT_EQ(workspace().runningApplication(pid)->icon, front->icon);
    auto first = workspace().runningApplication(other)->icon;
    // Index 1 of runningApplications() is the other process, by scene order, so this is a second
    // read of its icon.
    auto second = workspace().runningApplications()[1].icon;
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    // Distinct objects that describe the same icon.
    EXPECT_EQ(first->name, second->name);

    // The program's own pid is the one the model chose, which no application has.
    EXPECT_EQ(workspace().currentProcessIdentifier(), desktop->ownPid());
    // No running application carries the model's own pid.
    EXPECT_EQ(workspace().runningApplication(desktop->ownPid()), std::nullopt);
    builder.scene().ownPid = 4242;
    // Rebuilding after the scene edit gives the new desktop the chosen pid.
    start();
    EXPECT_EQ(workspace().currentProcessIdentifier(), 4242);
}

} // namespace
