// The preview worker as a real process: this test program started as the worker (so its start
// guard passes), fed commands on a pipe, answering from the desktop file of the test's simulated
// desktop.

#include "tests/app/PreviewWorkerProgram.h"

#include "platform/sim/PixelPattern.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <span>

using namespace SwitcherApp;
using namespace platform::posix;
using platform::sim::ScreenCaptureSpec;
using platform::sim::WindowSpec;
using previewtest::DesktopFileTest;

// The test program is its own worker: testMain turns it into the preview worker when it is started
// with the worker argument, or into a scripted peer when the peer variable is set, and only
// otherwise runs the tests.
int main(int argc, char** argv) {
    return previewtest::testMain(argc, argv);
}

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for each wait on a reply and on the worker's exit, so a worker that hangs fails the
// test instead of blocking it.
constexpr auto patience = std::chrono::seconds(30);

// An empty `ids` is allowed; the worker then lists nothing and forgets what it listed before.
PreviewCommand inventory(std::uint64_t serial, std::vector<std::uint32_t> ids) {
    PreviewCommand command;
    command.serial = serial;
    command.inventoryIDs = std::move(ids);
    return command;
}

// Fills the command in member order and leaves the second member empty. For the 1000 × 500 window
// of the desktop file, the default 512 × 288 is fitted to 512 × 256.
PreviewCommand capture(std::uint64_t serial, std::uint32_t window, std::int32_t pid,
                       std::int64_t width = 512, std::int64_t height = 288) {
    return PreviewCommand{serial, {}, window, pid, width, height};
}

// What a command got: each progress reply's phase, then the final reply's error.
using Trail = std::vector<std::int64_t>;

// The program started with "--preview-worker", its standard streams on pipes (or as a test
// sets them), its standard error in a file of the test's folder.
class Worker {
public:
    // The defaults launch this program on two pipes. Each other choice breaks one condition of the
    // worker's start guard.
    struct Launch {
        std::string program = previewtest::ownExecutable();
        bool inputFromNull = false;
        bool outputToFile = false;
    };

