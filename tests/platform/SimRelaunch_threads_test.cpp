// The relaunch after an update, in a real child process: the record is written, then the same
// process runs the program again with its arguments and environment; a program that cannot be
// run leaves no record behind and is logged.

#include "platform/posix/Process.h"
#include "platform/sim/DesktopUpdater.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace platform::posix;

using RelaunchTest = testsupport::TempFolderTest;

struct Relaunched {
    pid_t pid = -1;
    std::string output;
    int status = 0;
};

// Forks a child that relaunches itself as `executable` with its standard output and its log on a
// pipe; a relaunch that returns ends the child with 3.
Relaunched relaunchInChild(const std::string& executable, const std::string& script) {
    std::optional<Pipe> pipe = makePipe();
    EXPECT_TRUE(pipe);
    Relaunched result;
    result.pid = ::fork();
    if (result.pid == 0) {
        ::dup2(pipe->write.get(), STDOUT_FILENO);
        ::dup2(pipe->write.get(), STDERR_FILENO);
        ::setenv("TOVALINE_LOG", "stderr", 1);
        ::setenv("RELAUNCH_MARK", "kept", 1);
        platform::sim::relaunchProcess(executable, {"sh", "-c", script, "sh", "first arg"}, 7);
        ::_exit(3);
    }
    pipe->write.reset();
    result.output = readToEnd(pipe->read.get(), 1 << 16).value_or("<read failed>");
    int status = 0;
    EXPECT_EQ(::waitpid(result.pid, &status, 0), result.pid);
    result.status = status;
    return result;
}

TEST_F(RelaunchTest, TheRelaunchRunsTheProgramAgainInTheSameProcess) {
    const Relaunched run = relaunchInChild(
        "/bin/sh", "echo \"$$ $RELAUNCH_MARK $1\"; cat \"$TOVALINE_SIM_DIR/relaunch.json\"");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    const std::string pid = std::to_string(run.pid);
    EXPECT_EQ(run.output, pid + " kept first arg\n{\"pid\":" + pid + ",\"scriptLine\":7}\n");
}

TEST_F(RelaunchTest, AFailedRelaunchLeavesNoRecordAndReturns) {
    const Relaunched run = relaunchInChild((folder() / "missing").string(), "exit 0");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 3);
    EXPECT_NE(run.output.find("The relaunch of " + (folder() / "missing").string() +
                              " failed: No such file or directory"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(path("sim") / "relaunch.json"));
}

} // namespace
