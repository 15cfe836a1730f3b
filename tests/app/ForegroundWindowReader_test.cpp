/*
 * Tests the reader that samples the frontmost process and its focused window, on a simulated
 * desktop. World builds a scene in which Front owns windows One and Two and a text field in Two,
 * and Other owns a window plus a view placed in Two. start() then wraps the simulator's workspace
 * in HookedWorkspace and assembles a Host around it, so a test can count frontmost reads and
 * change the desktop after a chosen one. The table-driven tests edit the scene before start() and
 * compare every Sample field. They check when the process is kept and which window the focused
 * element leads to.
 */
#include "SwitcherApp/ForegroundWindowReader.h"

#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace SwitcherApp;
namespace Reader = SwitcherApp::ForegroundWindowReader;
using platform::AXElement;
using platform::AXError;
using platform::AXValue;
using platform::sim::AttributeOverride;
using platform::sim::AttributeOverrides;
using platform::sim::ElementSpec;
using platform::sim::ProcessSpec;
using platform::sim::SceneBuilder;

// The workspace of the simulated desktop, with a hook that runs after a given read of the
// frontmost application: the way a change lands while the reader is between its two reads.
class HookedWorkspace final : public platform::Workspace {
public:
    explicit HookedWorkspace(platform::Workspace& inner) : inner_(inner) {}

    std::vector<platform::RunningApplication> runningApplications() override {
        return inner_.runningApplications();
    }
    std::optional<platform::RunningApplication> runningApplication(std::int32_t pid) override {
        return inner_.runningApplication(pid);
    }
    // The hook fires only on the read whose count equals hookAfter (1 by default), after that read
    // has its answer. The caller therefore gets the value from before the change, and later reads
    // see the new state.
    std::optional<platform::RunningApplication> frontmostApplication() override {
        auto front = inner_.frontmostApplication();
        if (++reads == hookAfter && hook) {
            hook();
        }
        return front;
    }
    std::int32_t currentProcessIdentifier() override { return inner_.currentProcessIdentifier(); }
    bool accessibilityDisplayShouldReduceTransparency() override {
        return inner_.accessibilityDisplayShouldReduceTransparency();
    }
    bool activate(std::int32_t pid) override { return inner_.activate(pid); }
    bool terminate(std::int32_t pid) override { return inner_.terminate(pid); }
    void openApplication(std::string_view path, platform::OpenConfiguration configuration,
                         platform::OpenCompletion completion) override {
        inner_.openApplication(path, configuration, std::move(completion));
    }
    platform::WorkspaceObserverToken addObserver(platform::WorkspaceNotification notification,
                                                 platform::WorkspaceHandler handler) override {
        return inner_.addObserver(notification, std::move(handler));
    }
    void removeObserver(platform::WorkspaceObserverToken token) override {
        inner_.removeObserver(token);
    }
    bool openURL(std::string_view url) override { return inner_.openURL(url); }
    platform::LoginItemStatus mainApplicationLoginItemStatus() override {
        return inner_.mainApplicationLoginItemStatus();
    }
    void openLoginItemsSettings() override { inner_.openLoginItemsSettings(); }
    std::uint64_t currentSystemPresentationOptions() override {
        return inner_.currentSystemPresentationOptions();
    }

    // Counts every frontmost read; a plain sample is expected to make two.
    int reads = 0;
    int hookAfter = 1;
    std::function<void()> hook;

private:
    platform::Workspace& inner_;
};

// "Front" is the frontmost application with two windows ("One" in front of "Two") and a text
// field in "Two"; "Other" has a window and a view that it draws into "Two".
struct World {
    // start() builds the desktop from this builder, so a case must finish its scene edits before
    // calling it. Both the field and Other's view are placed in window Two, so the same window
    // holds elements of two processes.
    World() {
        builder.display();
        front = builder.application("Front");
        other = builder.application("Other");
        one = builder.window(front, "One");
        two = builder.window(front, "Two");
        otherWindow = builder.window(other, "Elsewhere");
        field =
            builder.element(front, "AXTextField", [&](ElementSpec& e) { e.windowNumber = two; });
        view = builder.element(other, "AXGroup", [&](ElementSpec& e) { e.windowNumber = two; });
        builder.activate(front);
    }

