/*
 * Tests WindowAdmission::admit, which classifies a simulated accessibility window into a Decision.
 * It decides from role, subrole, settable and readable attributes, layer, bounds, minimized and
 * full-screen state, and the window's server entry. Each case is decided twice: as a discovery
 * pass and as a focused-window read, and several cases expect the two paths to differ. The
 * fixture's admit helper gathers its inputs as separate reads: the role through the accessibility
 * reader, the server number through WindowNumberLookup, and the entry from WindowServerInventory's
 * list. Scene edits must come before start().
 */
#include "SwitcherApp/WindowAdmission.h"

#include "SwitcherApp/AccessibilityReaders.h"
#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace SwitcherApp;
using Decision = WindowAdmission::Decision;
using platform::AXError;
using platform::sim::AttributeOverride;
using platform::sim::WindowSpec;

// `edit` changes the spec of one window before the scene is built; a default-constructed function
// means no change.
struct Case {
    std::string name;
    std::function<void(WindowSpec&)> edit;
    Decision discovery;   // decided from a discovery pass (focusPath false)
    Decision focusedRead; // decided from the focused-window read
    // Give admission no window-server entry (a window the list does not show).
    bool withoutServerEntry = false;
};

// Replaces any earlier override for that attribute name.
void setAttribute(WindowSpec& w, const std::string& name, AttributeOverride value) {
    w.attributes[name] = std::move(value);
}

// Override that only reports the attribute as not settable, with every other field left at its
// default.
AttributeOverride notSettable() {
    AttributeOverride o;
    o.settable = false;
    return o;
}

class WindowAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        builder.display();
        pid = builder.application("Editor");
    }
    void start() {
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        inventory = std::make_unique<WindowServerInventory>(sim->host());
        numbers = std::make_unique<WindowNumberLookup>(sim->host().accessibility);
    }
    // Looks up the element, role and server number for an existing window. When withServerEntry is
    // set, it scans the inventory's list for the entry; otherwise serverWindow stays empty, like a
    // window the list does not show. A missing role is passed as an empty string. The list read is
    // dereferenced, so the list must be available.
    WindowAdmission::Result admit(std::uint32_t number, bool focusPath, bool unlisted = true,
                                  bool withServerEntry = true) {
        auto& ax = sim->host().accessibility;
        const auto element = *desktop->windowElement(number);
        const auto roleRead = role(ax, element);
        const auto serverID = numbers->windowNumber(element);
        std::optional<ServerWindow> serverWindow;
        if (withServerEntry) {
            for (const auto& w : *inventory->windows()) {
                if (w.id == number) {
                    serverWindow = w;
                }
            }
        }
        return WindowAdmission::admit(ax, *inventory,
                                      {element, roleRead.role.value_or(""), serverID, serverWindow,
                                       pid, focusPath, unlisted});
    }

    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::unique_ptr<WindowServerInventory> inventory;
    std::unique_ptr<WindowNumberLookup> numbers;
    std::int32_t pid = 0;
};

