// The preview connection with real worker processes: this test program launched as the worker
// (over the test's desktop file) or as a scripted peer that breaks the protocol, on the real
// threaded runtime.

#include "tests/app/PreviewWorkerProgram.h"

#include "SwitcherApp/PreviewConnection.h"
#include "platform/posix/ThreadScheduler.h"

#include <csignal>
#include <map>

#include <sys/stat.h>
#include <sys/wait.h>

using namespace SwitcherApp;
using platform::sim::WindowSpec;
using previewtest::DesktopFileTest;
using Retirement = PreviewConnection::Retirement;

int main(int argc, char** argv) {
    return previewtest::testMain(argc, argv);
}

namespace {

using Clock = std::chrono::steady_clock;

PreviewCommand inventory(std::vector<std::uint32_t> ids) {
    PreviewCommand command;
    command.inventoryIDs = std::move(ids);
    return command;
}

PreviewCommand capture(std::uint32_t window, std::int32_t pid) {
    return PreviewCommand{0, {}, window, pid, 512, 288};
}

std::size_t countEntries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

class PreviewConnectionTest : public DesktopFileTest {
protected:
    void SetUp() override {
        DesktopFileTest::SetUp();
        scheduler = std::make_unique<platform::posix::ThreadScheduler>();
        connection = PreviewConnection::make(*scheduler, previewtest::ownExecutable(),
                                             {std::string(PreviewWorker::argument)});
        connection->onStart = [this](std::int32_t pid) {
            pids.push_back(pid);
            events.push_back("start");
        };
        connection->onExit = [this](std::int32_t status) {
            events.push_back("exit " + std::to_string(status));
        };
        connection->onDetached = [this](std::int32_t pid, Retirement reason) {
            EXPECT_EQ(pid, pids.back());
            events.push_back("detached " + std::to_string(static_cast<int>(reason)));
        };
        connection->onDrained = [this](std::int32_t) { events.push_back("drained"); };
    }
    void TearDown() override {
        connection->shutdown();
        connection.reset();
        scheduler.reset();
        DesktopFileTest::TearDown();
    }

    // Launches the next workers as a peer playing `script`; an empty one: as the real worker.
    static void peer(const std::string& script) {
        if (script.empty()) {
            ::unsetenv(previewtest::peerVariable);
        } else {
            ::setenv(previewtest::peerVariable, script.c_str(), 1);
        }
    }

    // Sends a request as request number `results.size() + 1`; its progress and final reply
    // land in `events` as "rN phase P" and "rN final E", its result in `results`.
    bool send(PreviewCommand command) {
        const std::size_t n = ++requests;
        const std::string name = "r" + std::to_string(n);
        PreviewConnection::Completion completion = [this, n,
                                                    name](PreviewConnection::Result result) {
            events.push_back(name + " final " + std::to_string(result.reply.error));
            EXPECT_TRUE(results.emplace(n, std::move(result)).second) << name << " twice";
            if (onFinal) {
                onFinal(name);
            }
        };
        const bool sent = connection->request(
            std::move(command),
            [this, name](std::int64_t phase) {
                events.push_back(name + " phase " + std::to_string(phase));
            },
            std::move(completion));
        // Taken only when sent; refused, it is still ours and owed to nobody.
        EXPECT_EQ(static_cast<bool>(completion), !sent);
        if (!sent) {
            completion.dismiss();
        }
        return sent;
    }