    // On a failed build, ASSERT_TRUE reports the builder's error and returns from start only,
    // leaving sim and host null.
    void start() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        const auto& h = sim->host();
        workspace = std::make_unique<HookedWorkspace>(h.workspace);
        // Every facility comes from the simulated host except the workspace, so the reader sees
        // the hook while Accessibility and the window server stay untouched.
        host = std::make_unique<platform::Host>(
            platform::Host{h.scheduler, h.clock, h.accessibility, h.windowServer, *workspace,
                           h.screens, h.bundle, h.identifiers, h.interfaceObjects, h.eventInput,
                           h.screenCapture, h.hotKeys, h.memoryPressure, h.defaults, h.updater});
    }

    Reader::Sample read() { return Reader::read(*host); }
    platform::Accessibility& ax() { return sim->host().accessibility; }
    AXElement windowElement(std::uint32_t number) { return *desktop->windowElement(number); }
    // Reads the launch date through the unhooked workspace. A process relaunched under the same
    // pid therefore gets a different key.
    ProcessKey key(std::int32_t pid) {
        return ProcessKey{pid, sim->host().workspace.runningApplication(pid)->launchDate};
    }
    // The find_if result is dereferenced unchecked, so the pid must exist in the scene. The same
    // holds for the element and window lookups below.
    ProcessSpec& process(std::int32_t pid) {
        return *std::find_if(builder.scene().processes.begin(), builder.scene().processes.end(),
                             [&](const auto& p) { return p.pid == pid; });
    }
    AttributeOverrides& elementAttributes(std::uint64_t object) {
        return std::find_if(builder.scene().elements.begin(), builder.scene().elements.end(),
                            [&](const auto& e) { return e.object == object; })
            ->attributes;
    }
    AttributeOverrides& windowAttributes(std::uint32_t number) {
        return std::find_if(builder.scene().windows.begin(), builder.scene().windows.end(),
                            [&](const auto& w) { return w.number == number; })
            ->attributes;
    }
    // operator[] adds a default override when the attribute has none yet.
    AttributeOverride& systemWide(const char* attribute) {
        return builder.scene().systemWideAttributes[attribute];
    }

    platform::ManualScheduler scheduler;
    SceneBuilder builder;
    std::int32_t front = 0;
    std::int32_t other = 0;
    std::uint32_t one = 0;
    std::uint32_t two = 0;
    std::uint32_t otherWindow = 0;
    std::uint64_t field = 0;
    std::uint64_t view = 0;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::unique_ptr<HookedWorkspace> workspace;
    std::unique_ptr<platform::Host> host;
};

// The simulator's root object for an application, used as the focused-application value and as the
// start of focusedWindow.
AXElement applicationElement(std::int32_t pid) {
    return AXElement{pid, platform::sim::applicationObject, 0};
}

// With no frontmost application, workspaceFrontmost gives nullopt rather than a key.
TEST(ForegroundWindowReader, SamplesTheFrontmostProcessAndItsFocusedWindow) {
    World w;
    w.start();
    EXPECT_EQ(w.read(),
              (Reader::Sample{w.key(w.front), w.windowElement(w.one), AXError::success, false}));
    EXPECT_EQ(w.workspace->reads, 2);
    EXPECT_EQ(Reader::workspaceFrontmost(*w.workspace), w.key(w.front));
    ASSERT_TRUE(w.desktop->setFrontmost(std::nullopt));
    EXPECT_EQ(Reader::workspaceFrontmost(*w.workspace), std::nullopt);
}

// Both sources still agree on Front, so the sample keeps its key. The window read fails with
// cannotComplete, and the fallback stays false.
TEST(ForegroundWindowReader, AHungApplicationCostsOneCatalogTimeoutAndGivesNoWindow) {
    World w;
    w.process(w.front).hung = true;
    w.start();
    const double before = w.scheduler.now();
    EXPECT_EQ(w.read(),
              (Reader::Sample{w.key(w.front), std::nullopt, AXError::cannotComplete, false}));
    // Only the first read reaches the application, and it waits for 0.04 s, not the default.
    EXPECT_NEAR(w.scheduler.now() - before, 0.04, 1e-6);
}