TEST_F(WindowAdmissionTest, DecidesEachKindOfSurface) {
    const std::vector<Case> cases = {
        {"standard window", {}, Decision::accept, Decision::accept},
        {"hidden alpha, normal layer", [](WindowSpec& w) { w.alpha = 0; }, Decision::accept,
         Decision::accept},
        {"floating palette", [](WindowSpec& w) { w.subrole = "AXFloatingWindow"; },
         Decision::auxiliary, Decision::auxiliary},
        {"system dialog", [](WindowSpec& w) { w.subrole = "AXSystemDialog"; }, Decision::auxiliary,
         Decision::auxiliary},
        {"desktop layer", [](WindowSpec& w) { w.subrole = "AXDesktop"; }, Decision::auxiliary,
         Decision::auxiliary},
        {"role other than window", [](WindowSpec& w) { w.role = "AXDrawer"; }, Decision::pending,
         Decision::pending},
        {"untitled dialog, not main",
         [](WindowSpec& w) {
             // An empty title and layer 0 leave only the dialog subrole. The discovery pass holds
             // this pending, while the focused read accepts it.
             w.subrole = "AXDialog";
             w.title.clear();
             w.layer = 0;
         },
         Decision::pending, Decision::accept},
        {"titled dialog", [](WindowSpec& w) { w.subrole = "AXDialog"; }, Decision::accept,
         Decision::accept},
        {"unknown subrole, neither main nor focus settable",
         [](WindowSpec& w) {
             // With neither AXMain nor AXFocused settable, the discovery pass treats the window as
             // non-interactive, but the focused read accepts it.
             w.subrole = "AXUnknown";
             setAttribute(w, "AXMain", notSettable());
             setAttribute(w, "AXFocused", notSettable());
         },
         Decision::nonInteractive, Decision::accept},
        {"unknown subrole, main settable",
         [](WindowSpec& w) {
             w.subrole = "AXUnknown";
             AttributeOverride main;
             main.settable = true;
             setAttribute(w, "AXMain", main);
             setAttribute(w, "AXFocused", notSettable());
         },
         Decision::accept, Decision::accept},
        {"unknown subrole, settable query fails",
         [](WindowSpec& w) {
             w.subrole = "AXUnknown";
             AttributeOverride main;
             // A failing settable query counts as interactive, so the window is accepted.
             main.settableError = AXError::cannotComplete;
             setAttribute(w, "AXMain", main);
             setAttribute(w, "AXFocused", notSettable());
         },
         Decision::accept, Decision::accept},
        {"zero width on the normal layer",
         [](WindowSpec& w) { w.frame = SwitcherCore::Rect(10, 40, 0, 300); }, Decision::pending,
         Decision::pending},
        {"zero width, minimized",
         [](WindowSpec& w) {
             w.frame = SwitcherCore::Rect(10, 40, 0, 300);
             w.minimized = true;
         },
         Decision::accept, Decision::accept},
        {"elevated layer", [](WindowSpec& w) { w.layer = 8; }, Decision::elevatedOverlay,
         Decision::elevatedOverlay},
        {"elevated layer, main unreadable",
         [](WindowSpec& w) {
             w.layer = 8;
             AttributeOverride main;
             // An unreadable AXMain keeps an elevated window pending, while noValue below still
             // yields elevatedOverlay.
             main.error = AXError::cannotComplete;
             setAttribute(w, "AXMain", main);
         },
         Decision::pending, Decision::pending},
        {"elevated layer, main has no value",
         [](WindowSpec& w) {
             w.layer = 8;
             AttributeOverride main;
             main.error = AXError::noValue;
             setAttribute(w, "AXMain", main);
         },
         Decision::elevatedOverlay, Decision::elevatedOverlay},
        {"elevated layer, full screen",
         [](WindowSpec& w) {
             w.layer = 8;
             // Full screen overrides the elevated layer and is accepted.
             w.fullScreen = true;
         },
         Decision::accept, Decision::accept},
        {"no server entry", {}, Decision::pending, Decision::pending, true},
        {"no server entry, minimized", [](WindowSpec& w) { w.minimized = true; }, Decision::accept,
         Decision::accept, true},
        {"no server entry, minimized untitled dialog",
         [](WindowSpec& w) {
             // Minimized overrides both the missing server entry and the untitled dialog, as it
             // does for zero width above.
             w.minimized = true;
             w.subrole = "AXDialog";
             w.title.clear();
         },
         Decision::accept, Decision::accept, true},
    };
    // This local vector of window numbers shadows the fixture's WindowNumberLookup member; it is
    // indexed in the same order as `cases`.
    std::vector<std::uint32_t> numbers;
    for (const auto& c : cases) {
        // Each window is pushed behind a front window, so none of them is the main window
        // unless its case says so.
        numbers.push_back(builder.window(pid, "Window", c.edit));
    }
    // Inserted at the start of the scene's windows, the front window precedes every case window.
    // It takes the builder's next number and object, so it collides with none of them, and it sits
    // on the first display's spaces.
    builder.scene().windows.insert(builder.scene().windows.begin(), [&] {
        WindowSpec front;
        front.number = builder.nextWindowNumber();
        front.owner = pid;
        front.title = "Front";
        front.object = builder.nextObject();
        front.frame = SwitcherCore::Rect(0, 30, 900, 700);
        front.spaces = builder.scene().displays.front().spaces;
        return front;
    }());
    start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The third argument marks the window as not yet catalogued. The fourth drops the server
        // entry only for the cases that ask for it.
        EXPECT_EQ(admit(numbers[i], false, true, !c.withoutServerEntry).decision, c.discovery);
        EXPECT_EQ(admit(numbers[i], true, true, !c.withoutServerEntry).decision, c.focusedRead);
    }
}

TEST_F(WindowAdmissionTest, SheetsAreAttachedWhateverTheirSubrole) {
    const auto host = builder.window(pid, "Document");
    // A sheet given a plain window role and standard subrole is still an attached surface on both
    // paths.
    const auto sheet = builder.sheet(host, "Save", [](WindowSpec& w) {
        w.role = "AXWindow";
        w.subrole = "AXStandardWindow";
    });
    start();
    EXPECT_EQ(admit(sheet, false).decision, Decision::attachedSurface);
    EXPECT_EQ(admit(sheet, true).decision, Decision::attachedSurface);
    // Without the list's parent, an unlisted window asks the attachment query itself; a
    // catalogued one does not.
    auto& ax = sim->host().accessibility;
    const auto element = *desktop->windowElement(sheet);
    // A hand-made entry with no parentID. An unlisted window then runs the attachment query itself
    // and is attached, while a catalogued one relies on the empty entry and is accepted.
    ServerWindow entry;
    entry.id = sheet;
    entry.pid = pid;
    entry.level = 0;
    for (bool unlisted : {true, false}) {
        const auto result = WindowAdmission::admit(
            ax, *inventory, {element, "AXWindow", sheet, entry, pid, false, unlisted});
        EXPECT_EQ(result.decision, unlisted ? Decision::attachedSurface : Decision::accept);
    }
}

TEST_F(WindowAdmissionTest, CarriesTheRawWindowAsRead) {
    const auto number = builder.window(pid, "Report", [](WindowSpec& w) {
        w.frame = SwitcherCore::Rect(100, 120, 640, 480);
        w.minimized = true;
        w.subrole = "AXDialog";
    });
    start();
    // The titled, minimized dialog is accepted. The result carries the element, server id, title,
    // bounds and minimized state as read, with minimized and subrole also exposed on the result
    // itself.
    const auto result = admit(number, false);
    EXPECT_EQ(result.decision, Decision::accept);
    EXPECT_EQ(result.window.element, *desktop->windowElement(number));
    EXPECT_EQ(result.window.serverID, number);
    EXPECT_EQ(result.window.title, "Report");
    EXPECT_EQ(result.window.bounds, SwitcherCore::Rect(100, 120, 640, 480));
    EXPECT_TRUE(result.window.minimized);
    EXPECT_EQ(result.minimized, true);
    EXPECT_EQ(result.subrole, "AXDialog");
}

} // namespace
