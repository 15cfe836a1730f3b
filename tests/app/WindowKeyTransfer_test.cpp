/*
 * Tests that WindowKeyTransfer builds a fixed-layout event record for a window and posts it to
 * that window's process so the window becomes key, and that it returns a distinct code for each
 * reason it posts nothing. The record tests call eventRecord directly. The transfer tests run on a
 * simulated desktop whose window server is wrapped by an intercepting server, so a case can change
 * the desktop between the transfer's window-list read and its post. Each case builds its own
 * World, so scene edits happen before start and no case leaks state into another.
 */
#include "SwitcherApp/WindowKeyTransfer.h"

#include "tests/app/InterceptingWindowServer.h"
#include "tests/support/SimStage.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace SwitcherApp;
using platform::WindowServerSymbol;
using platform::sim::EventKind;
using platform::sim::ProcessSpec;
using platform::sim::WindowSpec;

TEST(WindowKeyTransfer, EventRecordCarriesTheWindowAndFixedValues) {
    const auto bytes = WindowKeyTransfer::eventRecord(0x01020304, 800, 600);
    ASSERT_TRUE(bytes);
    // Assembles an unsigned value from `width` bytes at `offset`, least significant byte first;
    // for example, the four bytes at offset 60 give back 0x01020304, the window passed in.
    auto read = [&](std::size_t offset, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= static_cast<std::uint64_t>((*bytes)[offset + i]) << (8 * i);
        }
        return value;
    };
    // Each check reads one field at a byte offset from the record's start, in little-endian order.
    EXPECT_EQ(read(4, 4), 248u);
    EXPECT_EQ(read(8, 4), 1u);
    // The size is only checked; the record carries fixed values.
    EXPECT_EQ(std::bit_cast<double>(read(32, 8)), 1048576.0);
    EXPECT_EQ(std::bit_cast<double>(read(40, 8)), 1048576.0);
    EXPECT_EQ(read(56, 4), 0x100000u);
    EXPECT_EQ(read(60, 4), 0x01020304u);
    // Every other byte is zero: 248, 1 and 0x100000 have one non-zero byte each, 1048576.0 two.
    std::size_t nonZero = 0;
    for (auto byte : *bytes) {
        nonZero += byte != 0;
    }
    // The expected count is 11: one byte each for 248, 1 and 0x100000, two for each of the two
    // doubles, and all four bytes of the window 0x01020304, so any other non-zero byte raises the
    // count.
    EXPECT_EQ(nonZero, 1u + 1u + 2u + 2u + 1u + 4u);
}

TEST(WindowKeyTransfer, EventRecordNeedsAWindowAndAUsableSize) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::uint32_t window;
        double width;
        double height;
        bool made;
    };
    // The size limit is exclusive in both dimensions: 1048575.5 passes but 1048576 does not. Any
    // positive finite size below it passes, even 0.5, while zero, negative, NaN and infinite sizes
    // and window 0 give no record.
    const Case cases[] = {
        {7, 1048575.5, 1048575.5, true},
        {7, 0.5, 1, true},
        {7, 1048576, 10, false},
        {7, 10, 1048576, false},
        {7, 0, 10, false},
        {7, 10, -1, false},
        {7, nan, 10, false},
        {7, 10, nan, false},
        {7, infinity, 10, false},
        {0, 10, 10, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowKeyTransfer::eventRecord(c.window, c.width, c.height).has_value(), c.made)
            << c.window << " " << c.width << " x " << c.height;
    }
}

// "Front" is frontmost; "Back" has "Back 1" in front of "Back 2".
struct World : testsupport::SimStage {
    World() {
        front = builder.application("Front");
        back = builder.application("Back");
        builder.window(front, "Front 1");
        back1 = builder.window(back, "Back 1");
        back2 = builder.window(back, "Back 2");
        builder.activate(front);
    }

    void start() {
        SimStage::start();
        // The intercepting server wraps the desktop's own window server, and the copied Host swaps
        // in only that member, so the transfer reaches every other service directly while its
        // window-server calls go through `server`, where `afterRead` can run.
        server = std::make_unique<testsupport::InterceptingWindowServer>(h().windowServer);
        intercepted = std::make_unique<platform::Host>(platform::Host{
            h().scheduler, h().clock, h().accessibility, *server, h().workspace, h().screens,
            h().bundle, h().identifiers, h().interfaceObjects, h().eventInput, h().screenCapture,
            h().hotKeys, h().memoryPressure, h().defaults, h().updater});
        // The transfer is built on the intercepting Host, so start must run before any use of
        // `transfer`.
        transfer = std::make_unique<WindowKeyTransfer>(*intercepted);
    }
    const platform::Host& h() { return host(); }

    // Every record is for the Back process with its current launch date, whichever window is
    // passed; the id is the window number plus 1000, so it differs from serverID, which is the
    // window number itself.
    WindowRecord record(std::uint32_t window) {
        WindowRecord r;
        r.id = window + 1000;
        r.process = ProcessKey{back, h().workspace.runningApplication(back)->launchDate};
        r.element = *desktop->windowElement(window);
        r.serverID = window;
        return r;
    }
    std::int32_t front = 0;
    std::int32_t back = 0;
    std::uint32_t back1 = 0;
    std::uint32_t back2 = 0;
    std::unique_ptr<testsupport::InterceptingWindowServer> server;
    // The desktop's Host with the intercepting window server.
    std::unique_ptr<platform::Host> intercepted;
    std::unique_ptr<WindowKeyTransfer> transfer;
};

// A currency check that never reports the intent stale.
const std::function<bool()> always = [] { return true; };

