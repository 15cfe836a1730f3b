/*
 * Tests the preview capture policy: its static checks of the console session and of size matching,
 * target validation against a window-list lookup, the reply built when a capture completes, and
 * how pixels are packed. The first fixture gives the policy a permission flag and a window-list
 * answer that tests change between calls, and it records each window looked up. The second fixture
 * runs the policy's system form over a simulated desktop whose captures complete only when the
 * manual scheduler is advanced. Scene edits made through the builder must come before start(),
 * which builds the desktop.
 */
#include "SwitcherApp/PreviewCapturePolicy.h"

#include "platform/ManualScheduler.h"
#include "platform/sim/PixelPattern.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace SwitcherApp;
using platform::PropertyArray;
using platform::PropertyDictionary;
using platform::PropertyValue;
using platform::WindowKey;

namespace {

// A NaN shows that non-finite numbers fail the size checks, and as a lock value it counts as
// locked.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// The origin stays fixed at 10, 20. Width and height are PropertyValues so that cases can pass
// NaN, fractions or whole numbers.
PropertyValue bounds(PropertyValue width, PropertyValue height) {
    return PropertyDictionary{{"X", 10}, {"Y", 20}, {"Width", width}, {"Height", height}};
}

// The window-list entry of window 100 of pid 501: shared, 1000 × 500 points.
PropertyDictionary entry() {
    return {{std::string(WindowKey::number), 100},
            {std::string(WindowKey::ownerPID), 501},
            {std::string(WindowKey::sharingState), 1},
            {std::string(WindowKey::bounds), bounds(1000, 500)}};
}

// Returns a copy with every field of `key` removed and, when `value` is given, one field appended
// at the end; std::nullopt only removes the key.
PropertyDictionary with(PropertyDictionary fields, std::string_view key,
                        std::optional<PropertyValue> value) {
    std::erase_if(fields, [&](const auto& field) { return field.first == key; });
    if (value) {
        fields.emplace_back(std::string(key), *value);
    }
    return fields;
}

// Serial 77 for window 100 of pid 501, the window and owner that entry() describes, so validation
// passes unless a case changes one side.
PreviewCommand capture(std::int64_t width = 512, std::int64_t height = 288) {
    PreviewCommand command;
    command.serial = 77;
    command.window = 100;
    command.pid = 501;
    command.width = width;
    command.height = height;
    return command;
}

// An image of `width` × `height` pixels whose rows are `padding` bytes longer than needed.
std::shared_ptr<const platform::Image> image(std::int64_t width, std::int64_t height,
                                             std::int64_t padding = 0) {
    // The row stride is the width times 4 bytes plus the padding; for example 3 × 2 with padding 8
    // gives 20-byte rows and 40 bytes in all.
    const std::int64_t row = width * 4 + padding;
    auto bytes =
        std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(row * height));
    // Byte i holds i modulo 256, so rows differ and a copied row can be compared against its
    // source.
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        (*bytes)[i] = static_cast<std::uint8_t>(i);
    }
    const std::uint8_t* data = bytes->data();
    const std::size_t size = bytes->size();
    // An aliasing shared_ptr points at the vector's data but owns the vector, which keeps the
    // bytes alive for as long as the image lives.
    return platform::Image::bitmap(
        width, height, row, std::shared_ptr<const std::uint8_t>(std::move(bytes), data), size);
}

// The lambdas read `permitted` and `entries` at call time, so a test can reassign them between
// calls. `asked` records each window number passed to the lookup.
class PreviewCapturePolicyTest : public ::testing::Test {
protected:
    PreviewCapturePolicy policy{[this] { return permitted; },
                                [this](std::uint32_t window) -> std::optional<PropertyArray> {
                                    asked.push_back(window);
                                    return entries;
                                }};
    bool permitted = true;
    std::optional<PropertyArray> entries = PropertyArray{entry()};
    std::vector<std::uint32_t> asked;
};

} // namespace

