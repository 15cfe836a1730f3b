// keystay run by the switcher on real threads and real pipes: the real program, which switches
// the system's Command-Tab off in the hot-key state file of the test's folder, and stand-in
// scripts for the answers it might give. The cases that wait for a delay of the protocol (the
// retry, the status deadline, keystay's silence limit) are tests of their own, so they overlap.

#include "SwitcherApp/RegisteredShortcuts.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThreadedCatalog.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using platform::posix::ChildProcess;
using platform::posix::SpawnRequest;
using std::chrono::steady_clock;
using SwitcherApp::RegisteredShortcuts;
using namespace std::chrono_literals;

// The build folder holding the real keystay and shortcut-host programs.
const fs::path binFolder = TOVALINE_BIN_DIR;

// These tests use the real ThreadScheduler, so waits are in wall-clock seconds and children are
// real processes.
class KeystayRunTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        testsupport::writeFile(path("boot_id"), "b7d2c1e0-5a3f-4e21-9c44-0f6a8d2e7b15\n");
        // The bundle folder must exist before standIn writes keystay into it.
        fs::create_directories(path("bundle"));
        platform::sim::SceneBuilder builder;
        builder.display();
        desktop = builder.desktop();
    }
    // Shutdown comes before dropping the shortcuts, and the SimHost goes before the temp folder is
    // removed.
    void TearDown() override {
        if (shortcuts) {
            shortcuts->shutdown();
            shortcuts.reset();
        }
        sim.reset();
        TempFolderTest::TearDown();
    }

    // The shortcuts, with keystay looked for in `bundle`: the build's own, or the test's.
    void make(const fs::path& bundle) {
        // The old shortcuts are dropped before the SimHost they were made from is replaced.
        shortcuts.reset();
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop,
                                                       platform::Bundle{bundle, {}});
        shortcuts = RegisteredShortcuts::make(sim->host());
    }
    // A stand-in keystay in the test's bundle folder; every run appends a line to "launches".
    fs::path standIn(const std::string& script) {
        // Each run appends one line, so launches() can count runs by counting newlines.
        testsupport::writeExecutable(path("bundle") / "keystay", "#!/bin/sh\necho launched >>'" +
                                                                     path("launches").string() +
                                                                     "'\n" + script + "\n");
        return path("bundle");
    }
    std::size_t launches() {
        const std::string text = testsupport::readFile(path("launches"));
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    std::string hotKeys() { return testsupport::readFile(path("symbolic-hotkeys")); }

    // Runs the main loop until the condition holds or `timeout` seconds pass, returning whether it
    // held.
    bool waitFor(const std::function<bool()>& condition, double timeout = 20) {
        return servicetest::runMainLoopUntil(scheduler, timeout, condition);
    }
    // Passes until keystay holds Command-Tab.
    bool launchAndWait() {
        shortcuts->update(true);
        return waitFor([&] { return shortcuts->available(); });
    }
    bool allEnded(double timeout = 20) {
        return waitFor([&] { return shortcuts->childCount() == 0; }, timeout);
    }
    static double since(steady_clock::time_point start) {
        return std::chrono::duration<double>(steady_clock::now() - start).count();
    }

    platform::posix::ThreadScheduler scheduler;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<RegisteredShortcuts> shortcuts;
};

