/*
 * Drives the application object, its windows, menus and views on a simulated desk whose log
 * records what the system would see. The tests check both the objects' state and that log.
 * Termination requests go to a delegate that may answer now, cancel or later, and one reply
 * settles the outstanding request. Modal runs nest inside the main loop and end on a stop or on a
 * terminating reply. Local monitors see keys before a window's default button and key equivalents
 * do. Menus tell their delegate of changes before they happen, and labels wrap by a fixed
 * character width.
 */
#include "platform/EventInput.h"
#include "platform/interface/AppleEvent.h"
#include "platform/interface/Application.h"
#include "platform/interface/Controls.h"
#include "platform/interface/Menu.h"
#include "platform/interface/StackView.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"
#include "tests/support/SimDesk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::AppleEvent;
using platform::Application;
using platform::Button;
using platform::fourCharCode;
using platform::Menu;
using platform::MenuItem;
using platform::ModalResponse;
using platform::Rect;
using platform::TerminateReply;
using platform::Window;
using platform::WindowEvent;
using platform::sim::EventKind;

// Adds shortcuts to the simulated desk: its application, and a titled, closable, buffered 300 ×
// 200 window called "Doc" unless another title is given, owned by the caller through the returned
// pointer.
struct Desk : testsupport::SimDesk {
    using SimDesk::SimDesk;
    Application& app() { return host().interfaceObjects.application(); }
    std::shared_ptr<Window> window(std::string title = "Doc") {
        auto window =
            std::make_shared<Window>(host().interfaceObjects, Rect(0, 0, 300, 200),
                                     platform::titledWindowStyle | platform::closableWindowStyle,
                                     platform::BackingStore::buffered, false);
        window->setTitle(std::move(title));
        return window;
    }
};

// A delegate that answers terminate requests as told and remembers what it heard.
struct Delegate final : platform::ApplicationDelegate {
    explicit Delegate(Application& app) : app(app) {}
    // Keeps the Apple event that is current during launch, so a test can see which event launching
    // was handled with.
    void applicationDidFinishLaunching() override { launchEvent = app.currentAppleEvent(); }
    // Records whether windows were visible and declines the reopen; the event is kept so a test
    // can check it was current only during the call.
    bool applicationShouldHandleReopen(bool visible) override {
        reopenEvent = app.currentAppleEvent();
        hadVisibleWindows = visible;
        return false;
    }
    // Each request is recorded with its sender, so a test can count how often the delegate was
    // asked. The answer is whatever reply the test set beforehand.
    TerminateReply applicationShouldTerminate(const void* sender) override {
        senders.push_back(sender);
        return reply;
    }

    Application& app;
    TerminateReply reply = TerminateReply::now;
    std::vector<const void*> senders;
    std::optional<AppleEvent> launchEvent;
    std::optional<AppleEvent> reopenEvent;
    bool hadVisibleWindows = false;
};