// Per the table, the console key must be true or the number 1. A lock value of true, 1 or NaN
// counts as locked, while a lock value that is not a number is ignored.
TEST(PreviewCapturePolicyStatic, ConsoleSessionNeedsTheConsoleAndNoLock) {
    const std::string console(platform::SessionKey::onConsole);
    const std::string locked(platform::SessionKey::screenIsLocked);
    struct Case {
        const char* name;
        std::optional<PropertyValue> session;
        bool active;
    };
    const std::vector<Case> table = {
        {"no dictionary", std::nullopt, false},
        {"empty", PropertyDictionary{}, false},
        {"not a dictionary", PropertyValue(PropertyArray{}), false},
        {"on the console, no lock key", PropertyDictionary{{console, true}}, true},
        {"on the console as the number 1", PropertyDictionary{{console, 1}}, true},
        {"locked", PropertyDictionary{{console, true}, {locked, true}}, false},
        {"locked as the number 1", PropertyDictionary{{console, true}, {locked, 1}}, false},
        {"unlocked", PropertyDictionary{{console, true}, {locked, false}}, true},
        {"lock not a number", PropertyDictionary{{console, true}, {locked, "yes"}}, true},
        {"lock NaN", PropertyDictionary{{console, true}, {locked, notANumber}}, false},
        {"console key missing", PropertyDictionary{{locked, false}}, false},
        {"not on the console", PropertyDictionary{{console, false}}, false},
        {"console not a number", PropertyDictionary{{console, "true"}}, false},
    };
    for (const Case& test : table) {
        EXPECT_EQ(PreviewCapturePolicy::consoleSessionActive(test.session), test.active)
            << test.name;
    }
}