TEST_F(KeystayRunTest, KeystayHoldsCommandTabWhileWantedAndGivesItBackWhenLetGo) {
    // The lease goes into Application Support, made with its missing parents.
    ::setenv("XDG_DATA_HOME", path("data/nested").c_str(), 1);
    make(binFolder);
    ASSERT_TRUE(launchAndWait());
    EXPECT_EQ(hotKeys(), "0.0.");
    ASSERT_TRUE(shortcuts->process());
    const fs::path folder = path("data/nested/local.Brackenor.prototype");
    for (const fs::path& made : {path("data/nested"), folder}) {
        struct stat status {};
        ASSERT_EQ(::stat(made.c_str(), &status), 0) << made;
        EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
    }
    // The real keystay's lease file, checked by size only.
    EXPECT_EQ(fs::file_size(folder / "shortcut-lease"), 68u) << "keystay's lease";
    // Another wanted pass while keystay holds Command-Tab leaves the state file unchanged.
    shortcuts->update(true);
    EXPECT_EQ(hotKeys(), "0.0.");

    // A child started now inherits nothing of keystay's pipes: keystay still sees its input end.
    auto bystander = ChildProcess::spawn(SpawnRequest("/bin/sleep", {"sleep", "30"}));
    ASSERT_TRUE(bystander);
    shortcuts->update(false);
    EXPECT_FALSE(shortcuts->process());
    EXPECT_FALSE(shortcuts->available());
    // The 5 s bound is the proof: if the bystander had inherited a write end of keystay's input,
    // closing ours would not end that input before keystay's silence limit.
    EXPECT_TRUE(allEnded(5)) << "well before its 8 s of silence";
    EXPECT_EQ(hotKeys(), "1.1.");
    EXPECT_EQ(fs::file_size(folder / "shortcut-lease"), 0u);
    // reap() returning nothing means the bystander was neither waited on nor stopped by the
    // shortcuts.
    EXPECT_FALSE(bystander->reap()) << "it still runs";
}

TEST_F(KeystayRunTest, EveryWantedPassWritesOneKeepAlive) {
    // The script copies everything written to its input into the file "input", so each keep-alive
    // byte can be counted.
    make(standIn("printf 1\nexec cat >'" + path("input").string() + "'"));
    shortcuts->update(true);
    shortcuts->update(true); // before the status byte, too
    ASSERT_TRUE(waitFor([&] { return shortcuts->available(); }));
    for (int pass = 0; pass < 3; ++pass) {
        shortcuts->update(true);
    }
    shortcuts->update(false);
    EXPECT_TRUE(allEnded());
    // Five wanted passes give four bytes: the pass that launches writes none, and each later pass
    // writes one "h", including the one made before the status byte arrived.
    EXPECT_EQ(testsupport::readFile(path("input")), "hhhh");
    EXPECT_EQ(launches(), 1u);
}

TEST_F(KeystayRunTest, AKeepAliveToAKeystayThatStoppedReadingNeitherBlocksNorKills) {
    // One script keeps its input open but never reads it, so the pipe fills; the other closes its
    // input, so writes meet a closed pipe.
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"a full pipe", "printf 1\nexec sleep 30"},
        {"a closed pipe", "printf 1\nexec 0<&-\nexec sleep 30"},
    };
    for (const auto& c : cases) {
        make(standIn(c.script));
        ASSERT_TRUE(launchAndWait()) << c.name;
        // Far more than a pipe holds.
        for (int pass = 0; pass < 100'000; ++pass) {
            shortcuts->update(true);
        }
        // All 100,000 passes returned, and the shortcuts are still available: the writes neither
        // blocked nor ended them.
        EXPECT_TRUE(shortcuts->available()) << c.name;
        // Its end is reported, and stops the shortcuts.
        ASSERT_EQ(::kill(*shortcuts->process(), SIGKILL), 0);
        EXPECT_TRUE(waitFor([&] { return !shortcuts->process() && shortcuts->childCount() == 0; }))
            << c.name;
        EXPECT_FALSE(shortcuts->available());
        // Shut down before the next case builds new shortcuts over the same bundle.
        shortcuts->shutdown();
    }
}

TEST_F(KeystayRunTest, TheEndOfAnOlderLaunchChangesNothing) {
    // After its input closes the script lives on for 0.3 s, so the first child is still running
    // when the second is launched.
    make(standIn("printf 1\ncat >/dev/null\nsleep 0.3"));
    ASSERT_TRUE(launchAndWait());
    shortcuts->update(false);
    ASSERT_TRUE(launchAndWait()) << "wanted again: at once";
    const std::uint64_t generation = shortcuts->generation();
    // The first child ending leaves one child, and neither availability nor the generation
    // changes.
    ASSERT_TRUE(waitFor([&] { return shortcuts->childCount() == 1; })) << "the first one ended";
    EXPECT_TRUE(shortcuts->available());
    EXPECT_EQ(shortcuts->generation(), generation);
    EXPECT_EQ(launches(), 2u);
}

