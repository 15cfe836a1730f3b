// The tovaline program as a user starts it: its command line and its exit status.
#include "platform/posix/Process.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform::posix;

const std::string program = std::string(TOVALINE_BIN_DIR) + "/tovaline";

struct ProgramRun {
    ExitStatus status;
    std::string errors;
};

ProgramRun runTovaline(std::vector<std::string> arguments) {
    auto errors = makePipe();
    EXPECT_TRUE(errors.has_value());
    arguments.insert(arguments.begin(), program);
    SpawnRequest request(program, arguments);
    request.standardError = errors->write.get();
    const Spawned child = spawnProcess(request);
    EXPECT_TRUE(child) << "spawn: " << child.error;
    errors->write.reset();
    ProgramRun run;
    run.errors = readToEnd(errors->read.get(), 1 << 16).value_or("");
    run.status = reapChild(child.pid, true).status;
    return run;
}

class ProgramTest : public testsupport::TempFolderTest {};

TEST_F(ProgramTest, StartsAndEndsCleanlyWithoutArguments) {
    const ProgramRun run = runTovaline({});
    EXPECT_TRUE(run.status.succeeded()) << run.errors;
}

TEST_F(ProgramTest, RefusesAnyOtherCommandLine) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"--preview-worker", "extra"}, {""}}) {
        const ProgramRun run = runTovaline(arguments);
        EXPECT_TRUE(run.status.exited());
        EXPECT_NE(run.status.code, 0) << arguments.front();
        EXPECT_NE(run.errors.find("usage: tovaline"), std::string::npos) << run.errors;
    }
}

} // namespace