    // The errors file is opened for appending and never truncated, so several launches in one test
    // add to it. The output file is truncated on each launch.
    Worker(const std::filesystem::path& folder, Launch launch) : errors_(folder / "worker-errors") {
        auto input = makePipe();
        auto output = makePipe();
        UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        UniqueFd errors(::open(errors_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        UniqueFd outputFile(::open((folder / "worker-output").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // EXPECT, not ASSERT, because an ASSERT cannot return from a constructor. The constructor
        // finishes even when something failed to open.
        EXPECT_TRUE(input && output && null && errors && outputFile);
        SpawnRequest request(launch.program,
                             {launch.program, std::string(PreviewWorker::argument)});
        // /dev/null is no FIFO, which is what the guard test needs.
        request.standardInput = launch.inputFromNull ? null.get() : input->read.get();
        request.standardOutput = launch.outputToFile ? outputFile.get() : output->write.get();
        request.standardError = errors.get();
        int error = 0;
        // On failure the spawn reports its errno through `error`. `process_` then stays
        // default-constructed.
        auto process = ChildProcess::spawn(request, &error);
        EXPECT_TRUE(process) << std::strerror(error);
        if (process) {
            process_ = std::move(*process);
        }
        // The test keeps only the write end of the worker's input and the read end of its output.
        input_ = std::move(input->write);
        output_ = std::move(output->read);
    }

    void send(const PreviewCommand& command) {
        // PreviewWire::write returns something false on success, so a true value means it failed.
        EXPECT_FALSE(PreviewWire::write(command, input_.get()));
    }
    // Writes raw bytes without framing, so that malformed or partial frames can be sent.
    void sendBytes(const std::string& bytes) { EXPECT_TRUE(writeAll(input_.get(), bytes)); }
    // Closing the write end ends the worker's input stream. After whole frames the worker is then
    // expected to exit with status 0.
    void closeInput() { input_.reset(); }

    // The next reply; none at the end of the stream, or (a failure) when none comes in time.
    std::optional<PreviewReply> next() {
        ::pollfd readable{output_.get(), POLLIN, 0};
        // Any result other than 1 is a timeout or a poll error. When the stream has ended the pipe
        // still becomes readable, and readReply then reports the end.
        const int ready = pollUntil(std::span(&readable, 1), Clock::now() + patience);
        if (ready != 1) {
            ADD_FAILURE() << "no reply in time";
            return std::nullopt;
        }
        auto received = PreviewWire::readReply(output_.get());
        // At a clean end of the stream readReply gives neither a message nor a failure, so the
        // read loops stop without a test failure.
        EXPECT_FALSE(received.failure) << received.failure->reason;
        if (received.message) {
            record(*received.message);
        }
        return received.message;
    }

    // Reads until the final reply of `serial` (or the end of the stream): what it got.
    Trail collect(std::uint64_t serial) {
        // Replies to other serials are recorded along the way, so a later collect of one of them
        // may return at once. If nothing came, the `[]` creates an empty trail.
        while (!finals_.contains(serial) && next()) {
        }
        return trails_[serial];
    }
    // Reads until `serial` got `count` replies (or the stream ended): what it got.
    Trail await(std::uint64_t serial, std::size_t count) {
        // The count includes the final reply. Tests use it to wait for a progress phase while the
        // command is still running.
        while (trails_[serial].size() < count && next()) {
        }
        return trails_[serial];
    }
    // Reads to the end of the stream.
    std::map<std::uint64_t, Trail> drain() {
        // Returns every trail, including the ones already read by collect or await.
        while (next()) {
        }
        return trails_;
    }
    // Null when no final reply came, for example when the input ended during a capture.
    const PreviewReply* final(std::uint64_t serial) const {
        const auto found = finals_.find(serial);
        return found != finals_.end() ? &found->second : nullptr;
    }

    // If the worker outlives `patience` it is killed with SIGKILL and waited for without a
    // deadline. If even that wait fails, a default ExitStatus is returned.
    ExitStatus exit() {
        const auto status = process_.wait(Clock::now() + patience);
        if (!status) {
            ADD_FAILURE() << "the worker did not end";
            process_.kill(SIGKILL);
            return process_.wait(Clock::time_point::max()).value_or(ExitStatus{});
        }
        return *status;
    }
    std::string errors() const { return testsupport::readFile(errors_); }
    void signal(int number) { EXPECT_TRUE(process_.kill(number)); }

private:
    // A reply with a phase is progress; one without is final, and its error goes on the trail. An
    // inventory thus gives 1, 2, 3, then 0 for success. emplace keeps the first final reply when a
    // serial repeats.
    void record(const PreviewReply& reply) {
        trails_[reply.serial].push_back(reply.phase ? *reply.phase : reply.error);
        if (!reply.phase) {
            finals_.emplace(reply.serial, reply);
        }
    }

    std::filesystem::path errors_;
    ChildProcess process_;
    UniqueFd input_;
    UniqueFd output_;
    std::map<std::uint64_t, Trail> trails_;
    std::map<std::uint64_t, PreviewReply> finals_;
};

// Holds one worker at a time. The case loops call launch again and again.
class PreviewWorkerTest : public DesktopFileTest {
protected:
    Worker& launch(Worker::Launch how = {}) {
        // Replacing `worker_` destroys the previous Worker, so a reference from an earlier launch
        // must not be used after this.
        worker_ = std::make_unique<Worker>(folder(), std::move(how));
        return *worker_;
    }
    // Lists `ids` on the worker (as serial 1) and checks the reply.
    void listWindows(Worker& worker, std::vector<std::uint32_t> ids) {
        // Uses serial 1, so later commands in a test start at 2. The trail is three progress
        // phases and then success.
        worker.send(inventory(1, ids));
        ASSERT_EQ(worker.collect(1), (Trail{1, 2, 3, 0}));
    }
    void expectExit(Worker& worker, int code) {
        const ExitStatus status = worker.exit();
        // The worker's standard error is shown with the failure to explain an unexpected exit.
        EXPECT_TRUE(status.exited()) << "signal " << status.signal << "\n" << worker.errors();
        EXPECT_EQ(status.code, code) << worker.errors();
    }

    std::unique_ptr<Worker> worker_;
};

// Short names for the final errors that trails are compared with.
constexpr auto success = PreviewError::success;
constexpr auto targetChanged = PreviewError::targetChanged;
constexpr auto nothingToDeliver = PreviewError::nothingToDeliver;

// Each case must end with status 1 and no reply. The first case starts tovaline from this program,
// whose executable differs.
TEST_F(PreviewWorkerTest, RefusesToRunUnlessStartedByItsOwnProgramOnPipes) {
    makeDesktop();
    const struct {
        const char* name;
        Worker::Launch launch;
    } cases[] = {
        // The parent (this test program) is another executable.
        {"tovaline started by another program", {.program = TOVALINE_BIN_DIR "/tovaline"}},
        {"input not a FIFO", {.inputFromNull = true}},
        {"output not a FIFO", {.outputToFile = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Worker& worker = launch(c.launch);
        // Closing at once makes a worker that wrongly passed the guard end rather than wait for
        // commands.
        worker.closeInput();
        EXPECT_TRUE(worker.drain().empty());
        expectExit(worker, 1);
    }
    // Only the last case writes to this file, which is truncated on each launch. Empty means the
    // refused worker wrote nothing.
    EXPECT_TRUE(testsupport::readFile(folder() / "worker-output").empty());
}

TEST_F(PreviewWorkerTest, EndsWithStatusOneOnABadFrameAndZeroAtTheEndOfAWholeOne) {
    makeDesktop();
    std::vector<std::uint8_t> whole;
    // frame returns something false on success, as write does.
    ASSERT_FALSE(PreviewWire::frame(inventory(1, {}), whole));
    const struct {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {
        {"a length of 0", std::string(4, '\0'), 1},
        {"a body of 4,097 bytes", std::string("\x00\x00\x10\x01", 4) + std::string(4097, 'x'), 1},
        {"two prefix bytes, then the end", std::string(2, '\0'), 1},
        {"a body that is no property list", std::string("\0\0\0\x05hello", 9), 1},
        {"a whole frame, then the end", std::string(whole.begin(), whole.end()), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Worker& worker = launch();
        worker.sendBytes(c.bytes);
        worker.closeInput();
        // The replies are read to the end before waiting for the exit.
        worker.drain();
        expectExit(worker, c.status);
    }
}

// The cases show the accepted limits: 128 window numbers, 672 in width, one inventory and two
// captures in flight. The command past a limit gets phases 1 and 2, and then the worker ends with
// status 1.
TEST_F(PreviewWorkerTest, ACommandBeyondTheLimitsEndsTheWorkerAfterItsFirstTwoPhases) {
    // Captures and inventories stay in flight long enough to be counted.
    constexpr double inFlight = 30;
    const std::vector<std::uint32_t> tooMany(PreviewWorker::maximumInventoryIDs + 1, window);
    const struct {
        const char* name;
        bool slowInventory;
        // Sent first and answered up to their last progress phase (captures after an inventory).
        std::vector<PreviewCommand> before;
        PreviewCommand beyond;
    } cases[] = {
        {"129 window numbers", false, {}, inventory(1, tooMany)},
        {"a width of 673", false, {}, capture(1, window, pid, 673, 288)},
        {"a height of 1", false, {}, capture(1, window, pid, 512, 1)},
        {"a second inventory", true, {inventory(1, {window})}, inventory(2, {window})},
        {"a third capture",
         false,
         {inventory(1, {window}), capture(2, window, pid), capture(3, window, pid)},
         capture(4, window, pid)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeDesktop([&](platform::sim::SceneBuilder& scene) {
            // The delay holds the first window's captures. contentDelay also holds inventories,
            // but only in the slow case.
            scene.scene().windows.front().capture.delay = inFlight;
            scene.scene().screenCapture.contentDelay = c.slowInventory ? inFlight : 0;
        });
        Worker& worker = launch();
        for (const PreviewCommand& command : c.before) {
            worker.send(command);
            // A fast inventory is read to its end. Otherwise the test waits for the third reply,
            // the last progress phase: 3 for an inventory, 4 for a capture.
            if (command.isInventory() && !c.slowInventory) {
                EXPECT_EQ(worker.collect(command.serial), (Trail{1, 2, 3, success}));
            } else {
                EXPECT_EQ(worker.await(command.serial, 3).back(), command.isInventory() ? 3 : 4);
            }
        }
        worker.send(c.beyond);
        const auto trails = worker.drain();
        // at() throws if the command past the limit got no reply at all, and the test then errors.
        EXPECT_EQ(trails.at(c.beyond.serial), (Trail{1, 2}));
        expectExit(worker, 1);
    }
}

// Serial 2 has 129 numbers, serial 4 a width of 673, and 3, 5 and 6 are three captures at once.
// Each one still gets phase 1 and then nothingToDeliver, and the exit status is 0, not 1.
TEST_F(PreviewWorkerTest, WithoutPermissionEveryCommandGetsReceivedAndNotPermitted) {
    makeDesktop(
        [](platform::sim::SceneBuilder& scene) { scene.scene().screenCapture.permitted = false; });
    Worker& worker = launch();
    // Checked before any limit: commands beyond them are answered too.
    const std::vector<PreviewCommand> commands = {
        inventory(1, {window}),
        inventory(2, std::vector<std::uint32_t>(PreviewWorker::maximumInventoryIDs + 1, window)),
        capture(3, window, pid),
        capture(4, window, pid, 673, 288),
        capture(5, window, pid),
        capture(6, window, pid)};
    for (const PreviewCommand& command : commands) {
        worker.send(command);
    }
    for (const PreviewCommand& command : commands) {
        EXPECT_EQ(worker.collect(command.serial), (Trail{1, nothingToDeliver})) << command.serial;
    }
    worker.closeInput();
    expectExit(worker, 0);
}

// Window 101, "Other", belongs to pid 501 but is not asked for. Window 102 is the unshareable one.
TEST_F(PreviewWorkerTest, ListsWindowsAndCapturesThePatternAtTheFittedSize) {
    makeDesktop([](platform::sim::SceneBuilder& scene) {
        scene.window(pid, "Other");
        scene.window(scene.application("Elsewhere"), "Unshared",
                     [](WindowSpec& w) { w.capture.shareable = false; });
    });
    Worker& worker = launch();
    // Only windows asked for and shareable come back; 999 does not exist.
    worker.send(inventory(1, {window, 102, 999}));
    EXPECT_EQ(worker.collect(1), (Trail{1, 2, 3, success}));
    EXPECT_EQ(worker.final(1)->windows, (std::vector<PreviewOwner>{{window, pid}}));

    // 512 × 288 fitted to a window of 1000 × 500 points.
    worker.send(capture(2, window, pid, 512, 288));
    // A capture skips phase 3 and goes from 2 to 4.
    EXPECT_EQ(worker.collect(2), (Trail{1, 2, 4, success}));
    const PreviewReply& captured = *worker.final(2);
    ASSERT_EQ(captured.width, 512);
    ASSERT_EQ(captured.height, 256);
    const auto expected = platform::sim::patternImage(window, "Window", 512, 256);
    ASSERT_TRUE(captured.pixels);
    // The pixels must match the simulated pattern of window 100 at the fitted size, byte for byte.
    EXPECT_TRUE(std::equal(captured.pixels->span().begin(), captured.pixels->span().end(),
                           expected->pixels->bytes.get()));
    EXPECT_EQ(captureLines(), (std::vector<std::string>{"window 100 stream 512x256"}));

    // An inventory of nothing lists nothing and forgets what was listed.
    worker.send(inventory(3, {}));
    EXPECT_EQ(worker.collect(3), (Trail{1, 2, 3, success}));
    EXPECT_EQ(worker.final(3)->windows, std::vector<PreviewOwner>{});
    worker.send(capture(4, window, pid));
    // After the empty inventory, window 100 is refused after two phases, without a capture.
    EXPECT_EQ(worker.collect(4), (Trail{1, 2, targetChanged}));

    worker.closeInput();
    expectExit(worker, 0);
}

// Tolerances seen in the cases: a change of 1 point or 1 pixel passes, and 2 is refused. The cases
// also show which check forgets the window.
TEST_F(PreviewWorkerTest, ChecksTheTargetBeforeTheCaptureAndTheImageAfterIt) {
    const auto none = [](platform::sim::Desktop&) {};
    const struct {
        const char* name;
        // The desktop changed after the inventory, before the captures.
        std::function<void(platform::sim::Desktop&)> change;
        std::vector<std::int64_t> finals; // of two captures in a row
        std::size_t captured;             // lines in the capture log
    } cases[] = {
        {"unchanged", none, {success, success}, 2},
        {"resized by 2 points",
         [](platform::sim::Desktop& d) {
             d.editWindow(window, [](WindowSpec& w) { w.frame.size.width += 2; });
         },
         {targetChanged, targetChanged},
         0},
        {"resized by 1 point",
         [](platform::sim::Desktop& d) {
             d.editWindow(window, [](WindowSpec& w) { w.frame.size.width += 1; });
         },
         {success, success},
         2},
        {"not shared",
         [](platform::sim::Desktop& d) {
             d.editWindow(window, [](WindowSpec& w) {
                 w.listEntry.emplace_back(std::string(platform::WindowKey::sharingState), 0);
             });
         },
         {targetChanged, targetChanged},
         0},
        {"content 2 points larger",
         [](platform::sim::Desktop& d) {
             d.editWindow(window, [](WindowSpec& w) { w.capture.contentHeightDelta = 2; });
         },
         {targetChanged, targetChanged},
         0},
        {"an image 1 pixel off",
         [](platform::sim::Desktop& d) {
             d.editWindow(window, [](WindowSpec& w) { w.capture.imageWidthDelta = 1; });
         },
         {success, success},
         2},
        // The window is forgotten with its image: the second capture needs a new inventory.
        {"an image 2 pixels off",
         [](platform::sim::Desktop& d) {
             // The first capture still runs (one log line) and is then refused. The second is
             // refused before capturing because the window was forgotten.
             d.editWindow(window, [](WindowSpec& w) { w.capture.imageHeightDelta = -2; });
         },
         {targetChanged, targetChanged},
         1},
        {"the capture fails",
         [](platform::sim::Desktop& d) {
             // The capture's own error becomes the final error. The window stays known, so both
             // captures run.
             d.editWindow(window, [](WindowSpec& w) { w.capture.error = -3812; });
         },
         {-3812, -3812},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeDesktop();
        Worker& worker = launch();
        listWindows(worker, {window});
        c.change(*desktop);
        // Starts the count here, so that it covers only the two captures below.
        std::filesystem::remove(folder() / "sim" / "captures.log");
        for (std::uint64_t serial : {2, 3}) {
            worker.send(capture(serial, window, pid));
            const Trail trail = worker.collect(serial);
            ASSERT_FALSE(trail.empty());
            // Serial 2 is checked against finals[0] and serial 3 against finals[1].
            EXPECT_EQ(trail.back(), c.finals[serial - 2]) << serial;
        }
        EXPECT_EQ(captureLines().size(), c.captured);
        worker.closeInput();
        expectExit(worker, 0);
    }
}

// Window 101 exists but was never listed, and pid 502 does not own window 100. Both are refused
// before any capture.
TEST_F(PreviewWorkerTest, RefusesCapturesOfWindowsTheInventoryDidNotListOrOfAnotherOwner) {
    makeDesktop([](platform::sim::SceneBuilder& scene) { scene.window(pid, "Second"); });
    Worker& worker = launch();
    listWindows(worker, {window});
    worker.send(capture(2, window + 1, pid));
    EXPECT_EQ(worker.collect(2), (Trail{1, 2, targetChanged}));
    worker.send(capture(3, window, pid + 1));
    EXPECT_EQ(worker.collect(3), (Trail{1, 2, targetChanged}));
    EXPECT_TRUE(captureLines().empty());
    worker.closeInput();
    expectExit(worker, 0);
}

// On version 26 the window on screen is taken as a screenshot and the minimized one from a stream.
// Both 400 × 300 requests are fitted to 400 × 200.
TEST_F(PreviewWorkerTest, OnVersion26CapturesWindowsOnScreenAsScreenshotsAndOthersFromAStream) {
    makeDesktop([](platform::sim::SceneBuilder& scene) {
        scene.scene().screenCapture.systemVersion = 26;
        scene.window(pid, "Minimized", [](WindowSpec& w) {
            w.frame = {0, 0, 800, 400};
            w.minimized = true;
        });
    });
    Worker& worker = launch();
    worker.send(inventory(1, {window, 101}));
    EXPECT_EQ(worker.collect(1), (Trail{1, 2, 3, success}));
    EXPECT_EQ(worker.final(1)->windows, (std::vector<PreviewOwner>{{window, pid}, {101, pid}}));
    worker.send(capture(2, window, pid, 400, 300));
    worker.send(capture(3, 101, pid, 400, 300));
    EXPECT_EQ(worker.collect(2), (Trail{1, 2, 4, success}));
    EXPECT_EQ(worker.collect(3), (Trail{1, 2, 4, success}));
    auto lines = captureLines();
    // Both captures run at the same time, so the log order is not fixed.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"window 100 screenshot 400x200",
                                               "window 101 stream 400x200"}));
    worker.closeInput();
    expectExit(worker, 0);
}

// Sleep-bound: the desktop changes while a capture or an inventory is in flight.
TEST_F(PreviewWorkerTest, ADesktopThatChangesWhileACommandRunsIsCheckedAgainAtItsEnd) {
    // One second in flight is enough for the test to change the desktop after the last progress
    // phase.
    constexpr double delay = 1.0;
    const struct {
        const char* name;
        bool inventory;
        std::function<void(ScreenCaptureSpec&)> change;
        std::int64_t final;
    } cases[] = {
        {"screen locked during a capture", false,
         [](ScreenCaptureSpec& s) {
             s.session = platform::PropertyValue(platform::PropertyDictionary{
                 {std::string(platform::SessionKey::onConsole), true},
                 {std::string(platform::SessionKey::screenIsLocked), true}});
         },
         nothingToDeliver},
        // The capture itself then fails, with the capture system's own error.
        {"permission revoked during a capture", false,
         [](ScreenCaptureSpec& s) { s.permitted = false; },
         platform::CaptureErrorCode::userDeclined},
        {"permission revoked during an inventory", true,
         [](ScreenCaptureSpec& s) { s.permitted = false; }, nothingToDeliver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeDesktop([&](platform::sim::SceneBuilder& scene) {
            scene.scene().windows.front().capture.delay = delay;
        });
        Worker& worker = launch();
        if (c.inventory) {
            editCapture([](ScreenCaptureSpec& s) { s.contentDelay = delay; });
            worker.send(inventory(1, {window}));
            // The third reply is the last progress phase. The change therefore lands while the
            // command runs, and its final reply reflects the check at its end.
            worker.await(1, 3);
            editCapture(c.change);
            EXPECT_EQ(worker.collect(1), (Trail{1, 2, 3, c.final}));
        } else {
            listWindows(worker, {window});
            worker.send(capture(2, window, pid));
            worker.await(2, 3);
            editCapture(c.change);
            EXPECT_EQ(worker.collect(2), (Trail{1, 2, 4, c.final}));
        }
        worker.closeInput();
        expectExit(worker, 0);
    }
}

// The capture hangs, so the only way it ends is that the input ends. The worker then exits 0
// without a final reply for serial 2.
TEST_F(PreviewWorkerTest, EndsAtOnceWhenItsInputEndsDuringACapture) {
    makeDesktop([](platform::sim::SceneBuilder& scene) {
        scene.scene().windows.front().capture.hung = true;
    });
    Worker& worker = launch();
    listWindows(worker, {window});
    worker.send(capture(2, window, pid));
    EXPECT_EQ(worker.await(2, 3), (Trail{1, 2, 4}));
    worker.closeInput();
    EXPECT_EQ(worker.drain().at(2), (Trail{1, 2, 4}));
    EXPECT_EQ(worker.final(2), nullptr);
    expectExit(worker, 0);
}

TEST_F(PreviewWorkerTest, EndsOnSigterm) {
    makeDesktop();
    Worker& worker = launch();
    listWindows(worker, {window});
    // After an inventory, so the worker is in its command loop when SIGTERM arrives.
    worker.signal(SIGTERM);
    const ExitStatus status = worker.exit();
    // The status must report the signal, not an exit code.
    EXPECT_EQ(status.signal, SIGTERM) << worker.errors();
}

TEST_F(PreviewWorkerTest, SeesNothingPermittedWithoutAValidDesktopFile) {
    makeDesktop();
    // Stopping the writer lets the test set the desktop file itself.
    writer.reset();
    for (const char* content : {"", "{\"schema\": 99}"}) {
        SCOPED_TRACE(content);
        // The first entry makes the loop delete the file; the second writes an unusable schema. In
        // both cases the inventory gets phase 1 and then nothingToDeliver.
        if (*content == '\0') {
            std::filesystem::remove(folder() / "sim" / "desktop.json");
        } else {
            testsupport::writeFile(folder() / "sim" / "desktop.json", content);
        }
        Worker& worker = launch();
        worker.send(inventory(1, {window}));
        EXPECT_EQ(worker.collect(1), (Trail{1, nothingToDeliver}));
        worker.closeInput();
        expectExit(worker, 0);
    }
}

} // namespace
