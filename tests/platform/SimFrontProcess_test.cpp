#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace platform;
using namespace platform::sim;

// Two applications on one display with two Spaces: "Here" in front on the shown Space, "There"
// with a window on the other Space.
class SimFrontProcessTest : public ::testing::Test {
protected:
    SimFrontProcessTest() {
        display = builder.display();
        shown = builder.scene().displays[0].currentSpace;
        away = builder.space(display);
        here = builder.application("Here");
        there = builder.application("There");
        hereWindow = builder.window(here, "Here 1");
        thereWindow = builder.window(there, "There 1", [&](WindowSpec& w) { w.spaces = {away}; });
        thereSheet = builder.sheet(thereWindow, "Sheet");
        builder.activate(here);
        builder.scene().spaceSwitchDelay = 0.25;
    }

    void start() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<SimHost>(scheduler, desktop);
        auto& server = sim->host().windowServer;
        resolve = server.lookUpGetProcessForPID();
        front = server.lookUpSetFrontProcessWithOptions();
        spaceFront = server.lookUpSpaceSetFrontPSN();
        ASSERT_TRUE(resolve && front && spaceFront);
    }

    ProcessSerialNumber psn(std::int32_t pid) {
        ProcessSerialNumber process;
        EXPECT_EQ(resolve(pid, process), 0);
        return process;
    }
    std::uint64_t current() { return desktop->scene().displays[0].currentSpace; }
    std::optional<std::int32_t> frontmost() { return desktop->scene().frontmost; }

    ManualScheduler scheduler;
    SceneBuilder builder;
    std::uint32_t display = 0;
    std::uint64_t shown = 0;
    std::uint64_t away = 0;
    std::int32_t here = 0;
    std::int32_t there = 0;
    std::uint32_t hereWindow = 0;
    std::uint32_t thereWindow = 0;
    std::uint32_t thereSheet = 0;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<SimHost> sim;
    WindowServer::GetProcessForPIDFunction resolve;
    WindowServer::SetFrontProcessWithOptionsFunction front;
    WindowServer::SpaceSetFrontPSNFunction spaceFront;
};