// A size matches when each dimension differs by at most 1 and all four values are finite and above
// 1. That is why {1, 600} against {1.5, 600} fails even though they are within one.
TEST(PreviewCapturePolicyStatic, SizesMatchWithinOneWhenAllAreFiniteAndAboveOne) {
    struct Case {
        double a[2];
        double b[2];
        bool matches;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<Case> table = {
        {{800, 600}, {801, 599}, true},       {{800, 600}, {801.5, 600}, false},
        {{800, 600}, {800, 601.5}, false},    {{1.5, 1.5}, {2, 2}, true},
        {{1, 600}, {1.5, 600}, false},        {{800, notANumber}, {800, 600}, false},
        {{800, 600}, {infinity, 600}, false},
    };
    for (const Case& test : table) {
        EXPECT_EQ(PreviewCapturePolicy::sizeMatches(test.a[0], test.a[1], test.b[0], test.b[1]),
                  test.matches)
            << test.a[0] << "x" << test.a[1] << " against " << test.b[0] << "x" << test.b[1];
    }
}

TEST_F(PreviewCapturePolicyTest, ValidatesTheTargetAgainstItsOneWindowListEntry) {
    // On success the result is the entry's bounds size, and the lookup was asked about exactly the
    // requested window.
    EXPECT_EQ(policy.validateTarget(capture()), (SwitcherCore::Size{1000, 500}));
    EXPECT_EQ(asked, std::vector<std::uint32_t>{100});

    struct Case {
        const char* name;
        PreviewCommand command;
        std::optional<PropertyArray> entries;
    };
    PreviewCommand noWindow = capture();
    noWindow.window = 0;
    PreviewCommand noPid = capture();
    noPid.pid = 0;
    // Each case fails on its own. A zero window or pid fails, and so do the requested sizes shown.
    // The list must hold exactly one entry whose number and owner equal the command's as whole
    // numbers. Its sharing state must be 1, and its bounds must be finite and above 1.
    const std::vector<Case> invalid = {
        {"no window", noWindow, PropertyArray{entry()}},
        {"no pid", noPid, PropertyArray{entry()}},
        {"width 1", capture(1, 288), PropertyArray{entry()}},
        {"width 673", capture(673, 288), PropertyArray{entry()}},
        {"height 379", capture(512, 379), PropertyArray{entry()}},
        {"no list", capture(), std::nullopt},
        {"no entry", capture(), PropertyArray{}},
        {"two entries", capture(), PropertyArray{entry(), entry()}},
        {"another window", capture(), PropertyArray{with(entry(), WindowKey::number, 101)}},
        {"number as text", capture(), PropertyArray{with(entry(), WindowKey::number, "100")}},
        {"number fractional", capture(), PropertyArray{with(entry(), WindowKey::number, 100.5)}},
        {"another owner", capture(), PropertyArray{with(entry(), WindowKey::ownerPID, 502)}},
        {"no owner", capture(), PropertyArray{with(entry(), WindowKey::ownerPID, std::nullopt)}},
        {"sharing 0", capture(), PropertyArray{with(entry(), WindowKey::sharingState, 0)}},
        {"sharing missing", capture(),
         PropertyArray{with(entry(), WindowKey::sharingState, std::nullopt)}},
        {"sharing as text", capture(), PropertyArray{with(entry(), WindowKey::sharingState, "1")}},
        {"no bounds", capture(), PropertyArray{with(entry(), WindowKey::bounds, std::nullopt)}},
        {"bounds 1 wide", capture(),
         PropertyArray{with(entry(), WindowKey::bounds, bounds(1, 500))}},
        {"bounds 1 high", capture(),
         PropertyArray{with(entry(), WindowKey::bounds, bounds(1000, 1))}},
        {"bounds NaN", capture(),
         PropertyArray{with(entry(), WindowKey::bounds, bounds(notANumber, 500))}},
    };
    for (const Case& test : invalid) {
        // The lookup returns the current `entries`, so each case installs its list before
        // validating.
        entries = test.entries;
        EXPECT_EQ(policy.validateTarget(test.command), std::nullopt) << test.name;
    }

    // Numbers of other kinds count as the numbers they are; 1.5 points pass.
    entries = PropertyArray{
        with(with(entry(), WindowKey::sharingState, true), WindowKey::bounds, bounds(1.5, 1.5))};
    EXPECT_EQ(policy.validateTarget(capture()), (SwitcherCore::Size{1.5, 1.5}));
    entries = PropertyArray{entry()};
    // With permission denied the result is empty and the lookup is never asked, as the empty
    // `asked` shows.
    permitted = false;
    asked.clear();
    EXPECT_EQ(policy.validateTarget(capture()), std::nullopt);
    EXPECT_TRUE(asked.empty()); // permission comes first
}

// 512 × 288 fitted to 1000 × 500 keeps the 2:1 ratio at full width: 512 wide and 256 high. The
// image cases are judged against that size.
TEST_F(PreviewCapturePolicyTest, RepliesFitTheImageToTheBoundsFoundAtCompletion) {
    // 512 × 288 asked of a window of 1000 × 500 points fits to 512 × 256.
    struct Case {
        const char* name;
        std::shared_ptr<const platform::Image> image;
        std::int64_t error;
    };
    const std::vector<Case> table = {
        {"fitted size", image(512, 256), PreviewError::success},
        {"one pixel off each way", image(513, 255), PreviewError::success},
        {"two pixels wide", image(514, 256), PreviewError::targetChanged},
        {"two pixels short", image(512, 254), PreviewError::targetChanged},
        {"no image", nullptr, PreviewError::nothingToDeliver},
        {"image 1 wide", image(1, 256), PreviewError::nothingToDeliver},
        {"image 379 high", image(512, 379), PreviewError::nothingToDeliver},
        {"image without pixels",
         std::make_shared<const platform::Image>(platform::Image{"icon", {512, 256}}),
         PreviewError::nothingToDeliver},
    };
    // Every reply carries serial 77 with no phase and no window list, and it has pixels only on
    // success.
    for (const Case& test : table) {
        const PreviewReply reply = policy.reply(test.image, std::nullopt, capture());
        EXPECT_EQ(reply.error, test.error) << test.name;
        EXPECT_EQ(reply.serial, 77u);
        EXPECT_FALSE(reply.phase);
        EXPECT_FALSE(reply.windows);
        EXPECT_EQ(reply.pixels.has_value(), test.error == PreviewError::success) << test.name;
    }

    // A capture error passes through, whatever came with it.
    EXPECT_EQ(policy.reply(image(512, 256), platform::CaptureError{-3801}, capture()),
              PreviewReply::finalReply(77, -3801));
    // The target changed while the capture ran: it is checked again at completion.
    entries = PropertyArray{with(entry(), WindowKey::sharingState, 0)};
    // Validation runs again at completion: with a sharing state of 0 the reply is
    // nothingToDeliver, not success.
    EXPECT_EQ(policy.reply(image(512, 256), std::nullopt, capture()),
              PreviewReply::finalReply(77, PreviewError::nothingToDeliver));
    // Fitted against the bounds found now, not those at the start.
    entries = PropertyArray{with(entry(), WindowKey::bounds, bounds(500, 500))};
    EXPECT_EQ(policy.reply(image(512, 256), std::nullopt, capture()).error,
              PreviewError::targetChanged);
}

// A packed 3 × 2 image is shared without a copy. The padded one is copied into 12-byte rows, 24
// bytes in all, matching each source row.
TEST(PreviewCapturePolicyStatic, PixelsArePackedRowsOfTheImage) {
    const auto packed = image(3, 2);
    const PreviewReply shared = PreviewCapturePolicy::pixels(*packed, capture());
    EXPECT_EQ(shared.width, 3);
    EXPECT_EQ(shared.height, 2);
    ASSERT_TRUE(shared.pixels);
    EXPECT_EQ(shared.pixels->data(), packed->pixels->bytes.get()); // already packed: shared

    const auto padded = image(3, 2, 8);
    const PreviewReply copied = PreviewCapturePolicy::pixels(*padded, capture());
    ASSERT_TRUE(copied.pixels);
    ASSERT_EQ(copied.pixels->size(), 24u);
    for (std::int64_t y = 0; y < 2; ++y) {
        const auto row = padded->pixels->row(y);
        EXPECT_TRUE(std::equal(row.begin(), row.end(), copied.pixels->data() + y * 12)) << y;
    }
    // Turning the reply back into an image keeps its height of 2.
    EXPECT_EQ(PreviewWire::image(copied)->pixels->height, 2);
}

namespace {

// The worker's policy over the simulated desktop: "Mail" with its window "Inbox" of 1000 × 500
// points.
class PreviewCapturePolicyOnDesktop : public ::testing::Test {
protected:
    // Only the scene is described here; start() builds it, so tests can still edit builder.scene()
    // beforehand.
    PreviewCapturePolicyOnDesktop() {
        mail = builder.application("Mail");
        inbox = builder.window(mail, "Inbox", [](platform::sim::WindowSpec& w) {
            w.frame = SwitcherCore::Rect(0, 30, 1000, 500);
        });
    }

    // ASSERT_TRUE on the desktop leaves only start() when the build fails, and the test then fails
    // on its first use of `policy`.
    void start() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        policy = std::make_unique<PreviewCapturePolicy>(
            PreviewCapturePolicy::system(sim->host().screenCapture, sim->host().windowServer));
    }

    PreviewCommand command(std::int64_t width = 512, std::int64_t height = 288) const {
        PreviewCommand c = capture(width, height);
        c.window = inbox;
        c.pid = mail;
        return c;
    }

    // Captures the command's window the way the worker does: listed, filtered, fitted to the
    // filter's content rectangle; the policy answers when the capture completes. `meanwhile`
    // runs while the capture is under way.
    PreviewReply captureReply(const PreviewCommand& c,
                              const std::function<void()>& meanwhile = {}) {
        platform::ScreenCapture& screen = sim->host().screenCapture;
        std::optional<platform::ShareableWindow> window;
        // The listing answers through the scheduler, so runUntilIdle is needed before `window` is
        // read. Of the listed windows, the last one whose ID matches is kept.
        screen.shareableContent(true, false, [&](auto content, auto) {
            for (const auto& w : content.value().windows) {
                window = w.windowID == c.window ? std::optional(w) : window;
            }
        });
        scheduler.runUntilIdle();
        EXPECT_TRUE(window);
        const platform::ContentFilter filter = screen.windowFilter(window.value());
        // The fit uses the filter's content rectangle, not the window-list bounds the policy uses.
        // The contentWidthDelta case relies on that difference.
        const auto fitted =
            SwitcherCore::PreviewResolution(c.width, c.height)
                .fitting(filter.contentRect.size.width, filter.contentRect.size.height);
        std::optional<PreviewReply> reply;
        // The completion hands image and error to policy->reply. `meanwhile` runs before
        // advance(10) moves time past the capture delay, so it can change the desktop mid-capture.
        // reply.value() throws if no completion arrived.
        screen.captureImage(
            filter, {.width = fitted.width(), .height = fitted.height()},
            [&](auto image, auto error) { reply = policy->reply(image, error, c); });
        if (meanwhile) {
            meanwhile();
        }
        scheduler.advance(10);
        return reply.value();
    }

    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::int32_t mail = 0;
    std::uint32_t inbox = 0;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::unique_ptr<PreviewCapturePolicy> policy;
};

} // namespace