TEST_F(KeystayRunTest, AMissingKeystayIsLookedForAgainOnlyWhenWantedAgain) {
    make(path("bundle"));
    shortcuts->update(true);
    // A missing keystay sets no retry time; nothing will look for it on its own.
    EXPECT_EQ(shortcuts->retryAt(), platform::kNever);
    standIn("printf 1\nexec cat >/dev/null");
    shortcuts->update(true);
    // The program exists now, but a pass that is still wanted does not look again.
    EXPECT_FALSE(shortcuts->process());
    shortcuts->update(false);
    EXPECT_TRUE(launchAndWait());
}

TEST_F(KeystayRunTest, AKeystayThatDiedHoldingCommandTabIsRepairedAtShutdown) {
    make(binFolder);
    ASSERT_TRUE(launchAndWait());
    ASSERT_EQ(::kill(*shortcuts->process(), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return shortcuts->childCount() == 0; }));
    // Killed with SIGKILL, keystay had no chance to write the state back, so it stays "0.0.".
    EXPECT_EQ(hotKeys(), "0.0.") << "nothing gave them back";
    shortcuts->shutdown();
    // Shutdown itself writes the state back and empties the lease.
    EXPECT_EQ(hotKeys(), "1.1.");
    EXPECT_EQ(fs::file_size(path("data/local.Brackenor.prototype/shortcut-lease")), 0u);
}

// ---- Sleep-bound cases