    // Runs the main loop until `condition` holds or `seconds` have passed.
    bool runUntil(const std::function<bool()>& condition, double seconds = 30) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        platform::Timer tick = scheduler->mainLoop().makeTimer(0.005, 0.005, [] {});
        scheduler->mainLoop().runUntil([&] { return condition() || Clock::now() >= deadline; });
        return condition();
    }
    void runFor(double seconds) {
        runUntil([] { return false; }, seconds);
    }
    bool happened(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    bool awaitEvent(const std::string& event) {
        const bool seen = runUntil([&] { return happened(event); });
        EXPECT_TRUE(seen) << "no \"" << event << "\" in " << testing::PrintToString(events);
        return seen;
    }
    // The events from the first `event` on.
    std::vector<std::string> eventsFrom(const std::string& event) const {
        return {std::find(events.begin(), events.end(), event), events.end()};
    }
    bool simFile(const std::string& name) const {
        return std::filesystem::exists(folder() / "sim" / name);
    }
    void touchSimFile(const std::string& name) { previewtest::touch(folder() / "sim" / name); }

    std::unique_ptr<platform::posix::ThreadScheduler> scheduler;
    std::shared_ptr<PreviewConnection> connection;
    std::vector<std::string> events;
    std::vector<std::int32_t> pids;
    std::map<std::size_t, PreviewConnection::Result> results;
    std::size_t requests = 0;
    // Called after each final reply was recorded, with its request's name.
    std::function<void(const std::string&)> onFinal;
};

TEST_F(PreviewConnectionTest, RoutesProgressAndFinalRepliesOfTheRealWorker) {
    makeDesktop();
    ASSERT_TRUE(send(inventory({window})));
    ASSERT_TRUE(awaitEvent("r1 final 0"));
    ASSERT_TRUE(send(capture(window, pid)));
    ASSERT_TRUE(awaitEvent("r2 final 0"));
    EXPECT_EQ(events, (std::vector<std::string>{"start", "r1 phase 1", "r1 phase 2", "r1 phase 3",
                                                "r1 final 0", "r2 phase 1", "r2 phase 2",
                                                "r2 phase 4", "r2 final 0"}));
    EXPECT_EQ(results.at(1).reply.windows, (std::vector<PreviewOwner>{{window, pid}}));
    const auto& image = results.at(2).image;
    ASSERT_TRUE(image && image->pixels);
    EXPECT_EQ(image->pixels->width, 512);
    EXPECT_EQ(image->pixels->height, 256);
    EXPECT_EQ(connection->pendingCount(), 0u);
}

TEST_F(PreviewConnectionTest, RetiringABusyWorkerEndsItsRequestsAtOnceAndLetsItFinishThem) {
    makeDesktop();
    // The peer answers both captures once told to, and checks before each final reply that its
    // input is still open.
    peer("read; read; progress 1 1; progress 2 1; wait go; eof-check early; final 1 0;"
         "wait go2; eof-check early; final 2 0");
    ASSERT_TRUE(send(capture(window, pid)));
    ASSERT_TRUE(send(capture(window, pid)));
    ASSERT_TRUE(awaitEvent("r2 phase 1"));
    ASSERT_TRUE(connection->retire(Retirement::deadline));
    // At once and in ascending serials.
    EXPECT_EQ(eventsFrom("detached 2"),
              (std::vector<std::string>{"detached 2", "r1 final -20005", "r2 final -20005"}));
    EXPECT_LT(results.at(1).reply.serial, results.at(2).reply.serial);
    EXPECT_EQ(connection->pendingCount(), 2u);

    touchSimFile("go");
    ASSERT_TRUE(runUntil([&] { return connection->pendingCount() == 1; }));
    // Time for a close that came too early to reach the peer.
    runFor(0.05);
    touchSimFile("go2");
    ASSERT_TRUE(awaitEvent("drained"));
    EXPECT_FALSE(simFile("early"));
    EXPECT_TRUE(simFile("peer-ended"));
    // The real replies were swallowed, and a drained worker is no current one that exited.
    EXPECT_EQ(eventsFrom("detached 2").size(), 4u) << testing::PrintToString(events);
    EXPECT_EQ(connection->lastExitedPID(), 0);
}

TEST_F(PreviewConnectionTest, KillsACurrentWorkerThatBreaksTheProtocol) {
    makeDesktop();
    const struct {
        const char* name;
        const char* script;
        PreviewCommand command;
        std::vector<std::string> events; // after "start"
    } cases[] = {
        {"a phase again",
         "read; progress 1 1; progress 1 1; wait never",
         capture(window, pid),
         {"r phase 1", "exit 9", "r final -20001"}},
        {"phase 3 for a capture",
         "read; progress 1 3; wait never",
         capture(window, pid),
         {"exit 9", "r final -20001"}},
        {"phase 4 for an inventory",
         "read; progress 1 4; wait never",
         inventory({window}),
         {"exit 9", "r final -20001"}},
        {"a body that is no property list",
         "read; garbage; wait never",
         capture(window, pid),
         {"exit 9", "r final -20001"}},
        {"a frame beyond 2 MiB",
         "read; oversized; wait never",
         capture(window, pid),
         {"exit 9", "r final -20001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer(c.script);
        events.clear();
        ASSERT_TRUE(send(c.command));
        const std::string request = "r" + std::to_string(requests);
        ASSERT_TRUE(awaitEvent(request + " final -20001"));
        std::vector<std::string> expected{"start"};
        for (std::string event : c.events) {
            if (event.starts_with("r ")) {
                event.replace(0, 1, request);
            }
            expected.push_back(event);
        }
        EXPECT_EQ(events, expected);
        EXPECT_EQ(connection->lastExitReason(), Retirement::transport);
        EXPECT_EQ(connection->lastExitedPID(), pids.back());
    }
}

TEST_F(PreviewConnectionTest, IgnoresBrokenProgressFromADrainingWorker) {
    makeDesktop();
    peer("read; progress 1 1; wait go; progress 1 1; progress 1 3; final 1 0");
    ASSERT_TRUE(send(capture(window, pid)));
    ASSERT_TRUE(awaitEvent("r1 phase 1"));
    ASSERT_TRUE(connection->retire(Retirement::deadline));
    touchSimFile("go");
    ASSERT_TRUE(awaitEvent("drained"));
    // Not killed: it ended by itself at the end of its input, after its final reply.
    EXPECT_TRUE(simFile("peer-ended"));
    EXPECT_EQ(events, (std::vector<std::string>{"start", "r1 phase 1", "detached 2",
                                                "r1 final -20005", "drained"}));
}

TEST_F(PreviewConnectionTest, ReportsAWorkersEndBeforeItsRequestsFailAndMayLaunchTheNextOne) {
    makeDesktop();
    const struct {
        const char* name;
        const char* script;
        std::optional<Retirement> terminate;
        std::string exit;
        Retirement reason;
    } cases[] = {
        {"exits by itself", "read; read; exit 3", std::nullopt, "exit 3", Retirement::unexpected},
        {"terminated", "read; read; wait never", Retirement::lifecycle, "exit 9",
         Retirement::lifecycle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer(c.script);
        events.clear();
        const std::string r1 = "r" + std::to_string(requests + 1);
        const std::string r2 = "r" + std::to_string(requests + 2);
        const std::string r3 = "r" + std::to_string(requests + 3);
        ASSERT_TRUE(send(capture(window, pid)));
        ASSERT_TRUE(send(capture(window, pid)));
        // The first completion sends the next request at once: a new worker takes it.
        onFinal = [&](const std::string& name) {
            if (name == r1) {
                peer("read; wait never");
                EXPECT_TRUE(send(inventory({})));
            }
        };
        if (c.terminate) {
            connection->terminate(*c.terminate);
        }
        ASSERT_TRUE(awaitEvent(r2 + " final -20001"));
        EXPECT_EQ(events, (std::vector<std::string>{"start", c.exit, r1 + " final -20001", "start",
                                                    r2 + " final -20001"}));
        EXPECT_EQ(connection->lastExitReason(), c.reason);
        EXPECT_EQ(connection->lastExitedPID(), pids[pids.size() - 2]);
        onFinal = nullptr;
        connection->terminate(Retirement::lifecycle);
        ASSERT_TRUE(awaitEvent(r3 + " final -20001"));
    }
}

TEST_F(PreviewConnectionTest, RefusesRequestsBeyondTheWorkersLimitsWithoutLaunchingOne) {
    makeDesktop();
    peer("read; read; read; wait never");
    EXPECT_FALSE(send(inventory(std::vector<std::uint32_t>(129, window))));
    EXPECT_TRUE(pids.empty());
    EXPECT_TRUE(send(inventory(std::vector<std::uint32_t>(128, window))));
    EXPECT_FALSE(send(inventory({window})));
    EXPECT_TRUE(send(capture(window, pid)));
    EXPECT_TRUE(send(capture(window, pid)));
    EXPECT_FALSE(send(capture(window, pid)));
    EXPECT_EQ(pids.size(), 1u);
    EXPECT_EQ(connection->pendingCount(), 3u);
    // A worker being ended takes nothing, and keeps the reason it is ended for.
    connection->terminate(Retirement::lifecycle);
    EXPECT_TRUE(connection->retiring());
    EXPECT_FALSE(send(inventory({})));
    connection->terminate(Retirement::deadline);
    ASSERT_TRUE(awaitEvent("r5 final -20001"));
    EXPECT_EQ(pids.size(), 1u);
    EXPECT_EQ(connection->lastExitReason(), Retirement::lifecycle);
}

TEST_F(PreviewConnectionTest, AShutdownDropsPendingRequestsUnansweredAndRefusesLaterOnes) {
    makeDesktop();
    peer("read; read; wait never");
    ASSERT_TRUE(send(inventory({window})));
    ASSERT_TRUE(send(capture(window, pid)));
    connection->shutdown();
    EXPECT_EQ(connection->pendingCount(), 0u);
    EXPECT_EQ(connection->workerCount(), 0u);
    EXPECT_FALSE(send(capture(window, pid)));
    runFor(0.2);
    EXPECT_TRUE(results.empty()) << testing::PrintToString(events);
    EXPECT_EQ(pids.size(), 1u);
}

TEST_F(PreviewConnectionTest, NumbersRequestsOnAcrossWorkers) {
    makeDesktop();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(send(inventory({window})));
        const std::string name = "r" + std::to_string(requests);
        ASSERT_TRUE(awaitEvent(name + " final 0"));
        EXPECT_EQ(results.at(requests).reply.serial, requests);
        if (round == 0) {
            connection->terminate(Retirement::lifecycle);
            ASSERT_TRUE(awaitEvent("exit 9"));
        } else if (round == 1) {
            ASSERT_TRUE(connection->retire(Retirement::lifecycle));
            ASSERT_TRUE(awaitEvent("drained"));
        }
    }
    EXPECT_EQ(pids.size(), 3u);
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_NE(pids[1], pids[2]);
}

// Two captures that never complete, one after the other, each retired at its deadline: the
// first worker would drain for ever, and the second retirement would wait for it for good. The
// second retirement kills the first worker instead and applies once that worker's end is seen.
TEST_F(PreviewConnectionTest, PreviewsGoOnAfterTwoHungWorkers) {
    makeDesktop([](platform::sim::SceneBuilder& scene) {
        scene.scene().windows.front().capture.hung = true;
    });
    const auto hangACapture = [&] {
        ASSERT_TRUE(send(inventory({window})));
        ASSERT_TRUE(awaitEvent("r" + std::to_string(requests) + " final 0"));
        ASSERT_TRUE(send(capture(window, pid)));
        ASSERT_TRUE(awaitEvent("r" + std::to_string(requests) + " phase 4"));
    };
    hangACapture();
    ASSERT_TRUE(connection->retire(Retirement::deadline));
    EXPECT_TRUE(happened("r2 final -20005"));
    hangACapture();
    EXPECT_FALSE(connection->retire(Retirement::deadline));
    // While the retirement waits, nothing is sent.
    EXPECT_FALSE(send(inventory({window})));
    ASSERT_TRUE(awaitEvent("drained"));
    EXPECT_EQ(eventsFrom("drained"),
              (std::vector<std::string>{"drained", "detached 2", "r4 final -20005"}));

    editWindow(window, [](WindowSpec& w) { w.capture.hung = false; });
    ASSERT_TRUE(send(inventory({window})));
    ASSERT_TRUE(awaitEvent("r6 final 0"));
    ASSERT_TRUE(send(capture(window, pid)));
    ASSERT_TRUE(awaitEvent("r7 final 0"));
    EXPECT_EQ(pids.size(), 3u);
}

// A request pipe is closed once, by its owner: a descriptor that takes the number of a closed
// pipe must never be closed by a second close of that pipe when its worker ends. Peers hold
// their end until told to go, after the connection closed their input, so the descriptors that
// the test opens meanwhile take the freed numbers.
TEST_F(PreviewConnectionTest, ClosesEachRequestPipeOnce) {
    makeDesktop();
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    std::vector<platform::posix::UniqueFd> sentinels;
    const auto occupyFreedNumbers = [&](const std::string& inputEnded) {
        ASSERT_TRUE(runUntil([&] { return simFile(inputEnded); }));
        for (int i = 0; i < 4; ++i) {
            sentinels.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
    };
    // A drained worker: its input is closed as soon as it owes nothing.
    peer("read; final 1 0; eof a-ended; wait go-a");
    ASSERT_TRUE(send(inventory({window})));
    ASSERT_TRUE(awaitEvent("r1 final 0"));
    ASSERT_TRUE(connection->retire(Retirement::lifecycle));
    occupyFreedNumbers("a-ended");
    touchSimFile("go-a");
    ASSERT_TRUE(awaitEvent("drained"));
    // An idle current worker retired while another one drains: its input is closed at once.
    peer("read; final 1 0; wait never");
    ASSERT_TRUE(send(inventory({window})));
    ASSERT_TRUE(awaitEvent("r2 final 0"));
    ASSERT_TRUE(connection->retire(Retirement::lifecycle));
    peer("read; final 1 0; eof b-ended; wait go-b");
    ASSERT_TRUE(send(inventory({window})));
    ASSERT_TRUE(awaitEvent("r3 final 0"));
    EXPECT_FALSE(connection->retire(Retirement::lifecycle));
    occupyFreedNumbers("b-ended");
    touchSimFile("go-b");
    ASSERT_TRUE(runUntil([&] {
        return happened("exit 0") && std::count(events.begin(), events.end(), "drained") == 2;
    }));
    runFor(0.1);

    for (const auto& sentinel : sentinels) {
        struct stat status {};
        ASSERT_EQ(::fstat(sentinel.get(), &status), 0) << "descriptor " << sentinel.get();
        EXPECT_EQ(status.st_rdev, null.st_rdev);
    }
}

TEST_F(PreviewConnectionTest, TwentyLaunchesLeaveDescriptorsThreadsAndChildrenAsTheyWere) {
    makeDesktop();
    std::size_t ends = 0;
    connection->onDrained = [&](std::int32_t) { ++ends; };
    connection->onExit = [&](std::int32_t) { ++ends; };
    const auto launchAndEnd = [&](int round) {
        ASSERT_TRUE(send(inventory({window})));
        ASSERT_TRUE(awaitEvent("r" + std::to_string(requests) + " final 0"));
        const std::size_t before = ends;
        if (round % 2 == 0) {
            ASSERT_TRUE(connection->retire(Retirement::lifecycle));
        } else {
            connection->terminate(Retirement::lifecycle);
        }
        ASSERT_TRUE(runUntil([&] { return ends > before; }));
    };
    // The first round makes what lasts (the request pipe's queue).
    launchAndEnd(0);
    const std::size_t descriptors = countEntries("/proc/self/fd");
    const std::size_t threads = countEntries("/proc/self/task");
    for (int round = 1; round <= 20; ++round) {
        launchAndEnd(round);
    }
    EXPECT_EQ(pids.size(), 21u);
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    // Not one child is left, not even one to collect.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