TEST(ApplicationTermination, OneReplyAnswersTheOneOutstandingRequest) {
    // An ask sets the delegate's answer and then calls terminate. Reply and refuse answer the
    // outstanding request with true or false. An answer defaults to later, which leaves a request
    // outstanding.
    struct Step {
        enum { ask, reply, refuse } what;
        TerminateReply answer = TerminateReply::later;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t asked;
        bool terminated;
        bool outstanding;
    };
    // In "cancel", the trailing reply finds nothing outstanding, so the application keeps running.
    // In "later, then no", the refusal settles the request and the reply after it does nothing.
    const Case cases[] = {
        {"now", {{Step::ask, TerminateReply::now}}, 1, true, false},
        {"cancel", {{Step::ask, TerminateReply::cancel}, {Step::reply}}, 1, false, false},
        {"later, then yes", {{Step::ask}, {Step::reply}}, 1, true, false},
        {"later, then no; another reply is none",
         {{Step::ask}, {Step::refuse}, {Step::reply}},
         1,
         false,
         false},
        {"a second request while one is outstanding is asked and answered by the same reply",
         {{Step::ask}, {Step::ask}, {Step::reply}},
         2,
         true,
         false},
        {"a request after termination is not asked",
         {{Step::ask, TerminateReply::now}, {Step::ask}},
         1,
         true,
         false},
        {"still waiting", {{Step::ask}}, 1, false, true},
    };
    // A fresh desk for each case, so a terminated application does not carry its state into the
    // next case.
    for (const auto& c : cases) {
        Desk desk;
        auto delegate = std::make_shared<Delegate>(desk.app());
        desk.app().setDelegate(delegate);
        int sender = 0;
        for (const Step& step : c.steps) {
            if (step.what == Step::ask) {
                delegate->reply = step.answer;
                desk.app().terminate(&sender);
            } else {
                desk.app().replyToApplicationShouldTerminate(step.what == Step::reply);
            }
        }
        EXPECT_EQ(delegate->senders.size(), c.asked) << c.name;
        // Every case begins with an ask, so the first recorded sender exists, and it must be the
        // address passed to terminate.
        EXPECT_EQ(delegate->senders.front(), &sender) << c.name;
        EXPECT_EQ(desk.app().isTerminated(), c.terminated) << c.name;
        EXPECT_EQ(desk.app().isTerminationOutstanding(), c.outstanding) << c.name;
        EXPECT_EQ(desk.desktop->count(EventKind::applicationChanged) > 0, true) << c.name;
        // The log says "terminated" exactly once when the application ended, even when a request
        // came after that, and never otherwise.
        const auto changes = desk.details(EventKind::applicationChanged);
        EXPECT_EQ(std::count(changes.begin(), changes.end(), "terminated"), c.terminated ? 1 : 0)
            << c.name;
    }
}

TEST(ApplicationRuns, TimersFireInsideAModalRunThatAButtonOrATrueReplyEnds) {
    Desk desk;
    auto delegate = std::make_shared<Delegate>(desk.app());
    desk.app().setDelegate(delegate);
    auto& main = desk.scheduler.mainLoop();
    int ticks = 0;
    auto timer = main.makeTimer(1, 1, [&] { ++ticks; });

    // A button of the window ends its modal run with the button's response.
    auto window = desk.window();
    // Posted before the modal run starts, this job runs inside it, while the window is modal and
    // key.
    main.postAfter(2.5, [&] {
        EXPECT_EQ(desk.app().modalWindow(), window.get());
        EXPECT_TRUE(window->isKeyWindow());
        desk.app().stopModal(ModalResponse::secondButton);
    });
    EXPECT_EQ(desk.app().runModal(*window), ModalResponse::secondButton);
    // Ticks at 1 and 2 fall before the stop at 2.5, so the timer kept firing while the modal run
    // waited.
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(desk.app().modalWindow(), nullptr);

    // A modal run inside a job: a request answered later, then a true reply, ends it (aborted)
    // and then the application's own run.
    delegate->reply = TerminateReply::later;
    // Set only when the nested modal run returns inside the job.
    std::optional<std::int64_t> inner;
    // The job runs once app.run() starts. Its terminate one second later and its true reply a
    // second after that both land inside its modal run. The reply ends the modal run with abort,
    // and then run() returns.
    main.post([&] {
        main.postAfter(1, [&] { desk.app().terminate(nullptr); });
        main.postAfter(2, [&] { desk.app().replyToApplicationShouldTerminate(true); });
        inner = desk.app().runModal(*window);
    });
    desk.app().run();
    EXPECT_EQ(inner, ModalResponse::abort);
    EXPECT_TRUE(desk.app().isTerminated());
    // Two more ticks fall between the job's start at 2.5 and the reply at 4.5, four in all.
    EXPECT_EQ(ticks, 4);
    // A terminated application runs no modal run.
    EXPECT_EQ(desk.app().runModal(*window), ModalResponse::abort);
}

