/*
 * Checks the accessibility readers against a simulated desktop that SceneBuilder builds and
 * SimHost serves, with a ManualScheduler as the clock. Each test edits the scene first, then calls
 * start(), which freezes the desktop and takes the window's element. It then changes that window's
 * attributes, through probe() or editWindow, and compares what each reader returns. The readers
 * covered are flag, numberAttribute, boolAttribute, elementAttribute, role, stringAttribute, frame
 * and WindowNumberLookup.
 */
#include "SwitcherApp/AccessibilityReaders.h"

#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

namespace {

using namespace SwitcherApp;
using platform::AXElement;
using platform::AXError;
using platform::AXValue;
using platform::sim::AttributeOverride;
using platform::sim::WindowSpec;

// One window whose attribute "AXProbe" answers what each case sets.
class AccessibilityReadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        builder.display();
        pid = builder.application("App");
        window = builder.window(pid, "Doc");
    }
    // Builder changes made after this call never reach the desktop, so tests that add a window or
    // set a frame do it before calling start().
    void start() {
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        element = *desktop->windowElement(window);
    }
    // Clearing first drops every earlier override, including any AXRole or AXPosition edit, so
    // each case sees only its own answer on "AXProbe".
    void probe(AttributeOverride answer) {
        ASSERT_TRUE(desktop->editWindow(window, [&](WindowSpec& w) {
            w.attributes.clear();
            w.attributes["AXProbe"] = answer;
        }));
    }
    platform::Accessibility& ax() { return sim->host().accessibility; }

    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::int32_t pid = 0;
    std::uint32_t window = 0;
    AXElement element;
};

// A read that succeeds with `v`; error() below builds a read that fails with `e` and carries no
// value.
AttributeOverride value(AXValue v) {
    return AttributeOverride{std::nullopt, std::move(v), 0};
}
AttributeOverride error(AXError e) {
    return AttributeOverride{e, std::nullopt, 0};
}