TEST_F(SimFrontProcessTest, SerialNumbersBelongToOneProcessInstance) {
    start();
    auto first = psn(there);
    EXPECT_EQ(psn(there), first);
    EXPECT_NE(psn(here), first);
    ProcessSerialNumber none{7, 7};
    EXPECT_EQ(resolve(9999, none), -600);
    EXPECT_EQ(none, ProcessSerialNumber{});

    // A new process with the same pid is another process: the old number names nothing.
    ASSERT_TRUE(desktop->terminate(there));
    EXPECT_EQ(resolve(there, none), -600);
    ASSERT_TRUE(desktop->launch(ProcessSpec{.pid = there, .launchDate = 1'800'000'000.0}));
    EXPECT_NE(psn(there), first);
    EXPECT_EQ(front(first, 0, 512), 1001);
}

TEST_F(SimFrontProcessTest, FrontRequestActivatesRaisesAndSwitchesSpaceAfterTheDelay) {
    builder.scene().processes[1].hidden = true;
    start();
    std::vector<WorkspaceNotification> heard;
    for (auto n : {WorkspaceNotification::didActivateApplication,
                   WorkspaceNotification::didUnhideApplication,
                   WorkspaceNotification::activeSpaceDidChange}) {
        sim->host().workspace.addObserver(
            n, [&heard](const WorkspaceEvent& e) { heard.push_back(e.notification); });
    }

    EXPECT_EQ(front(psn(there), thereWindow, 512), 0);
    EXPECT_EQ(frontmost(), there);
    auto scene = desktop->scene();
    EXPECT_FALSE(scene.processes[1].hidden);
    ASSERT_GE(scene.windows.size(), 2u);
    // The window comes forward with its sheet in front of it.
    EXPECT_EQ(scene.windows[0].number, thereSheet);
    EXPECT_EQ(scene.windows[1].number, thereWindow);
    auto requests = desktop->events(EventKind::frontProcessRequested);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].pid, there);
    EXPECT_EQ(requests[0].window, thereWindow);

    // The switch is exact on the virtual clock.
    scheduler.advance(0.2499);
    EXPECT_EQ(current(), shown);
    scheduler.advance(0.0001);
    EXPECT_EQ(current(), away);
    EXPECT_EQ(frontmost(), there);
    scheduler.runUntilIdle();
    EXPECT_EQ(heard,
              (std::vector<WorkspaceNotification>{WorkspaceNotification::didUnhideApplication,
                                                  WorkspaceNotification::didActivateApplication,
                                                  WorkspaceNotification::activeSpaceDidChange}));
}

TEST_F(SimFrontProcessTest, FrontRequestOnAShownSpaceOrWithoutDelaySwitchesAtOnce) {
    builder.scene().spaceSwitchDelay = 0;
    start();
    EXPECT_EQ(front(psn(here), hereWindow, 0), 0);
    EXPECT_EQ(desktop->count(EventKind::currentSpaceChanged), 0u);
    EXPECT_EQ(front(psn(there), thereWindow, 0), 0);
    EXPECT_EQ(current(), away);
    EXPECT_FALSE(scheduler.nextDeadline());
}

TEST_F(SimFrontProcessTest, FrontRequestRefusesUnknownProcessesAndOthersWindows) {
    start();
    auto before = desktop->scene();
    EXPECT_EQ(front(ProcessSerialNumber{0, 1}, 0, 512), 1001);
    EXPECT_EQ(front(psn(here), thereWindow, 512), 1001);
    EXPECT_EQ(front(psn(here), 4242, 512), 1001);
    scheduler.advance(1);
    EXPECT_EQ(desktop->scene(), before);
    EXPECT_EQ(desktop->count(EventKind::frontProcessRequested), 3u);
    EXPECT_EQ(desktop->count(EventKind::frontmostChanged), 0u);

    // Without a window the process only comes forward.
    EXPECT_EQ(front(psn(there), 0, 512), 0);
    EXPECT_EQ(frontmost(), there);
    scheduler.advance(1);
    EXPECT_EQ(current(), shown);
}

TEST_F(SimFrontProcessTest, AFailingFrontRequestChangesNothing) {
    builder.scene().frontProcessError = 1004;
    start();
    auto before = desktop->scene();
    EXPECT_EQ(front(psn(there), thereWindow, 512), 1004);
    scheduler.advance(1);
    EXPECT_EQ(desktop->scene(), before);
    EXPECT_EQ(desktop->count(EventKind::frontProcessRequested), 1u);
}

TEST_F(SimFrontProcessTest, SpacesRememberTheirFrontProcess) {
    auto third = builder.application("Third");
    start();
    // Leaving a Space leaves the frontmost application as its front process.
    ASSERT_TRUE(desktop->setCurrentSpace(display, away));
    EXPECT_EQ(desktop->scene().spaceFrontProcesses.at(shown), here);
    EXPECT_EQ(frontmost(), here);
    ASSERT_TRUE(desktop->setFrontmost(third));
    ASSERT_TRUE(desktop->setCurrentSpace(display, shown));
    EXPECT_EQ(frontmost(), here);

    // A front process set from outside is the one that comes back with its Space.
    EXPECT_EQ(spaceFront(Desktop::connectionID, away, psn(there)), 0);
    ASSERT_TRUE(desktop->setCurrentSpace(display, away));
    EXPECT_EQ(frontmost(), there);
    auto set = desktop->events(EventKind::spaceFrontProcessSet);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].pid, there);

    // Refused: another connection, an unknown Space, a process that is gone.
    EXPECT_EQ(spaceFront(Desktop::connectionID + 1, away, psn(here)), 1001);
    EXPECT_EQ(spaceFront(Desktop::connectionID, 999, psn(here)), 1001);
    EXPECT_EQ(spaceFront(Desktop::connectionID, away, ProcessSerialNumber{0, 1}), 1001);
    EXPECT_EQ(desktop->scene().spaceFrontProcesses.at(away), there);

    // A process that quits is nobody's front process any more.
    ASSERT_TRUE(desktop->terminate(here));
    EXPECT_FALSE(desktop->scene().spaceFrontProcesses.contains(shown));
    ASSERT_TRUE(desktop->setCurrentSpace(display, shown));
    EXPECT_EQ(frontmost(), there);
}