TEST(ApplicationEvents, LaunchAndReopenAreHandledWithTheirAppleEventCurrent) {
    // The scene carries a launch Apple event with one enumerated parameter. finishLaunching hands
    // it to the delegate while that event is current.
    Desk desk([](platform::sim::SceneBuilder& b) {
        b.scene().launchEvent = AppleEvent{fourCharCode("aevt"),
                                           fourCharCode("oapp"),
                                           {{fourCharCode("prdt"), fourCharCode("lgit")}}};
    });
    auto delegate = std::make_shared<Delegate>(desk.app());
    desk.app().setDelegate(delegate);
    desk.app().finishLaunching();
    ASSERT_TRUE(delegate->launchEvent);
    EXPECT_EQ(delegate->launchEvent->enumParameter(fourCharCode("prdt")), fourCharCode("lgit"));
    EXPECT_FALSE(desk.app().currentAppleEvent()) << "only while it is handled";

    auto window = desk.window();
    window->orderFront();
    // The person side reopens the application. The reopen event carries no parameter of the launch
    // event, and the window ordered front just before counts as visible.
    desk.sim->application().reopen();
    ASSERT_TRUE(delegate->reopenEvent);
    EXPECT_EQ(delegate->reopenEvent->eventID, fourCharCode("rapp"));
    EXPECT_FALSE(delegate->reopenEvent->enumParameter(fourCharCode("prdt")));
    EXPECT_TRUE(delegate->hadVisibleWindows);
    EXPECT_FALSE(desk.app().currentAppleEvent());
}

TEST(ApplicationWindows, KeyMainAndOrderFollowTheWindowsAndTheDesktopLogsThem) {
    Desk desk;
    Application& app = desk.app();
    auto first = desk.window("First");
    auto second = desk.window("Second");
    // Counts closes, to show that a click on the close button and a later close() reach the
    // delegate only once.
    struct Closing final : platform::WindowDelegate {
        void windowWillClose(Window&) override { ++closes; }
        int closes = 0;
    };
    auto closing = std::make_shared<Closing>();
    second->setDelegate(closing);

    first->makeKeyAndOrderFront();
    second->makeKeyAndOrderFront();
    // windows() keeps creation order, while orderedWindows() runs front to back, with the last
    // window made key in front.
    EXPECT_EQ(app.windows(), (std::vector<Window*>{first.get(), second.get()}));
    EXPECT_EQ(app.orderedWindows(), (std::vector<Window*>{second.get(), first.get()}));
    EXPECT_EQ(app.keyWindow(), second.get());
    EXPECT_EQ(app.mainWindow(), second.get());

    // A miniaturized window is not visible and cannot stay key, so the application has no key
    // window until the window returns.
    second->miniaturize();
    EXPECT_TRUE(second->isMiniaturized());
    EXPECT_FALSE(second->isVisible());
    EXPECT_EQ(app.keyWindow(), nullptr);
    second->deminiaturize();
    EXPECT_TRUE(second->isVisible());

    desk.sim->application().clickCloseButton(*second);
    second->close(); // closed already: the delegate hears it once
    EXPECT_EQ(closing->closes, 1);
    EXPECT_FALSE(second->isVisible());
    // Kept when closed, so it can come back.
    second->configure({});
    second->makeKeyAndOrderFront();
    EXPECT_FALSE(second->isVisible()) << "a window released when closed stays closed";

    // A window without a close button ignores the click.
    Window plain(desk.host().interfaceObjects, Rect(0, 0, 10, 10), platform::titledWindowStyle,
                 platform::BackingStore::buffered, false);
    plain.orderFront();
    desk.sim->application().clickCloseButton(plain);
    EXPECT_TRUE(plain.isVisible());

    // Ordered front: First and Second when made key, Second again when deminiaturized, then the
    // untitled plain window. Ordered out: Second when miniaturized and again when closed.
    EXPECT_EQ(desk.details(EventKind::windowOrderedFront),
              (std::vector<std::string>{"window: \"First\"", "window: \"Second\"",
                                        "window: \"Second\"", "window: \"\""}));
    EXPECT_EQ(desk.details(EventKind::windowOrderedOut),
              (std::vector<std::string>{"window: \"Second\" gone", "window: \"Second\" gone"}));
}