TEST_F(PreviewCapturePolicyOnDesktop, ChecksThePermissionTheSessionAndTheSharingState) {
    start();
    // The untouched scene passes, so each failure below comes from its own edit.
    EXPECT_EQ(policy->validateTarget(command()), (SwitcherCore::Size{1000, 500}));

    using platform::sim::ScreenCaptureSpec;
    using platform::sim::WindowSpec;
    const std::string locked(platform::SessionKey::screenIsLocked);
    const std::string console(platform::SessionKey::onConsole);
    struct Case {
        const char* name;
        std::function<void(ScreenCaptureSpec&)> capture;
        std::function<void(WindowSpec&)> window;
    };
    const std::vector<Case> table = {
        {"permission revoked", [](auto& c) { c.permitted = false; }, {}},
        {"screen locked",
         [&](auto& c) {
             c.session = PropertyDictionary{{console, true}, {locked, true}};
         },
         {}},
        {"no session", [](auto& c) { c.session.reset(); }, {}},
        {"not shared",
         {},
         [](auto& w) {
             w.listEntry = {{std::string(WindowKey::sharingState), 0}};
         }},
        {"sharing state missing",
         {},
         [](auto& w) { w.listEntryRemoved = {std::string(WindowKey::sharingState)}; }},
        {"one point wide", {}, [](auto& w) { w.frame.size.width = 1; }},
    };
    // Each case first resets the capture spec and the window's list edits and frame, so no earlier
    // case's edit carries over.
    for (const Case& test : table) {
        ASSERT_TRUE(desktop->editScreenCapture([&](ScreenCaptureSpec& c) {
            c = ScreenCaptureSpec{};
            if (test.capture) {
                test.capture(c);
            }
        }));
        ASSERT_TRUE(desktop->editWindow(inbox, [&](WindowSpec& w) {
            w.listEntry.clear();
            w.listEntryRemoved.clear();
            w.frame = SwitcherCore::Rect(0, 30, 1000, 500);
            if (test.window) {
                test.window(w);
            }
        }));
        EXPECT_EQ(policy->validateTarget(command()), std::nullopt) << test.name;
    }
}

