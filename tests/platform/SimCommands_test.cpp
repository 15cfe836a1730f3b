// Closing windows, quitting and reopening applications on the simulated desktop: close buttons
// and what pressing them does, the objects attached to a window, the workspace's terminate and
// its opening of an application again.

#include "tests/support/SimStage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace platform;
using namespace platform::sim;

// "Editor" has "Draft" in front of "Notes"; "Viewer" has one window.
struct Desk : testsupport::SimStage {
    // The constructor only fills the builder, so a test can still change window and process specs
    // before it calls start(). This is why a test that needs several setups builds a fresh Desk
    // for each one.
    Desk() {
        editor = builder.application("Editor");
        viewer = builder.application("Viewer");
        draft = builder.window(editor, "Draft");
        notes = builder.window(editor, "Notes");
        viewerWindow = builder.window(viewer, "Picture");
        // Editor starts frontmost. The reopening test relies on this when it checks that Viewer
        // comes forward only after its request delay.
        builder.activate(editor);
    }

    Workspace& workspace() { return sim->host().workspace; }
    // The lookup uses EXPECT rather than ASSERT, so a failed read doesn't stop the test. In that
    // case std::get throws bad_variant_access, because the value holds no AXElement.
    AXElement closeButton(std::uint32_t window) {
        AXValue value;
        EXPECT_EQ(ax().copyAttributeValue(element(window), "AXCloseButton", value),
                  AXError::success);
        return std::get<AXElement>(value);
    }
    // The desktop's scene is copied into the member scene so that the returned pointer outlives
    // the call. The pointer stays valid only until the next spec() call overwrites it. A nullptr
    // result means the window is gone, which the tests read as closed.
    const WindowSpec* spec(std::uint32_t number) {
        scene = desktop->scene();
        for (const auto& w : scene.windows) {
            if (w.number == number) {
                return &w;
            }
        }
        return nullptr;
    }
    // The roles of a window's children, in order.
    std::vector<std::string> childRoles(std::uint32_t window) {
        AXValue children;
        EXPECT_EQ(ax().copyAttributeValue(element(window), "AXChildren", children),
                  AXError::success);
        std::vector<std::string> roles;
        for (const auto& child : std::get<std::vector<AXElement>>(children)) {
            AXValue role;
            ax().copyAttributeValue(child, "AXRole", role);
            roles.push_back(std::get<std::string>(role));
        }
        return roles;
    }
    // An application counts as running only while the workspace still lists it and it is not
    // marked terminated. An unknown pid gives false.
    bool runs(std::int32_t pid) {
        const auto app = workspace().runningApplication(pid);
        return app && !app->terminated;
    }

    // Pids are signed 32-bit and window numbers are unsigned 32-bit, as the builder returns them.
    std::int32_t editor = 0;
    std::int32_t viewer = 0;
    std::uint32_t draft = 0;
    std::uint32_t notes = 0;
    std::uint32_t viewerWindow = 0;
    // This is the snapshot that spec() returns pointers into.
    Scene scene;
};

// Desk is a protected base, so test bodies use its members directly.
class SimCommandsTest : public ::testing::Test, protected Desk {};