TEST_F(SimFrontProcessTest, ASpaceSwitchBringsTheSpacesFrontProcessUnlessItWasPrepared) {
    auto stale = builder.application("Stale");
    builder.scene().spaceFrontProcesses[away] = stale;
    start();
    // The request brings "There" forward, but the landing switch brings the Space's old front
    // process with it...
    EXPECT_EQ(front(psn(there), thereWindow, 512), 0);
    scheduler.advance(0.25);
    EXPECT_EQ(frontmost(), stale);
    // ...and the Space left behind now names "There", which was frontmost when it left.
    EXPECT_EQ(desktop->scene().spaceFrontProcesses.at(shown), there);

    // Preparing the Space before the switch lands keeps the request's process in front.
    ASSERT_TRUE(desktop->setCurrentSpace(display, shown));
    EXPECT_EQ(front(psn(there), thereWindow, 512), 0);
    EXPECT_EQ(spaceFront(Desktop::connectionID, away, psn(there)), 0);
    scheduler.advance(0.25);
    EXPECT_EQ(current(), away);
    EXPECT_EQ(frontmost(), there);
}

TEST_F(SimFrontProcessTest, FocusedApplicationAndFocusedElementReads) {
    auto field =
        builder.element(here, "AXTextField", [&](ElementSpec& e) { e.windowNumber = hereWindow; });
    auto remote = builder.element(there, "AXGroup");
    start();
    auto& ax = sim->host().accessibility;
    auto app = ax.createApplication(here);
    AXValue value;

    ASSERT_EQ(ax.copyAttributeValue(ax.systemWide(), "AXFocusedApplication", value),
              AXError::success);
    EXPECT_EQ(std::get<AXElement>(value), app);
    // Without a focused element of its own, the focused element is the focused window.
    ASSERT_EQ(ax.copyAttributeValue(app, "AXFocusedUIElement", value), AXError::success);
    EXPECT_EQ(std::get<AXElement>(value), *desktop->windowElement(hereWindow));

    // A text field inside a window names that window.
    ASSERT_TRUE(desktop->editProcess(here, [&](ProcessSpec& p) {
        p.focusedElement = ObjectReference{here, field};
    }));
    ASSERT_EQ(ax.copyAttributeValue(app, "AXFocusedUIElement", value), AXError::success);
    auto focused = std::get<AXElement>(value);
    EXPECT_EQ(focused.object, field);
    ASSERT_EQ(ax.copyAttributeValue(focused, "AXWindow", value), AXError::success);
    EXPECT_EQ(std::get<AXElement>(value), *desktop->windowElement(hereWindow));

    // An element another process draws is owned by that process.
    ASSERT_TRUE(desktop->editProcess(here, [&](ProcessSpec& p) {
        p.focusedElement = ObjectReference{there, remote};
    }));
    ASSERT_EQ(ax.copyAttributeValue(app, "AXFocusedUIElement", value), AXError::success);
    std::int32_t owner = 0;
    ASSERT_EQ(ax.elementPid(std::get<AXElement>(value), owner), AXError::success);
    EXPECT_EQ(owner, there);
    // Once it is gone, focus falls back to the focused window.
    ASSERT_TRUE(desktop->removeElement(there, remote));
    ASSERT_EQ(ax.copyAttributeValue(app, "AXFocusedUIElement", value), AXError::success);
    EXPECT_EQ(std::get<AXElement>(value), *desktop->windowElement(hereWindow));

    // No frontmost application: no value.
    ASSERT_TRUE(desktop->setFrontmost(std::nullopt));
    EXPECT_EQ(ax.copyAttributeValue(ax.systemWide(), "AXFocusedApplication", value),
              AXError::noValue);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
}

TEST_F(SimFrontProcessTest, SystemWideReadsTakeOverrides) {
    builder.scene().systemWideAttributes["AXFocusedApplication"].value =
        AXValue(AXElement{there, applicationObject, 0});
    builder.scene().systemWideAttributes["AXRole"] = {AXError::cannotComplete, {}, 0.01};
    start();
    auto& ax = sim->host().accessibility;
    AXValue value;
    ASSERT_EQ(ax.copyAttributeValue(ax.systemWide(), "AXFocusedApplication", value),
              AXError::success);
    EXPECT_EQ(std::get<AXElement>(value).pid, there);
    double before = scheduler.now();
    EXPECT_EQ(ax.copyAttributeValue(ax.systemWide(), "AXRole", value), AXError::cannotComplete);
    EXPECT_NEAR(scheduler.now() - before, 0.01, 1e-6);

    // A delay beyond the messaging timeout fails at the timeout.
    ASSERT_EQ(ax.setMessagingTimeout(ax.systemWide(), 0.005f), AXError::success);
    before = scheduler.now();
    EXPECT_EQ(ax.copyAttributeValue(ax.systemWide(), "AXRole", value), AXError::cannotComplete);
    EXPECT_NEAR(scheduler.now() - before, 0.005, 1e-6);
}

} // namespace