TEST_F(PreviewCapturePolicyOnDesktop, DeliversCapturesWithinOnePixelOfTheFittedSize) {
    // A delay of 1 on the manual scheduler means each capture completes only when captureReply
    // advances time.
    builder.scene().windows[0].capture.delay = 1;
    start();
    // 512 × 288 asked of 1000 × 500 points: 512 × 256, the window's own pixel pattern.
    const PreviewReply exact = captureReply(command());
    ASSERT_EQ(exact.error, PreviewError::success);
    // The expected pixels are the simulated pattern for this window's ID and title at the fitted
    // 512 × 256.
    const auto expected = platform::sim::patternImage(inbox, "Inbox", 512, 256);
    EXPECT_EQ(exact.pixels->size(), 512u * 256 * 4);
    EXPECT_TRUE(std::equal(exact.pixels->data(), exact.pixels->data() + exact.pixels->size(),
                           expected->pixels->bytes.get()));

    using platform::sim::WindowSpec;
    struct Case {
        const char* name;
        std::function<void(WindowSpec&)> edit;
        std::int64_t error;
    };
    const std::vector<Case> table = {
        {"one pixel off each way",
         [](auto& w) {
             w.capture.imageWidthDelta = 1;
             w.capture.imageHeightDelta = -1;
         },
         PreviewError::success},
        {"two pixels wide", [](auto& w) { w.capture.imageWidthDelta = 2; },
         PreviewError::targetChanged},
        // The worker fits to the content rectangle, the policy to the window-list bounds.
        {"content rectangle apart from the bounds",
         [](auto& w) { w.capture.contentWidthDelta = 600; }, PreviewError::targetChanged},
        {"capture error", [](auto& w) { w.capture.error = -3811; }, -3811},
    };
    for (const Case& test : table) {
        ASSERT_TRUE(desktop->editWindow(inbox, [&](WindowSpec& w) {
            // Each case starts from a default capture spec with the same delay of 1.
            w.capture = {};
            w.capture.delay = 1;
            test.edit(w);
        }));
        EXPECT_EQ(captureReply(command()).error, test.error) << test.name;
    }

    // The window stops being shared while the capture runs: invalid at completion.
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) { w.capture = {.delay = 1}; }));
    // Halfway through the delay the entry's sharing state drops to 0. The capture then completes
    // on the later advance, and the policy's recheck rejects it.
    const PreviewReply unshared = captureReply(command(), [&] {
        scheduler.advance(0.5);
        ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) {
            w.listEntry = {{std::string(WindowKey::sharingState), 0}};
        }));
    });
    EXPECT_EQ(unshared, PreviewReply::finalReply(77, PreviewError::nothingToDeliver));
}