TEST_F(SimCommandsTest, ACloseButtonIsAnObjectOfItsWindow) {
    // The disabled button on Notes and the missing button on Viewer are checked after the Draft
    // cases.
    builder.windowSpec(notes).closeButton.enabled = false;
    builder.windowSpec(viewerWindow).closeButton.present = false;
    start();
    // The button is taken before the replacement below, so it can later be tested as a stale
    // handle.
    const AXElement button = closeButton(draft);
    struct Case {
        const char* attribute;
        AXValue value;
    };
    const Case cases[] = {
        {"AXRole", std::string("AXButton")},
        {"AXSubrole", std::string("AXCloseButton")},
        {"AXEnabled", true},
        {"AXWindow", element(draft)},
    };
    for (const auto& c : cases) {
        AXValue value;
        EXPECT_EQ(ax().copyAttributeValue(button, c.attribute, value), AXError::success);
        EXPECT_EQ(value, c.value) << c.attribute;
    }
    std::uint32_t window = 0;
    // windowNumber maps the button back to Draft, matching its AXWindow attribute.
    EXPECT_EQ(desktop->windowNumber(button, window).error, AXError::success);
    EXPECT_EQ(window, draft);
    AXValue enabled;
    ax().copyAttributeValue(closeButton(notes), "AXEnabled", enabled);
    EXPECT_EQ(enabled, AXValue(false));
    AXValue none;
    EXPECT_EQ(ax().copyAttributeValue(element(viewerWindow), "AXCloseButton", none),
              AXError::noValue);

    // It is replaced with its window.
    ASSERT_TRUE(desktop->replaceElement(draft));
    // After the replacement, the old button handle answers invalidElement for both reads and
    // presses, while Draft itself stays in the scene.
    AXValue role;
    EXPECT_EQ(ax().copyAttributeValue(button, "AXRole", role), AXError::invalidElement);
    EXPECT_EQ(ax().performAction(button, "AXPress"), AXError::invalidElement);
    EXPECT_TRUE(spec(draft));
}