TEST(ApplicationEvents, LocalMonitorsSeeKeysFirstThenTheWindowsKeyEquivalentsChooseAButton) {
    Desk desk;
    Application& app = desk.app();
    auto window = desk.window();
    auto& screens = desk.host().interfaceObjects.screens();
    std::vector<std::string> clicked;
    // The stack holds both buttons. OK becomes the window's default button, and Stop answers
    // Command-period.
    auto stack = std::make_shared<platform::StackView>(platform::StackOrientation::horizontal);
    auto ok = std::make_shared<Button>(screens, "OK", [&] { clicked.push_back("OK"); });
    auto stop = std::make_shared<Button>(screens, "Stop", [&] { clicked.push_back("Stop"); });
    stop->setKeyEquivalent(".");
    stop->setKeyEquivalentModifierMask(platform::EventFlags::command);
    stack->addArrangedSubview(ok);
    stack->addArrangedSubview(stop);
    window->setContentView(stack);
    window->setDefaultButton(ok);
    window->makeKeyAndOrderFront();

    std::vector<std::string> seen;
    // The first monitor passes every key on unchanged.
    auto first =
        app.addLocalMonitorForEvents(platform::keyDownEventMask, [&](const WindowEvent& event) {
            seen.push_back("first " + event.characters);
            return std::optional<WindowEvent>(event);
        });
    // The second monitor swallows x, so no window sees that key.
    auto second = app.addLocalMonitorForEvents(
        platform::keyDownEventMask, [&](const WindowEvent& event) -> std::optional<WindowEvent> {
            seen.push_back("second " + event.characters);
            if (event.characters == "x") {
                return std::nullopt; // swallowed
            }
            return event;
        });
    // Trace: Return reaches both monitors and clicks OK. Command-Return reaches both but clicks
    // nothing. Command-47 reaches both with empty characters. x is swallowed by the second
    // monitor. Once the first monitor is removed, keypad Enter (\x03) reaches the second and
    // clicks OK. With OK hidden, Return clicks nothing.
    auto& person = desk.sim->application();
    person.typeKey(platform::sim::SimEventInput::returnKey);
    person.typeKey(platform::sim::SimEventInput::returnKey, platform::EventFlags::command);
    person.typeKey(47, platform::EventFlags::command); // "." is no key of the table: no characters
    person.typeKey(7);                                 // x
    first.remove();
    person.typeKey(platform::sim::SimEventInput::keypadEnter);
    ok->setHidden(true);
    person.typeKey(platform::sim::SimEventInput::returnKey);

    EXPECT_EQ(clicked, (std::vector<std::string>{"OK", "OK"}))
        << "Return and Enter without modifiers choose the default button while it is shown";
    EXPECT_EQ(seen, (std::vector<std::string>{"first \r", "second \r", "first \r", "second \r",
                                              "first ", "second ", "first x", "second x",
                                              "second \x03", "second \r"}));

    // A key equivalent with its modifier clicks its button.
    app.sendEvent(WindowEvent{platform::EventType::keyDown, 47, platform::EventFlags::command, ".",
                              window.get()});
    // The typed key 47 carried no characters and clicked nothing. This event carries "." with
    // Command, and Stop is clicked.
    EXPECT_EQ(clicked.back(), "Stop");
}

TEST(ApplicationAbout, TheStandardPanelShowsTheNameVersionsAndCreditsAndComesBackInFront) {
    Desk desk;
    Application& app = desk.app();
    platform::AboutPanelOptions options;
    options.applicationName = "Tovaline";
    options.applicationVersion = "1.0";
    options.version = "7";
    options.credits.runs = {{"Made here."}};
    // The options are kept as given, so aboutPanelOptions() compares equal to them.
    app.orderFrontStandardAboutPanel(options);
    Window* about = app.aboutPanel();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isKeyWindow());
    EXPECT_EQ(app.aboutPanelOptions(), options);
    about->close();
    // Showing the panel after it closed brings back the same window rather than a new one.
    app.orderFrontStandardAboutPanel(options);
    EXPECT_EQ(app.aboutPanel(), about) << "one panel, shown again";
    EXPECT_TRUE(about->isVisible());
    // The first ordered-front entry is the panel, titled from the application name.
    EXPECT_EQ(desk.details(EventKind::windowOrderedFront).front(),
              "window: \"About Tovaline\" Tovaline");
}

TEST(ApplicationActivation, PolicyActivationAndHidingAreWhatTheSystemSees) {
    Desk desk;
    Application& app = desk.app();
    EXPECT_TRUE(app.setActivationPolicy(platform::ActivationPolicy::accessory));
    app.activate(true);
    EXPECT_TRUE(app.isActive());
    // Hiding also ends the activation, and the log holds just these three changes, in order.
    app.hide();
    EXPECT_TRUE(app.isHidden());
    EXPECT_FALSE(app.isActive());
    EXPECT_EQ(desk.details(EventKind::applicationChanged),
              (std::vector<std::string>{"activation policy accessory",
                                        "activated ignoring other applications", "hidden"}));
}