TEST(WindowKeyTransfer, PostsTheRecordThatMakesTheWindowKey) {
    World w;
    w.start();
    // 0 is the success code: the record was posted.
    EXPECT_EQ(w.transfer->transfer(w.record(w.back2), always), 0);
    EXPECT_EQ(w.desktop->focusedWindowNumber(w.back), w.back2);
    const auto posted = w.desktop->events(EventKind::eventRecordPosted);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].pid, w.back);
    EXPECT_EQ(posted[0].window, w.back2);
    // The key window changes within its application; the frontmost application stays.
    EXPECT_EQ(w.desktop->scene().frontmost, w.front);
}

TEST(WindowKeyTransfer, AnswersWhyNothingWasPosted) {
    struct Case {
        const char* name;
        std::int32_t code;
        // Changes the scene before the start.
        std::function<void(World&)> scene = nullptr;
        // The record to transfer; "Back 2" when absent.
        std::function<WindowRecord(World&)> record = nullptr;
        // The currency check; always current when absent.
        std::function<std::function<bool()>(World&)> current = nullptr;
        // Runs after the transfer's window-list read.
        std::function<void(World&)> afterRead = nullptr;
    };
    const Case cases[] = {
        {"intent no longer current", WindowKeyTransfer::notCurrent, nullptr, nullptr,
         [](auto&) { return std::function<bool()>([] { return false; }); }},
        {"application quits before the post", WindowKeyTransfer::notCurrent, nullptr, nullptr,
         [](auto& t) {
             // The currency check is consulted more than once: the first call passes and the
             // second terminates Back, so the process is gone at the later check and the result is
             // notCurrent instead of a post.
             return std::function<bool()>([&t, calls = 0]() mutable {
                 if (++calls == 2) {
                     t.desktop->terminate(t.back);
                 }
                 return true;
             });
         }},
        {"pid taken by another instance before the post", WindowKeyTransfer::notCurrent, nullptr,
         nullptr,
         [](auto& t) {
             return std::function<bool()>([&t, calls = 0]() mutable {
                 if (++calls == 2) {
                     t.desktop->terminate(t.back);
                     // A new process takes Back's pid with a different launch date, so only the
                     // date tells it apart from the record's process.
                     t.desktop->launch(ProcessSpec{.pid = t.back, .launchDate = 2e9});
                 }
                 return true;
             });
         }},
        {"no process-event function", WindowKeyTransfer::unavailable,
         [](auto& t) { t.builder.missingSymbol(WindowServerSymbol::postEventRecordTo); }},
        {"no process resolution", WindowKeyTransfer::unavailable,
         [](auto& t) { t.builder.missingSymbol(WindowServerSymbol::getProcessForPID); }},
        {"no permission to post", WindowKeyTransfer::notPermitted,
         [](auto& t) { t.builder.scene().postEventAccess = false; }},
        {"application entry", WindowKeyTransfer::noWindow, nullptr,
         [](auto& t) {
             auto r = t.record(t.back2);
             r.kind = WindowRecord::Kind::application;
             return r;
         }},
        {"no server id", WindowKeyTransfer::noWindow, nullptr,
         [](auto& t) {
             auto r = t.record(t.back2);
             r.serverID.reset();
             return r;
         }},
        {"another instance", WindowKeyTransfer::noWindow, nullptr,
         [](auto& t) {
             auto r = t.record(t.back2);
             r.process.launchDate.reset();
             return r;
         }},
        {"no running application", WindowKeyTransfer::noWindow, nullptr,
         [](auto& t) {
             auto r = t.record(t.back2);
             r.process.pid = 4242;
             return r;
         }},
        {"window not listed for the process", WindowKeyTransfer::noWindow, nullptr,
         [](auto& t) {
             auto r = t.record(t.back2);
             r.serverID = 4242;
             return r;
         }},
        {"window as wide as the limit", WindowKeyTransfer::noWindow,
         [](auto& t) { t.builder.windowSpec(t.back2).frame.size.width = 1048576; }},
        {"bounds that do not parse", WindowKeyTransfer::noWindow,
         [](auto& t) {
             // Replaces the window's list entry with bounds given as a string, which the transfer
             // answers with noWindow, as it does for a window that is not listed.
             t.builder.windowSpec(t.back2).listEntry = {
                 {"kCGWindowBounds", platform::PropertyValue("wide")}};
         }},
        {"application quits after its window was listed", WindowKeyTransfer::noProcess, nullptr,
         nullptr, nullptr, [](auto& t) { t.desktop->terminate(t.back); }},
    };
    // Each case gets a fresh World; scene edits go to the builder before start, and the record and
    // currency check are made after it. The case "window as wide as the limit" mirrors the
    // exclusive 1048576 limit of eventRecord.
    for (const auto& c : cases) {
        World t;
        if (c.scene) {
            c.scene(t);
        }
        t.start();
        const WindowRecord r = c.record ? c.record(t) : t.record(t.back2);
        if (c.afterRead) {
            // The hook captures the case and the World by reference, and both outlive the transfer
            // call below; it runs between the window-list read and the post, so terminating Back
            // there gives noProcess.
            t.server->afterRead = [&] { c.afterRead(t); };
        }
        const std::function<bool()> current = c.current ? c.current(t) : always;
        EXPECT_EQ(t.transfer->transfer(r, current), c.code) << c.name;
        // Whatever code comes back, no event record may have reached the desktop.
        EXPECT_EQ(t.desktop->count(EventKind::eventRecordPosted), 0u) << c.name;
    }
}

} // namespace