TEST_F(SimCommandsTest, PressingACloseButtonDoesWhatItDoesAndAnswersAsScripted) {
    struct Case {
        const char* name;
        CloseAction action;
        AXError answer;
        bool enabled;
        // After the press: the window is still there, minimized, showing a sheet.
        bool remains;
        bool minimized;
        bool sheet;
    };
    // The scripted answer and the outcome are independent. With cannotComplete the window still
    // closes. With failure it stays, so remains is true and the other two flags are false. A
    // disabled button answers success but leaves the window.
    const Case cases[] = {
        {"closes", CloseAction::closes, AXError::success, true, false, false, false},
        {"closes, cannot complete", CloseAction::closes, AXError::cannotComplete, true, false,
         false, false},
        {"closes, fails", CloseAction::closes, AXError::failure, true, true, false, false},
        {"disabled", CloseAction::closes, AXError::success, false, true, false, false},
        {"shows a sheet", CloseAction::showsSheet, AXError::success, true, true, false, true},
        {"minimizes", CloseAction::minimizes, AXError::success, true, true, true, false},
        {"does nothing", CloseAction::nothing, AXError::success, true, true, false, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own Desk, so a window closed in one case is still present in the
        // next.
        Desk t;
        CloseButtonSpec& button = t.builder.windowSpec(t.draft).closeButton;
        button.action = c.action;
        button.pressAnswer = c.answer;
        button.enabled = c.enabled;
        t.start();
        // The 0.06 timeout set here must show up on the logged press at the end of the case.
        t.ax().setMessagingTimeout(t.closeButton(t.draft), 0.06f);
        EXPECT_EQ(t.ax().performAction(t.closeButton(t.draft), "AXPress"), c.answer) << c.name;
        const WindowSpec* after = t.spec(t.draft);
        EXPECT_EQ(after != nullptr, c.remains) << c.name;
        EXPECT_EQ(after && after->minimized, c.minimized) << c.name;
        // Draft has no other children in this setup, so any child at all means a sheet is showing.
        EXPECT_EQ(after && !t.childRoles(t.draft).empty(), c.sheet) << c.name;
        const auto presses = t.desktop->events(EventKind::actionPerformed);
        // Exactly one press is logged in every case, including the disabled and failing ones.
        ASSERT_EQ(presses.size(), 1u) << c.name;
        EXPECT_EQ(presses[0].detail, "AXPress");
        EXPECT_EQ(presses[0].window, t.draft);
        EXPECT_FLOAT_EQ(presses[0].timeout, 0.06f);
    }
}

TEST_F(SimCommandsTest, AClosedWindowTakesItsSheetsAndAttachedObjectsWithIt) {
    const std::uint32_t sheet = builder.sheet(draft, "Sheet");
    // The group is attached to Draft by parentWindow. It is listed after the sheet in Draft's
    // children.
    builder.element(editor, "AXGroup", [&](ElementSpec& e) { e.parentWindow = draft; });
    builder.windowSpec(notes).closeButton.action = CloseAction::showsSheet;
    start();
    EXPECT_EQ(childRoles(draft), (std::vector<std::string>{"AXSheet", "AXGroup"}));
    EXPECT_EQ(ax().performAction(closeButton(draft), "AXPress"), AXError::success);
    EXPECT_FALSE(spec(draft));
    EXPECT_FALSE(spec(sheet));
    // The scene has no elements afterward, so the group attached to Draft did not outlive the
    // window.
    EXPECT_TRUE(desktop->scene().elements.empty());

    // A second press shows no second sheet.
    ASSERT_EQ(ax().performAction(closeButton(notes), "AXPress"), AXError::success);
    ASSERT_EQ(ax().performAction(closeButton(notes), "AXPress"), AXError::success);
    EXPECT_EQ(childRoles(notes), std::vector<std::string>{"AXSheet"});
}

// The 33 buttons are all returned as children of Draft.
TEST_F(SimCommandsTest, AWindowCanHaveMoreChildrenThanSheetsAndEachReadLogsItsTimeout) {
    for (int i = 0; i < 33; ++i) {
        builder.element(editor, "AXButton", [&](ElementSpec& e) { e.parentWindow = draft; });
    }
    start();
    AXValue children;
    ASSERT_EQ(ax().copyAttributeValue(element(draft), "AXChildren", children), AXError::success);
    const auto& elements = std::get<std::vector<AXElement>>(children);
    ASSERT_EQ(elements.size(), 33u);
    // The timeout is set on the first child only. The second read logs the default, which shows
    // that timeouts are kept per element.
    ax().setMessagingTimeout(elements[0], 0.02f);
    AXValue role;
    ax().copyAttributeValue(elements[0], "AXRole", role);
    ax().copyAttributeValue(elements[1], "AXRole", role);
    const auto reads = desktop->events(EventKind::attributeRead);
    ASSERT_GE(reads.size(), 2u);
    EXPECT_FLOAT_EQ(reads[reads.size() - 2].timeout, 0.02f);
    EXPECT_DOUBLE_EQ(reads.back().timeout, Desktop::defaultMessagingTimeout);
}

TEST_F(SimCommandsTest, AnApplicationAskedToQuitQuitsRefusesOrAsksToSave) {
    const std::int32_t stubborn =
        builder.application("Stubborn", [](ProcessSpec& p) { p.quitAnswer = QuitAnswer::refuses; });
    const std::int32_t careful = builder.application(
        "Careful", [](ProcessSpec& p) { p.quitAnswer = QuitAnswer::asksToSave; });
    const std::uint32_t unsaved = builder.window(careful, "Unsaved");
    builder.processSpec(viewer).quitDelay = 0.5;
    start();

    // Editor has the default quit answer and stops at once.
    EXPECT_TRUE(workspace().terminate(editor));
    EXPECT_FALSE(runs(editor));
    EXPECT_TRUE(workspace().terminate(viewer));
    // With a 0.5 quit delay, Viewer still runs at 0.4999 and stops exactly when the clock reaches
    // 0.5.
    scheduler.advance(0.4999);
    EXPECT_TRUE(runs(viewer));
    scheduler.advance(0.0001);
    EXPECT_FALSE(runs(viewer));

    // A refusing application makes terminate return false, and it keeps running.
    EXPECT_FALSE(workspace().terminate(stubborn));
    EXPECT_TRUE(runs(stubborn));
    // An application that asks to save accepts the request, but even a second later it still runs
    // and shows a sheet on its unsaved window.
    EXPECT_TRUE(workspace().terminate(careful));
    scheduler.advance(1);
    EXPECT_TRUE(runs(careful));
    EXPECT_EQ(childRoles(unsaved), std::vector<std::string>{"AXSheet"});

    // An unknown pid returns false but is still logged. The five requests are Editor, Viewer,
    // Stubborn, Careful and 4242.
    EXPECT_FALSE(workspace().terminate(4242));
    EXPECT_EQ(desktop->count(EventKind::terminationRequested), 5u);
}

TEST_F(SimCommandsTest, OpeningAnApplicationAgainAnswersOnTheWorkspacesQueue) {
    // The request delay postpones Viewer's activation, not the answer to the open request.
    builder.processSpec(viewer).requestDelay = 0.5;
    const std::int32_t cloned = builder.application(
        "Cloned", [](ProcessSpec& p) { p.openAnswer = OpenAnswer::newInstance; });
    const std::int32_t broken =
        builder.application("Broken", [](ProcessSpec& p) { p.openAnswer = OpenAnswer::error; });
    // The pid a new instance would take next is the program's own.
    builder.scene().ownPid = broken + 1;
    start();
    struct Answer {
        std::optional<RunningApplication> application;
        std::optional<std::string> error;
        bool onWorkspaceQueue = false;
    };
    std::vector<Answer> answers;
    // The callback captures answers and scheduler by reference. It records whether it ran off the
    // main thread, which tells whether the answer came on the workspace queue.
    auto open = [&](std::int32_t pid, OpenConfiguration configuration = {}) {
        const auto path = *workspace().runningApplication(pid)->bundlePath;
        workspace().openApplication(
            path, configuration,
            [&](std::optional<RunningApplication> application, std::optional<std::string> error) {
                answers.push_back(
                    {std::move(application), std::move(error), !scheduler.isMainThread()});
            });
    };

    // As itself, coming forward late as its activation does.
    open(viewer);
    // The answer is never given synchronously; it arrives only when the scheduler runs.
    EXPECT_TRUE(answers.empty());
    scheduler.runUntilIdle();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].onWorkspaceQueue);
    EXPECT_EQ(answers[0].application->pid, viewer);
    EXPECT_FALSE(answers[0].error);
    // The answer arrives before the activation, so Editor stays frontmost until the 0.5 delay
    // passes.
    EXPECT_EQ(desktop->scene().frontmost, editor);
    scheduler.advance(0.5);
    EXPECT_EQ(desktop->scene().frontmost, viewer);

    // As a new instance: another pid, launched now, in front.
    open(cloned);
    scheduler.runUntilIdle();
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1].application);
    EXPECT_EQ(answers[1].application->pid, broken + 2);
    EXPECT_EQ(answers[1].application->bundlePath,
              workspace().runningApplication(cloned)->bundlePath);
    EXPECT_TRUE(runs(answers[1].application->pid));
    EXPECT_EQ(desktop->scene().frontmost, answers[1].application->pid);

    // An error, an unknown path, and a new instance that was asked for.
    open(broken);
    // This path belongs to no running application. The callback here doesn't set onWorkspaceQueue,
    // so it keeps its default of false.
    workspace().openApplication(
        "/Applications/Nowhere.app", {},
        [&](std::optional<RunningApplication> application, std::optional<std::string> error) {
            answers.push_back({std::move(application), std::move(error)});
        });
    // With this configuration, Editor opens as another instance with a new pid that does not come
    // to the front.
    open(editor, OpenConfiguration{false, true});
    scheduler.runUntilIdle();
    // The five answers are, in order, Viewer, the clone, Broken, the unknown path and Editor's new
    // instance.
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_TRUE(answers[2].error && !answers[2].application);
    EXPECT_TRUE(answers[3].error && !answers[3].application);
    ASSERT_TRUE(answers[4].application);
    EXPECT_NE(answers[4].application->pid, editor);
    EXPECT_NE(desktop->scene().frontmost, answers[4].application->pid);
}

} // namespace