TEST(ForegroundWindowReader, TheProcessIsLeftOutUnlessBothSourcesAgree) {
    struct Case {
        const char* name;
        std::function<void(World&)> scene;
        std::function<void(World&)> duringRead;
        bool hasProcess;
        AXError error;
        bool fallback;
    };
    const Case cases[] = {
        {"no focused application in Accessibility: the workspace's stands in",
         [](World& w) { w.systemWide("AXFocusedApplication").error = AXError::noValue; }, nullptr,
         true, AXError::success, true},
        {"no frontmost application anywhere", [](World& w) { w.builder.scene().frontmost.reset(); },
         nullptr, false, AXError::noValue, false},
        {"the focused-application read fails",
         [](World& w) { w.systemWide("AXFocusedApplication").error = AXError::cannotComplete; },
         nullptr, false, AXError::cannotComplete, false},
        {"Accessibility names another application",
         [](World& w) {
             // Accessibility says Other while the workspace says Front; the disagreement drops the
             // process with cannotComplete.
             w.systemWide("AXFocusedApplication").value = AXValue(applicationElement(w.other));
         },
         nullptr, false, AXError::cannotComplete, false},
        {"Accessibility names an application while the workspace has none",
         [](World& w) {
             w.systemWide("AXFocusedApplication").value = AXValue(applicationElement(w.front));
             w.builder.scene().frontmost.reset();
         },
         nullptr, false, AXError::cannotComplete, false},
        {"the frontmost application changes during the read", nullptr,
         [](World& w) { ASSERT_TRUE(w.desktop->setFrontmost(w.other)); }, false,
         AXError::cannotComplete, false},
        {"the stand-in changes during the read",
         [](World& w) { w.systemWide("AXFocusedApplication").error = AXError::noValue; },
         [](World& w) { ASSERT_TRUE(w.desktop->setFrontmost(w.other)); }, false,
         AXError::cannotComplete, true},
        {"the frontmost application quits and its pid comes back during the read", nullptr,
         [](World& w) {
             ASSERT_TRUE(w.desktop->terminate(w.front));
             // Same pid, new launch date 1.9e9: the pids still match but the ProcessKey does not,
             // so the reader must compare whole keys.
             ASSERT_TRUE(w.desktop->launch(ProcessSpec{.pid = w.front, .launchDate = 1.9e9}));
             ASSERT_TRUE(w.desktop->setFrontmost(w.front));
         },
         false, AXError::cannotComplete, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.scene) {
            c.scene(w);
        }
        w.start();
        // Taken before the hook can run, so it holds Front's original launch date even in the
        // relaunch case.
        const ProcessKey expected = w.key(w.front);
        if (c.duringRead) {
            // Captures w and c by reference; both outlive the read that triggers the hook.
            w.workspace->hook = [&] { c.duringRead(w); };
        }
        const auto sample = w.read();
        // When the process is kept, the window is One, the focused window of the unaltered scene.
        if (c.hasProcess) {
            EXPECT_EQ(sample.process, expected);
            EXPECT_EQ(sample.window, w.windowElement(w.one));
        } else {
            EXPECT_EQ(sample.process, std::nullopt);
            EXPECT_EQ(sample.window, std::nullopt);
        }
        EXPECT_EQ(sample.error, c.error);
        EXPECT_EQ(sample.usedWorkspaceFallback, c.fallback);
    }
}

