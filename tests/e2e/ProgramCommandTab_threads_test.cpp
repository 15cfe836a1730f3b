// Command-Tab after the user quits: however keystay is held up or ended while the program quits,
// the program ends within its bound, whoever reads its output sees the end, and the system's
// Command-Tab comes back.

#include "tests/e2e/ProgramFixture.h"

#include <fcntl.h>
#include <sys/file.h>

namespace {

using namespace e2e;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Hold {
    stateLocked, // another process holds the hot-key state across the quit
    stopped,     // keystay is stopped across the quit
    killed,      // keystay was killed while it held Command-Tab off
};

class ProgramCommandTabTest : public ProgramTest, public ::testing::WithParamInterface<Hold> {
protected:
    // The state letter of a process ('T' once it is stopped).
    static char stateOf(pid_t pid) {
        const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t end = stat.rfind(')');
        return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
    }
    bool eventually(const std::function<bool()>& condition) {
        const auto deadline = steady_clock::now() + 20s;
        while (!condition() && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }
};

TEST_P(ProgramCommandTabTest, TheQuitEndsInTimeAndCommandTabComesBack) {
    ::setenv("TOVALINE_SIM_SCRIPT",
             script("grant accessibility\nawait ready 10\n+60 hold cmd\n").c_str(), 1);
    // A descriptor the program inherited from whoever started it, as a shell keeps copies of
    // the output: its reader sees the end once the program has ended.
    auto inherited = makePipe(true);
    ASSERT_TRUE(inherited);
    ASSERT_EQ(::fcntl(inherited->write.get(), F_SETFD, 0), 0);
    StartedProgram started;
    inherited->write.reset();
    ASSERT_TRUE(started.readUntil("Command-Tab: held by the switcher")) << started.printed();
    const pid_t pid = keystay();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(hotKeys(), "0.0.");

    UniqueFd state;
    // A stopped keystay goes on however the test ends.
    struct Resume {
        pid_t pid = -1;
        ~Resume() {
            if (pid > 0) {
                ::kill(pid, SIGCONT);
            }
        }
    } resume;
    switch (GetParam()) {
    case Hold::stateLocked:
        state.reset(::open((folder() / "symbolic-hotkeys").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(state);
        ASSERT_EQ(::flock(state.get(), LOCK_SH), 0);
        break;
    case Hold::stopped:
        resume.pid = pid;
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(eventually([&] { return stateOf(pid) == 'T'; }));
        break;
    case Hold::killed:
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        break;
    }
    const auto signalled = steady_clock::now();
    started.signal(SIGTERM);
    // Until the output ends: nobody but the program holds it.
    EXPECT_FALSE(started.readUntil("(never printed)", 10));
    const auto took = steady_clock::now() - signalled;
    const ExitStatus status = started.finish();
    EXPECT_TRUE(status.exited() && status.code == 0) << started.printed();
    EXPECT_LT(took, 3500ms);
    char byte = 0;
    EXPECT_EQ(readSome(inherited->read.get(), &byte, 1), 0u) << "nothing holds it any more";

    if (GetParam() == Hold::killed) {
        EXPECT_EQ(hotKeys(), "1.1.") << "at the program's end";
    } else {
        EXPECT_EQ(hotKeys(), "0.0.") << "keystay is still held up";
    }
    state.reset();
    if (resume.pid > 0) {
        ::kill(std::exchange(resume.pid, -1), SIGCONT);
    }
    EXPECT_TRUE(eventually([&] { return hotKeys() == "1.1."; })) << hotKeys();
    EXPECT_TRUE(eventually([&] { return !processNames(folder()); })) << "keystay is gone";
}

INSTANTIATE_TEST_SUITE_P(Holds, ProgramCommandTabTest,
                         ::testing::Values(Hold::stateLocked, Hold::stopped, Hold::killed),
                         [](const auto& info) {
                             switch (info.param) {
                             case Hold::stateLocked:
                                 return std::string("StateLocked");
                             case Hold::stopped:
                                 return std::string("KeystayStopped");
                             case Hold::killed:
                                 return std::string("KeystayKilled");
                             }
                             return std::string();
                         });

} // namespace