TEST_F(AccessibilityReadersTest, FlagAndBoolAttributeTellFalseFromUndetermined) {
    start();
    // `number` is the reader that takes no error for an answer: only a number is known.
    struct Case {
        const char* name;
        AttributeOverride answer;
        std::optional<bool> flag;
        bool boolean;
        std::optional<bool> number;
    };
    // Read across a row: boolean is true exactly where flag is true. Unsupported and noValue count
    // as a known false for flag but as undetermined for number. Numbers count by non-zero, so 2
    // gives true and 0.0 gives false.
    const Case cases[] = {
        {"true", value(true), true, true, true},
        {"false", value(false), false, false, false},
        {"non-zero integer", value(std::int64_t{2}), true, true, true},
        {"zero double", value(0.0), false, false, false},
        {"text", value(std::string("yes")), std::nullopt, false, std::nullopt},
        {"element", value(AXElement{1, 2, 3}), std::nullopt, false, std::nullopt},
        {"success without value", value(std::monostate{}), std::nullopt, false, std::nullopt},
        {"unsupported", error(AXError::attributeUnsupported), false, false, std::nullopt},
        {"no value", error(AXError::noValue), false, false, std::nullopt},
        {"cannot complete", error(AXError::cannotComplete), std::nullopt, false, std::nullopt},
        {"invalid element", error(AXError::invalidElement), std::nullopt, false, std::nullopt},
        {"unnamed error", error(static_cast<AXError>(-25299)), std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        probe(c.answer);
        EXPECT_EQ(flag(ax(), element, "AXProbe"), c.flag) << c.name;
        EXPECT_EQ(numberAttribute(ax(), element, "AXProbe"), c.number) << c.name;
        EXPECT_EQ(boolAttribute(ax(), element, "AXProbe"), c.boolean) << c.name;
    }
    // An attribute the element does not have at all is false, not undetermined.
    EXPECT_EQ(flag(ax(), element, "AXNotThere"), false);
}

TEST_F(AccessibilityReadersTest, ElementAttributeGivesOnlyElementsWithTheCatalogTimeout) {
    builder.window(pid, "Other");
    start();
    auto app = ax().createApplication(pid);
    auto read = elementAttribute(ax(), app, "AXFocusedWindow");
    EXPECT_EQ(read.error, AXError::success);
    ASSERT_TRUE(read.element);
    EXPECT_EQ(*read.element, element);
    // The element handed back already carries the catalog's messaging timeout, so later reads on
    // it are bounded too.
    EXPECT_DOUBLE_EQ(desktop->messagingTimeout(*read.element), catalogMessagingTimeout);

    // A successful read of a text or an array is still "no value".
    read = elementAttribute(ax(), app, "AXWindows");
    EXPECT_EQ(read.error, AXError::noValue);
    EXPECT_FALSE(read.element);
    read = elementAttribute(ax(), app, "AXTitle");
    EXPECT_EQ(read.error, AXError::noValue);
    EXPECT_FALSE(read.element);
    probe(error(AXError::attributeUnsupported));
    read = elementAttribute(ax(), element, "AXProbe");
    EXPECT_EQ(read.error, AXError::attributeUnsupported);
    EXPECT_FALSE(read.element);
}

TEST_F(AccessibilityReadersTest, RoleAndStringAttributePassErrorsAndTexts) {
    start();
    auto read = role(ax(), element);
    EXPECT_EQ(read.error, AXError::success);
    EXPECT_EQ(read.role, "AXWindow");

    // A failed role read passes its error on; the next edit shows that a successful read of a
    // non-text value gives success with no role.
    ASSERT_TRUE(desktop->editWindow(
        window, [](WindowSpec& w) { w.attributes["AXRole"].error = AXError::cannotComplete; }));
    read = role(ax(), element);
    EXPECT_EQ(read.error, AXError::cannotComplete);
    EXPECT_FALSE(read.role);
    ASSERT_TRUE(desktop->editWindow(
        window, [](WindowSpec& w) { w.attributes["AXRole"] = value(std::int64_t{5}); }));
    read = role(ax(), element);
    EXPECT_EQ(read.error, AXError::success);
    EXPECT_FALSE(read.role);

    // AXTitle still answers the window's title here because probe() has not yet cleared the
    // attributes.
    EXPECT_EQ(stringAttribute(ax(), element, "AXTitle"), "Doc");
    probe(value(std::int64_t{5}));
    EXPECT_FALSE(stringAttribute(ax(), element, "AXProbe"));
    probe(error(AXError::noValue));
    EXPECT_FALSE(stringAttribute(ax(), element, "AXProbe"));
}

TEST_F(AccessibilityReadersTest, FrameKeepsTheHalfThatReads) {
    // Set through the builder, so the frame is part of the scene that start() hands to the
    // desktop.
    builder.scene().windows.front().frame = SwitcherCore::Rect(10, 20, 300, 200);
    start();
    EXPECT_EQ(frame(ax(), element), SwitcherCore::Rect(10, 20, 300, 200));

    // With the position failing, the frame keeps the size and takes 0,0 as its origin:
    // (10,20,300,200) becomes (0,0,300,200).
    ASSERT_TRUE(desktop->editWindow(
        window, [](WindowSpec& w) { w.attributes["AXPosition"].error = AXError::noValue; }));
    EXPECT_EQ(frame(ax(), element), SwitcherCore::Rect(0, 0, 300, 200));
    // After the clear, the position comes from the scene again while the size is the wrong kind of
    // value: (10,20,300,200) becomes (10,20,0,0).
    ASSERT_TRUE(desktop->editWindow(window, [](WindowSpec& w) {
        w.attributes.clear();
        w.attributes["AXSize"] = value(SwitcherCore::Point{1, 2}); // the wrong kind of value
    }));
    EXPECT_EQ(frame(ax(), element), SwitcherCore::Rect(10, 20, 0, 0));
}

TEST_F(AccessibilityReadersTest, ASlowApplicationCostsEachReaderAtMostTheTimeout) {
    builder.scene().processes.front().messageDelay = 1.0;
    start();
    ax().setMessagingTimeout(element, catalogMessagingTimeout);
    // Taken after start(), so only the readers' messages count toward the elapsed time.
    double before = scheduler.now();
    // flag and boolAttribute send one message each and frame sends two, for position and size.
    // That makes the four counted below.
    EXPECT_EQ(flag(ax(), element, "AXMinimized"), std::nullopt);
    EXPECT_FALSE(boolAttribute(ax(), element, "AXMinimized"));
    EXPECT_EQ(frame(ax(), element), SwitcherCore::Rect(0, 0, 0, 0));
    // Four messages, none retried, each cut off at the timeout.
    EXPECT_NEAR(scheduler.now() - before, 4 * catalogMessagingTimeout, 1e-6);
    EXPECT_EQ(desktop->count(platform::sim::EventKind::attributeRead), 4u);
}

TEST_F(AccessibilityReadersTest, WindowNumberLookupNeedsTheFunctionAndANonZeroNumber) {
    auto button = builder.element(pid, "AXButton");
    start();
    // Created while the getWindow function is available, so it resolves that function now.
    WindowNumberLookup lookup(ax());
    EXPECT_TRUE(lookup.available());
    EXPECT_EQ(lookup.windowNumber(element), window);
    // The button's element answers 0, and a zero number counts as no number.
    EXPECT_FALSE(lookup.windowNumber(AXElement{pid, button, 1})); // answers 0
    EXPECT_FALSE(lookup.windowNumber(ax().createApplication(pid)));
    ASSERT_TRUE(desktop->editWindow(window, [](WindowSpec& w) {
        // When the getWindow read fails for the window, the lookup gives no number even though the
        // function exists.
        w.attributes[std::string(platform::AccessibilitySymbol::getWindow)].error =
            AXError::cannotComplete;
    }));
    EXPECT_FALSE(lookup.windowNumber(element));

    // Resolved when created: switching the function off later does not reach this lookup,
    // and a lookup made without it has no number for any element.
    desktop->setSymbolAvailable(platform::AccessibilitySymbol::getWindow, false);
    WindowNumberLookup missing(ax());
    EXPECT_FALSE(missing.available());
    // With every override gone the window would answer normally, yet the lookup made without the
    // function still has nothing.
    ASSERT_TRUE(desktop->editWindow(window, [](WindowSpec& w) { w.attributes.clear(); }));
    EXPECT_FALSE(missing.windowNumber(element));
    EXPECT_EQ(lookup.windowNumber(element), window);
}

} // namespace