// Which window the focused element leads to. `window` 0: none.
TEST(ForegroundWindowReader, TheFocusedElementsWindowWinsOverTheFocusedWindow) {
    // window is a pointer to a World member, because window numbers exist only once a World is
    // built; it is resolved per instance at the check.
    struct Case {
        const char* name;
        std::function<void(World&)> scene;
        AXError error;
        std::uint32_t World::*window;
    };
    // A typed null member pointer, so cases expecting no window fit the same field.
    std::uint32_t World::*none = nullptr;
    const Case cases[] = {
        {"the focused element is the focused window", nullptr, AXError::success, &World::one},
        {"a text field inside another window gives that window",
         [](World& w) { w.builder.focusElement(w.front, w.front, w.field); }, AXError::success,
         &World::two},
        {"an element another process draws gives nothing, though the focused window reads",
         [](World& w) { w.builder.focusElement(w.front, w.other, w.view); },
         AXError::cannotComplete, none},
        {"a failing focused-window read decides at once",
         [](World& w) {
             // The focused element alone would lead to Two, but the failing focused-window read
             // returns its error before the element is looked at.
             w.process(w.front).attributes["AXFocusedWindow"].error = AXError::cannotComplete;
             w.builder.focusElement(w.front, w.front, w.field);
         },
         AXError::cannotComplete, none},
        {"no focused window and no focused element",
         [](World& w) {
             w.process(w.front).attributes["AXFocusedWindow"].error = AXError::noValue;
             // noValue for the window and attributeUnsupported for the element end with noValue.
             w.process(w.front).attributes["AXFocusedUIElement"].error =
                 AXError::attributeUnsupported;
         },
         AXError::noValue, none},
        {"a failing focused-element read gives its error",
         [](World& w) {
             w.process(w.front).attributes["AXFocusedUIElement"].error = AXError::failure;
         },
         AXError::failure, none},
        {"an element whose window belongs to another process",
         [](World& w) {
             w.builder.focusElement(w.front, w.front, w.field);
             // The field claims a window owned by Other, which the reader refuses with
             // cannotComplete.
             w.elementAttributes(w.field)["AXWindow"].value =
                 AXValue(*w.builder.desktop()->windowElement(w.otherWindow));
         },
         AXError::cannotComplete, none},
        {"an element whose window is no window falls back to the focused window",
         [](World& w) {
             w.builder.focusElement(w.front, w.front, w.field);
             // AXSheet is not a window role, so Two is rejected and the focused window One is
             // used.
             w.windowAttributes(w.two)["AXRole"].value = AXValue(std::string("AXSheet"));
         },
         AXError::success, &World::one},
        {"an element whose window's role cannot be read",
         [](World& w) {
             w.builder.focusElement(w.front, w.front, w.field);
             w.windowAttributes(w.two)["AXRole"].error = AXError::cannotComplete;
         },
         AXError::cannotComplete, none},
        {"an element whose window's role has no value falls back",
         [](World& w) {
             w.builder.focusElement(w.front, w.front, w.field);
             // A role with noValue falls back like a non-window role, while a failing role read
             // (cannotComplete, above) ends the read.
             w.windowAttributes(w.two)["AXRole"].error = AXError::noValue;
         },
         AXError::success, &World::one},
        {"an element whose window read fails",
         [](World& w) {
             w.builder.focusElement(w.front, w.front, w.field);
             w.elementAttributes(w.field)["AXWindow"].error = AXError::invalidElement;
         },
         AXError::invalidElement, none},
        {"an element without a window that is no window itself falls back",
         [](World& w) {
             w.builder.focusElement(w.front, w.front, w.field);
             // With no AXWindow, the field's own role is checked; it is no window, so the focused
             // window is used.
             w.elementAttributes(w.field)["AXWindow"].error = AXError::noValue;
         },
         AXError::success, &World::one},
        {"an element without a window whose own role fails",
         [](World& w) {
             w.builder.focusElement(w.front, w.front, w.field);
             w.elementAttributes(w.field)["AXWindow"].error = AXError::attributeUnsupported;
             w.elementAttributes(w.field)["AXRole"].error = AXError::cannotComplete;
         },
         AXError::cannotComplete, none},
        {"a focused window element that is the second window",
         [](World& w) {
             // windows[1] is Two, created second by the builder. A focused element that is itself
             // a window gives that window.
             w.builder.focusElement(w.front, w.front, w.builder.scene().windows[1].object);
         },
         AXError::success, &World::two},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.scene) {
            c.scene(w);
        }
        w.start();
        // Queries one application directly; the sample below must match it.
        const auto read = Reader::focusedWindow(w.ax(), applicationElement(w.front));
        EXPECT_EQ(read.error, c.error);
        if (c.window != nullptr) {
            // The member pointer picks this World's window number.
            EXPECT_EQ(read.element, w.windowElement(w.*c.window));
        } else {
            EXPECT_EQ(read.element, std::nullopt);
        }
        // The sample carries the same answer for the application in front.
        const auto sample = w.read();
        EXPECT_EQ(sample.error, read.error);
        EXPECT_EQ(sample.window, read.element);
        EXPECT_EQ(sample.process, w.key(w.front));
    }
}

} // namespace
