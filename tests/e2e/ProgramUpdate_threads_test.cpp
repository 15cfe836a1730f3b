// The update relaunch of the tovaline program meeting a termination: a SIGTERM (a logout) or the
// script's end while the update waits, once the window order is saved, or while the program
// replaces itself, quits it in order. Whenever no relaunch follows (one that cannot run too), no
// window-order receipt is left for the next start.
#include "tests/e2e/ProgramFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace platform::posix;
using namespace e2e;
using std::chrono::steady_clock;

// A signal ends the program within the shutdown's 3 s and a little.
constexpr auto quitLimit = std::chrono::milliseconds(3500);

// The status of the program once it has ended, at the latest at `deadline`; none while it runs.
std::optional<ExitStatus> endsBy(StartedProgram& started, steady_clock::time_point deadline) {
    for (;;) {
        siginfo_t info{};
        // Only looks: finish() collects it.
        if (::waitid(P_PID, static_cast<id_t>(started.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                0 &&
            info.si_pid != 0) {
            return started.finish();
        }
        if (steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Whether the times of the printed lines go back: a relaunched program counts from 0 again.
bool timesGoBack(const std::string& printed) {
    double last = 0;
    for (const std::string& line : lines(printed)) {
        double time = 0;
        if (std::sscanf(line.c_str(), "[%lf]", &time) == 1) {
            if (time < last) {
                return true;
            }
            last = time;
        }
    }
    return false;
}

class ProgramUpdateTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        bundle = updatableBundle();
        ::setenv("TOVALINE_SIM_SCENE", TOVALINE_SOURCE_DIR "/examples/demo-scene.json", 1);
    }
    // The updatable program started with a script that has Accessibility granted, waits for the
    // switcher and the update offered, then goes on with `rest`.
    std::unique_ptr<StartedProgram> start(const std::string& rest) {
        ::setenv("TOVALINE_SIM_SCRIPT",
                 script("+1 grant accessibility\nawait ready 10\nawait update 10\n" + rest).c_str(),
                 1);
        return std::make_unique<StartedProgram>((bundle / "tovaline").string());
    }
    // The program ended by `deadline` as an ordinary quit: status 0, Command-Tab given back,
    // neither keystay nor the preview worker left, no receipt and no relaunch record.
    void expectOrdinaryQuit(StartedProgram& started, steady_clock::time_point deadline) {
        const std::optional<ExitStatus> status = endsBy(started, deadline);
        ASSERT_TRUE(status) << "still running\n" << started.printed();
        EXPECT_TRUE(status->exited() && status->code == 0)
            << status->code << " " << status->signal << "\n"
            << started.printed();
        EXPECT_EQ(hotKeys(), "1.1.");
        EXPECT_FALSE(processNames(folder())) << "keystay or the preview worker is left";
        EXPECT_FALSE(holdsFile(folder(), "order.json"));
        EXPECT_FALSE(holdsFile(folder(), "relaunch.json"));
    }

    std::filesystem::path bundle;
};

// ---- While the update waits for the open session

struct WaitCase {
    const char* name;
    // The script after the choice of Update, with Command still held.
    const char* rest;
    int signals;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateWaitTest : public ProgramUpdateTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(UpdateWaitTest, ATerminationQuitsInOrderWithoutARelaunch) {
    const WaitCase& c = GetParam();
    auto started = start(std::string("+0.5 hold cmd\npress tab\nawait panel\n+0.3 menu open\n"
                                     "menu choose Update\n") +
                         c.rest);
    ASSERT_TRUE(started->readUntil("menu choose Update")) << started->printed();
    // The relaunch is pending, waiting for the session to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto terminated = steady_clock::now();
    for (int i = 0; i < c.signals; ++i) {
        started->signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The script's end comes with its last line.
    if (c.signals == 0) {
        ASSERT_TRUE(started->readUntil("press right", 5)) << started->printed();
        terminated = steady_clock::now();
    }
    expectOrdinaryQuit(*started, terminated + quitLimit);
    EXPECT_FALSE(timesGoBack(started->printed())) << "relaunched\n" << started->printed();
}

INSTANTIATE_TEST_SUITE_P(Terminations, UpdateWaitTest,
                         ::testing::Values(WaitCase{"TwoSigterms", "+60 release cmd\n", 2},
                                           WaitCase{"ScriptEnd", "+0.5 press right\n", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- At the moment a file of the relaunch appears

struct MomentCase {
    const char* name;
    // The folder, under the test folder, and the name of the file.
    const char* folder;
    const char* file;
    // The time from the signal to the end.
    steady_clock::duration limit;
};

void PrintTo(const MomentCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateMomentTest : public ProgramUpdateTest,
                         public ::testing::WithParamInterface<MomentCase> {};

TEST_P(UpdateMomentTest, ASigtermQuitsInOrderAndTheNextStartIsAnOrdinaryOne) {
    const MomentCase& c = GetParam();
    const std::filesystem::path watched = folder() / c.folder;
    // The receipt's folder as the first save would make it, so that it can be watched.
    std::filesystem::create_directories(watched);
    std::filesystem::permissions(watched, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const UniqueFd events(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(events);
    ASSERT_GE(::inotify_add_watch(events.get(), watched.c_str(), IN_CREATE | IN_MOVED_TO), 0);

    auto started = start("+0.5 menu open\nmenu choose Update\n+60 press right\n");
    bool seen = false;
    while (!seen) {
        pollfd readable{events.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 30'000), 1) << c.file << " never appeared";
        alignas(inotify_event) char buffer[4096];
        const ssize_t count = ::read(events.get(), buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        for (ssize_t at = 0; at < count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            seen = seen || (event->len > 0 && std::string(event->name) == c.file);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    started->signal(SIGTERM);
    expectOrdinaryQuit(*started, steady_clock::now() + c.limit);

    // A start by hand: not an update relaunch, so the setup window asks for Accessibility.
    ::setenv("TOVALINE_SIM_SCRIPT", script("").c_str(), 1);
    const ProgramRun next = runTovaline({}, "", (bundle / "tovaline").string());
    EXPECT_TRUE(next.status.exited() && next.status.code == 0) << next.output << next.errors;
    EXPECT_NE(next.output.find("window: \"Tovaline\" Enable window switching"), std::string::npos)
        << next.output;
}

TEST_F(ProgramUpdateTest, ARelaunchThatCannotRunLeavesNoReceipt) {
    auto started = start("+0.5 menu open\nmenu choose Update\n+60 press right\n");
    // Running already; the relaunch finds nothing to run.
    std::filesystem::remove(bundle / "tovaline");
    const std::optional<ExitStatus> status =
        endsBy(*started, steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(status) << started->printed();
    EXPECT_TRUE(status->exited() && status->code == 1) << started->printed();
    EXPECT_FALSE(holdsFile(folder(), "order.json"));
    EXPECT_FALSE(holdsFile(folder(), "relaunch.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, UpdateMomentTest,
    ::testing::Values(
        MomentCase{"OrderSaved", "cache/local.Brackenor.buildcheck/update-window-order",
                   "order.json", quitLimit},
        // The relaunched program starts first; without the signal it would go on for a minute.
        MomentCase{"RelaunchUnderWay", "sim", "relaunch.json", std::chrono::seconds(30)}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