// ---- Menus

struct Listener final : platform::MenuDelegate {
    // Records whether the menu was tracking when told. The test hears plain "open" and "close", so
    // tracking starts after the first notice and has ended before the second.
    void menuWillOpen(Menu& menu) override {
        heard.push_back(menu.isTracking() ? "open (tracking)" : "open");
    }
    void menuDidClose(Menu& menu) override {
        heard.push_back(menu.isTracking() ? "close (tracking)" : "close");
    }
    // The highlighted item is read before the change, so "from" names the item that is losing the
    // highlight.
    void menuWillHighlightItem(Menu& menu, MenuItem* item) override {
        heard.push_back(
            "highlight " + (item ? item->title() : std::string("none")) +
            (menu.highlightedItem() ? " from " + menu.highlightedItem()->title() : std::string()));
    }
    std::vector<std::string> heard;
};

TEST(Menus, TheDelegateHearsOpeningClosingAndHighlightsBeforeTheyHappen) {
    Desk desk;
    auto menu = std::make_shared<Menu>(desk.host().interfaceObjects);
    auto listener = std::make_shared<Listener>();
    menu->setDelegate(listener);
    int runs = 0;
    auto run = std::make_shared<MenuItem>("Run", [&](MenuItem&) { ++runs; });
    auto off = std::make_shared<MenuItem>("Off", [&](MenuItem&) { ++runs; });
    off->setEnabled(false);
    menu->addItem(run);
    menu->addItem(MenuItem::separator());
    menu->addItem(off);
    menu->addItem(std::make_shared<MenuItem>("Nothing"));

    menu->open();
    // A second open while the menu is open is ignored, as is the second cancelTracking, so the
    // delegate hears one open and one close.
    menu->open();
    menu->highlightItem(run.get());
    EXPECT_TRUE(run->isHighlighted());
    menu->highlightItem(off.get());
    // Cancelling tracking clears the highlight.
    menu->cancelTracking();
    EXPECT_FALSE(off->isHighlighted());
    menu->cancelTracking();
    EXPECT_EQ(listener->heard, (std::vector<std::string>{"open", "highlight Run",
                                                         "highlight Off from Run", "close"}));

    // Index 0 runs. Index 1 is the separator, 2 is disabled, 3 has no action, and 4 and -1 lie
    // outside the four items, so none of those runs.
    for (std::int64_t i : {0, 1, 2, 3, 4, -1}) {
        menu->performActionForItemAtIndex(i);
    }
    EXPECT_EQ(runs, 1) << "only the enabled item with an action";
    // The separator counts as an item, which puts Off at index 2.
    EXPECT_EQ(menu->indexOfItem(*off), 2);
    EXPECT_EQ(desk.desktop->count(EventKind::menuOpened), 1u);
    EXPECT_EQ(desk.details(EventKind::menuClosed), std::vector<std::string>{"menu: closed"});
}

TEST(Menus, NamedItemsReportWhatAPersonSeesOfThemAndViewsTakeTheMenusWidth) {
    Desk desk;
    auto menu = std::make_shared<Menu>(desk.host().interfaceObjects);
    auto line = std::make_shared<MenuItem>();
    line->setHidden(true);
    menu->addItem(line);
    // Only items with an identifier are reported. Each report gives the identifier and the title a
    // person would see, which is empty while the item is hidden. A text that does not change
    // reports nothing.
    line->setIdentifier("status");
    line->setTitle("Paused");  // hidden: nothing shows
    line->setHidden(false);    // "status: Paused"
    line->setEnabled(false);   // the same text
    line->setTitle("Paused");  // no change
    line->setTitle("Resting"); // "status: Resting"
    line->setHidden(true);     // "status:"
    auto plain = std::make_shared<MenuItem>("Plain");
    menu->addItem(plain);
    plain->setTitle("Renamed"); // no name: not reported
    EXPECT_EQ(desk.details(EventKind::menuItemChanged),
              (std::vector<std::string>{"status: Paused", "status: Resting", "status:"}));

    auto item = std::make_shared<MenuItem>("Row");
    auto view = std::make_shared<platform::View>(Rect(0, 0, 100, 24));
    auto inner = std::make_shared<platform::View>(Rect(0, 0, 10, 10));
    view->addSubview(inner);
    item->setView(view);
    menu->addItem(item);
    // Adding the item stretches its view to the menu's minimum width and keeps the view's height.
    EXPECT_EQ(view->frame(), Rect(0, 0, Menu::minimumWidth, 24));
    EXPECT_EQ(inner->enclosingMenuItem(), item.get());
    // Once both the test's item and the menu are released, the inner view no longer finds an
    // enclosing item.
    item.reset();
    menu.reset();
    EXPECT_EQ(inner->enclosingMenuItem(), nullptr);
}