// A keystay whose restoring write cannot go on yet when the shutdown closes its input: another
// process holds the hot-key state, or keystay itself was stopped.
class KeystayLetGoTest : public KeystayRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeystayLetGoTest, AKeystayStillRestoringAtShutdownIsLetGoAndFinishesOnItsOwn) {
    // In one case keystay is stopped; in the other the test holds a shared lock on the state file,
    // so keystay's restoring write cannot go ahead.
    const bool stopped = GetParam();
    make(binFolder);
    ASSERT_TRUE(launchAndWait());
    const pid_t pid = *shortcuts->process();
    platform::posix::UniqueFd state;
    if (stopped) {
        int status = 0;
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        // Waiting with WUNTRACED makes sure keystay really is stopped before the shutdown starts.
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    } else {
        state.reset(::open(path("symbolic-hotkeys").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(state);
        ASSERT_EQ(::flock(state.get(), LOCK_SH), 0);
    }
    const auto started = steady_clock::now();
    shortcuts->shutdown();
    // Shutdown must return within exitLimit plus a second of slack, even though keystay has not
    // finished.
    EXPECT_LT(since(started), RegisteredShortcuts::exitLimit + 1);
    EXPECT_EQ(shortcuts->childCount(), 0u);
    EXPECT_EQ(platform::posix::reapChild(pid, false).state, platform::posix::ChildState::running)
        << "never signalled";
    EXPECT_EQ(hotKeys(), "0.0.");

    // Dropping the descriptor releases the lock. SIGCONT resumes a stopped keystay and does
    // nothing to a running one.
    state.reset();
    ::kill(pid, SIGCONT);
    const auto ended = platform::posix::reapChild(pid, true);
    EXPECT_EQ(ended.state, platform::posix::ChildState::exited);
    // Left to itself, keystay finishes its write, exits with success and restores the state.
    EXPECT_TRUE(ended.status.succeeded());
    EXPECT_EQ(hotKeys(), "1.1.");
}

INSTANTIATE_TEST_SUITE_P(Holds, KeystayLetGoTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("Stopped") : std::string("StateLocked");
});

// An answer other than "1", or none, stops the shortcuts; the next launch waits 2 s.
class KeystayRetryTest : public KeystayRunTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(KeystayRetryTest, AFailedLaunchIsRetriedTwoSecondsAfterItsStop) {
    make(standIn(GetParam()));
    shortcuts->update(true);
    ASSERT_TRUE(waitFor([&] { return !shortcuts->process(); }));
    const auto stopped = steady_clock::now();
    EXPECT_FALSE(shortcuts->available());
    EXPECT_EQ(launches(), 1u);
    // Wanted passes every 0.1 s for 1.9 s after the stop launch nothing, because the 2 s wait has
    // not passed.
    while (since(stopped) < 1.9) {
        shortcuts->update(true);
        waitFor([] { return false; }, 0.1);
    }
    EXPECT_EQ(launches(), 1u);
    ASSERT_TRUE(waitFor(
        [&] {
            shortcuts->update(true);
            return launches() == 2;
        },
        5));
    // The second launch comes no earlier than about 2 s after the stop, allowing 0.05 s of timing
    // slack.
    EXPECT_GE(since(stopped), 1.95);
}

INSTANTIATE_TEST_SUITE_P(Answers, KeystayRetryTest,
                         ::testing::Values("printf 0\nexec cat >/dev/null", "exit 4"),
                         [](const auto& info) {
                             return info.index == 0 ? std::string("AnswersZero")
                                                    : std::string("ExitsFour");
                         });

TEST_F(KeystayRunTest, AStatusByteAfterTwoSecondsComesTooLate) {
    // The status byte is sent 2.5 s after launch, later than the 2 s the switcher waits for it.
    make(standIn("sleep 2.5\nprintf 1\nexec cat >/dev/null"));
    const auto started = steady_clock::now();
    shortcuts->update(true);
    ASSERT_TRUE(waitFor([&] { return !shortcuts->process(); }));
    // The launch is given up at the status deadline, not when the script ends.
    EXPECT_GE(since(started), 1.95);
    EXPECT_TRUE(waitFor([&] { return shortcuts->childCount() == 0; }, 5));
    EXPECT_FALSE(shortcuts->available());
}

TEST_F(KeystayRunTest, KeystayGivesCommandTabBackEightSecondsAfterThePassesStop) {
    make(binFolder);
    // After this no wanted pass is made, so keystay hears nothing.
    ASSERT_TRUE(launchAndWait());
    const auto lastPass = steady_clock::now();
    ASSERT_EQ(hotKeys(), "0.0.");
    ASSERT_TRUE(waitFor([&] { return !shortcuts->process(); }, 30)) << "its end is reported";
    // Its end is reported only after keystay's silence limit, so no earlier than 7.5 s.
    EXPECT_GE(since(lastPass), 7.5);
    EXPECT_EQ(hotKeys(), "1.1.");
    EXPECT_FALSE(shortcuts->available());
}

TEST_F(KeystayRunTest, KeystayGivesCommandTabBackWhenItsHostIsKilled) {
    // shortcut-host is run directly. The test reads its standard output until it announces that it
    // holds Command-Tab.
    auto output = platform::posix::makePipe();
    ASSERT_TRUE(output);
    SpawnRequest request((binFolder / "shortcut-host").string());
    request.standardOutput = output->write.get();
    auto host = ChildProcess::spawn(request);
    ASSERT_TRUE(host);
    // With our copy of the write end closed, the read fails once the host's output closes, and the
    // loop breaks instead of waiting for the deadline.
    output->write.reset();
    std::string said;
    const auto announced = steady_clock::now() + 20s;
    // Reads one byte at a time until a newline, a failed read, or 20 s without data.
    while (said.find('\n') == std::string::npos) {
        ::pollfd ready{output->read.get(), POLLIN, 0};
        char byte = 0;
        if (platform::posix::pollUntil(std::span(&ready, 1), announced) <= 0 ||
            platform::posix::readSome(output->read.get(), &byte, 1) != 1u) {
            break;
        }
        said.push_back(byte);
    }
    ASSERT_EQ(said, "available\n");
    EXPECT_EQ(hotKeys(), "0.0.");

    ASSERT_TRUE(host->kill(SIGKILL));
    // The host is killed without warning. keystay must notice that on its own and put the state
    // back, so the test polls the file for up to 20 s.
    ASSERT_TRUE(host->wait(steady_clock::now() + 20s));
    const auto deadline = steady_clock::now() + 20s;
    while (hotKeys() != "1.1." && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(hotKeys(), "1.1.");
}

} // namespace
