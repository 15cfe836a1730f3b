// The tovaline program as a user starts it: its command line and its exit status.
#include "platform/posix/Process.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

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

class ProgramTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ::setenv("TOVALINE_LOG", "stderr", 1); // the log lines come back on standard error
        ::unsetenv("TOVALINE_SIM_SCENE");
    }
};

// The catalog lines of a run's log, in order.
std::vector<std::string> catalogLines(const std::string& errors) {
    std::vector<std::string> lines;
    std::istringstream stream(errors);
    for (std::string line; std::getline(stream, line);) {
        const auto at = line.find("Catalog: ");
        if (at != std::string::npos) {
            lines.push_back(line.substr(at));
        }
    }
    return lines;
}

TEST_F(ProgramTest, StartsAndEndsCleanlyWithoutArguments) {
    const ProgramRun run = runTovaline({});
    EXPECT_TRUE(run.status.succeeded()) << run.errors;
}

TEST_F(ProgramTest, RunsTheCatalogOnTheDemoSceneAndLogsItsDestinations) {
    // Found next to the source tree without any setting. The demo scene has nine switchable
    // windows (its sheet is none, its window on the other Space is one) and one running
    // application without windows, offered as an entry.
    const ProgramRun run = runTovaline({});
    ASSERT_TRUE(run.status.succeeded()) << run.errors;
    const auto lines = catalogLines(run.errors);
    ASSERT_FALSE(lines.empty()) << run.errors;
    EXPECT_EQ(lines.back(), "Catalog: 10 validated window or running-application destinations")
        << run.errors;
}

TEST_F(ProgramTest, AMissingOrInvalidSceneIsAClearError) {
    const auto invalid = folder() / "invalid.json";
    std::ofstream(invalid) << "{\"schema\": 1, \"windows\": [{\"number\": 0}]}";
    for (const auto& scene : {folder() / "missing.json", invalid}) {
        ::setenv("TOVALINE_SIM_SCENE", scene.c_str(), 1);
        const ProgramRun run = runTovaline({});
        EXPECT_TRUE(run.status.exited());
        EXPECT_NE(run.status.code, 0) << scene;
        EXPECT_NE(run.errors.find("invalid scene " + scene.string()), std::string::npos)
            << run.errors;
    }
}

TEST_F(ProgramTest, ASceneThatIsNoRegularFileOrNestedTooDeeplyEndsWithAClearError) {
    // Before these were refused, a FIFO kept the program waiting, /dev/zero took all memory and
    // a deeply nested scene overflowed the stack.
    const auto deep = folder() / "deep.json";
    std::ofstream(deep) << "{\"extraListEntries\": [" << std::string(50'000, '[')
                        << std::string(50'000, ']') << "]}";
    const auto fifo = folder() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {deep, "nested too deeply"},
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const auto& [scene, problem] : cases) {
        ::setenv("TOVALINE_SIM_SCENE", scene.c_str(), 1);
        const ProgramRun run = runTovaline({});
        EXPECT_TRUE(run.status.exited() && run.status.code == 1) << scene << ": " << run.errors;
        EXPECT_NE(run.errors.find("invalid scene " + scene.string()), std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find(": " + problem), std::string::npos) << run.errors;
    }
}

TEST_F(ProgramTest, RefusesAnyOtherCommandLine) {
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"--help"}, {"--preview-worker", "extra"}, {""}}) {
        const ProgramRun run = runTovaline(arguments);
        EXPECT_TRUE(run.status.exited());
        EXPECT_NE(run.status.code, 0) << arguments.front();
        EXPECT_NE(run.errors.find("usage: tovaline"), std::string::npos) << run.errors;
    }
}

} // namespace