// ---- Layout

TEST(InterfaceLayout, LabelsWrapBetweenWordsAndStacksFitWhatTheyShow) {
    Desk desk; // text 0.55 of the size wide per character, lines 1.2 of it high
    auto& screens = desk.host().interfaceObjects.screens();
    auto label = std::make_shared<platform::Label>(screens, "aaaa bbbb cc\n\nlast");
    label->setFont({10});
    // Ten characters take 55 points.
    EXPECT_EQ(label->lines(55), (std::vector<std::string>{"aaaa bbbb", "cc", "", "last"}));
    // At 30 points only one four-letter word fits, 22 points, so each word takes its own line.
    EXPECT_EQ(label->lines(30), (std::vector<std::string>{"aaaa", "bbbb", "cc", "", "last"}));
    EXPECT_EQ(label->lines(1).front(), "aaaa") << "a word wider than the line takes it alone";
    // Four lines of 12 points each. The fitting width is that of the longest line, the 12
    // characters of the first.
    EXPECT_DOUBLE_EQ(label->fittingSize(55).height, 4 * 12.0);
    EXPECT_DOUBLE_EQ(label->fittingWidth(), 12 * 5.5);
    label->setMaximumNumberOfLines(2);
    EXPECT_EQ(label->lines(30).size(), 2u);
    // Zero lifts the cap, so the label shows three lines in the column below.
    label->setMaximumNumberOfLines(0);

    // Width alignment stretches each view to the column's width. The hidden view takes neither
    // room nor spacing.
    auto column = std::make_shared<platform::StackView>(platform::StackOrientation::vertical);
    column->setSpacing(10);
    column->setAlignment(platform::StackAlignment::width);
    auto fixed = std::make_shared<platform::View>(Rect(0, 0, 20, 30));
    auto hidden = std::make_shared<platform::View>(Rect(0, 0, 20, 500));
    hidden->setHidden(true);
    auto row = std::make_shared<platform::StackView>(platform::StackOrientation::horizontal);
    row->setSpacing(5);
    row->setAlignment(platform::StackAlignment::centerY);
    auto icon = std::make_shared<platform::View>(Rect(0, 0, 40, 40));
    auto text = std::make_shared<platform::Label>(screens, "aaaa bbbb cc");
    text->setFont({10});
    row->addArrangedSubview(icon);
    row->addArrangedSubview(text, true);
    column->addArrangedSubview(fixed);
    column->addArrangedSubview(hidden);
    column->addArrangedSubview(label);
    column->addArrangedSubview(row);

    // At 95 points the label takes three lines; the row's text has 50 points, two lines (24
    // points) beside the 40-point icon, centred on it.
    EXPECT_DOUBLE_EQ(column->fittingSize(95).height, 30 + 10 + 36 + 10 + 40);
    column->setFrame(Rect(0, 0, 95, 126));
    column->layout();
    EXPECT_EQ(fixed->frame(), Rect(0, 0, 95, 30));
    EXPECT_EQ(label->frame(), Rect(0, 40, 95, 36));
    // The label sits at 30 + 10 = 40 and the row at 40 + 36 + 10 = 86, each placed after the one
    // before.
    EXPECT_EQ(row->frame(), Rect(0, 86, 95, 40));
    EXPECT_EQ(icon->frame(), Rect(0, 0, 40, 40));
    // The text starts past the 40-point icon and 5 points of spacing and gets 95 − 45 = 50 points.
    // Its two lines, 24 points, sit (40 − 24) / 2 = 8 into the row.
    EXPECT_EQ(text->frame(), Rect(45, 8, 50, 24));
}

} // namespace
