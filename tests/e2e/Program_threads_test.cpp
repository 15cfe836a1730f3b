// The tovaline program as a user starts it: its command line, what it prints and its exit
// status.
#include "platform/posix/Process.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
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
    std::string output;
    std::string errors;
};

// Runs the program with `input` on its standard input (small enough for a pipe's buffer).
ProgramRun runTovaline(std::vector<std::string> arguments, const std::string& input = "") {
    auto output = makePipe();
    auto errors = makePipe();
    auto typed = makePipe();
    EXPECT_TRUE(output.has_value() && errors.has_value() && typed.has_value());
    EXPECT_TRUE(writeAll(typed->write.get(), input));
    typed->write.reset();
    arguments.insert(arguments.begin(), program);
    SpawnRequest request(program, arguments);
    request.standardInput = typed->read.get();
    request.standardOutput = output->write.get();
    request.standardError = errors->write.get();
    const Spawned child = spawnProcess(request);
    EXPECT_TRUE(child) << "spawn: " << child.error;
    typed->read.reset();
    output->write.reset();
    errors->write.reset();
    ProgramRun run;
    // Standard error stays small; reading it after standard output cannot block the child.
    run.output = readToEnd(output->read.get(), 1 << 20).value_or("");
    run.errors = readToEnd(errors->read.get(), 1 << 20).value_or("");
    run.status = reapChild(child.pid, true).status;
    return run;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

// A printed line without its "[S.SS] " time.
std::string untimed(const std::string& line) {
    static const std::regex time(R"(^\[[0-9]+\.[0-9]{2}\] )");
    std::smatch found;
    return std::regex_search(line, found, time) ? found.suffix().str() : "(no time) " + line;
}

// A destination line without its indent and number.
std::string unnumbered(const std::string& line) {
    static const std::regex number(R"(^  [0-9]+\. )");
    std::smatch found;
    return std::regex_search(line, found, number) ? found.suffix().str() : "(no number) " + line;
}

class ProgramTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ::setenv("TOVALINE_LOG", "stderr", 1); // the log lines come back on standard error
        ::unsetenv("TOVALINE_SIM_SCENE");
        ::unsetenv("TOVALINE_SIM_SCRIPT");
    }
    // Runs the program on a scene of one display with these applications and windows (the
    // contents of the two JSON arrays).
    ProgramRun runOnScene(const std::string& applications, const std::string& windows) {
        const auto scene = folder() / "scene.json";
        std::ofstream(scene) << R"({"schema": 1, "displays": [{}], "applications": [)"
                             << applications << R"(], "windows": [)" << windows << "]}";
        ::setenv("TOVALINE_SIM_SCENE", scene.c_str(), 1);
        return runTovaline({});
    }
};

// The catalog lines of a run's log, in order.
// The destination count of the catalog's last log line, as the log says it.
std::string lastLoggedCount(const std::string& errors) {
    std::string last = "(no catalog line)";
    std::istringstream stream(errors);
    for (std::string line; std::getline(stream, line);) {
        const auto at = line.find("Catalog: ");
        if (at != std::string::npos) {
            last = line.substr(at);
        }
    }
    return last;
}

std::string loggedCount(int destinations) {
    return "Catalog: " + std::to_string(destinations) +
           " validated window or running-application destinations";
}

TEST_F(ProgramTest, StartsAndEndsCleanlyWithoutArguments) {
    const ProgramRun run = runTovaline({});
    EXPECT_TRUE(run.status.succeeded()) << run.errors;
}

TEST_F(ProgramTest, PrintsTheCatalogOfTheDemoSceneMostRecentFirst) {
    // Found next to the source tree without any setting. The demo scene has nine switchable
    // windows (its sheet is none, its window on the other Space is one) and one running
    // application without windows, offered as an entry.
    const ProgramRun run = runTovaline({});
    ASSERT_TRUE(run.status.succeeded()) << run.errors;
    const auto printed = lines(run.output);
    ASSERT_EQ(printed.size(), 11u) << run.output;
    EXPECT_EQ(untimed(printed[0]), "catalog: 10 destinations");
    // The focused window, then the windows on screen at start-up, front to back.
    const std::vector<std::string> onScreen(printed.begin() + 1, printed.begin() + 8);
    EXPECT_EQ(onScreen, (std::vector<std::string>{
                            "  1. Harbor \u2014 New Message",
                            "  2. Harbor \u2014 Inbox",
                            "  3. Atlas \u2014 Start Page",
                            "  4. Quill \u2014 notes.txt",
                            "  5. Ledger \u2014 Budget 2026",
                            "  6. Ledger \u2014 Invoices",
                            "  7. Atlas \u2014 Release Notes",
                        }));
    // Never focused and not on screen: by catalog id, which depends on which pass merged first.
    std::set<std::string> rest;
    for (auto line = printed.begin() + 8; line != printed.end(); ++line) {
        rest.insert(unnumbered(*line));
    }
    EXPECT_EQ(rest, (std::set<std::string>{"Quill \u2014 todo.md (minimized)", "Tempo (no windows)",
                                           "Atlas \u2014 Reading List (Space 2)"}));
    // The catalog's own log line says the same count.
    EXPECT_EQ(lastLoggedCount(run.errors), loggedCount(10)) << run.errors;
}

TEST_F(ProgramTest, EndsOnlyOnceEveryApplicationIsDiscovered) {
    // A slow application whose palettes take a while to read and turn away before its two
    // windows: discovery goes quiet for longer than a moment, and the catalog is still
    // incomplete then.
    std::ostringstream windows;
    for (int palette = 0; palette < 3; ++palette) {
        windows << R"({"number": )" << 200 + palette
                << R"(, "owner": 502, "title": "Tools", "subrole": "AXFloatingWindow"}, )";
    }
    windows << R"({"number": 220, "owner": 502, "title": "Late 1"}, )"
            << R"({"number": 221, "owner": 502, "title": "Late 2"}, )"
            << R"({"number": 230, "owner": 501, "title": "Ready"})";
    const ProgramRun run = runOnScene(
        R"({"pid": 501, "name": "Quick"}, {"pid": 502, "name": "Crawl", "messageDelay": 0.03})",
        windows.str());
    ASSERT_TRUE(run.status.succeeded()) << run.errors;
    const auto printed = lines(run.output);
    ASSERT_EQ(printed.size(), 4u) << run.output;
    EXPECT_EQ(untimed(printed[0]), "catalog: 3 destinations");
    const std::set<std::string> destinations{unnumbered(printed[1]), unnumbered(printed[2]),
                                             unnumbered(printed[3])};
    EXPECT_EQ(destinations, (std::set<std::string>{"Quick \u2014 Ready", "Crawl \u2014 Late 1",
                                                   "Crawl \u2014 Late 2"}));
    EXPECT_EQ(lastLoggedCount(run.errors), loggedCount(3)) << run.errors;
}

TEST_F(ProgramTest, ADesktopWithoutApplicationsIsListedAtOnce) {
    // No application: no discovery to wait for, so no time-out either.
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = runOnScene("", "");
    ASSERT_TRUE(run.status.succeeded()) << run.errors;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const auto printed = lines(run.output);
    ASSERT_EQ(printed.size(), 1u) << run.output;
    EXPECT_EQ(untimed(printed[0]), "catalog: 0 destinations");
}

TEST_F(ProgramTest, SharesItsDesktopWithPreviewWorkersThroughTheDesktopFile) {
    const ProgramRun run =
        runOnScene(R"({"pid": 501, "name": "Quick"})", R"({"owner": 501, "title": "Shared"})");
    ASSERT_TRUE(run.status.succeeded()) << run.errors;
    struct stat status {};
    const auto file = folder() / "sim" / "desktop.json";
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_NE(testsupport::readFile(file).find("\"Shared\""), std::string::npos);
}

TEST_F(ProgramTest, StopsEarlyAfterTwentySecondsOfDiscovery) {
    // Far more windows than slow applications can be read in twenty seconds.
    std::ostringstream windows;
    for (int window = 0; window < 2000; ++window) {
        windows << (window == 0 ? "" : ", ") << R"({"number": )" << 1000 + window
                << R"(, "owner": )" << 501 + window % 4 << R"(, "title": "Window )" << window
                << R"("})";
    }
    std::ostringstream applications;
    for (int pid = 501; pid <= 504; ++pid) {
        applications << (pid == 501 ? "" : ", ") << R"({"pid": )" << pid
                     << R"(, "messageDelay": 0.03})";
    }
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = runOnScene(applications.str(), windows.str());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.status.succeeded()) << run.errors;
    EXPECT_GE(took, std::chrono::seconds(20));
    EXPECT_LT(took, std::chrono::seconds(40));
    const auto printed = lines(run.output);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(untimed(printed.back()), "catalog: stopped early, 4 applications still in discovery")
        << run.output;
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

// The printed lines without their times that `keep` accepts, in order.
std::vector<std::string> untimedLines(const std::string& output,
                                      const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> kept;
    for (const std::string& line : lines(output)) {
        if (line.starts_with("[") && keep(untimed(line))) {
            kept.push_back(untimed(line));
        }
    }
    return kept;
}

TEST_F(ProgramTest, TheDemoScriptSwitchesTwiceAndEndsCleanly) {
    // A quick switch goes back to the window used before; a held session with three Tabs goes
    // to the fourth window of the most-recently-used order, in another application.
    ::setenv("TOVALINE_SIM_SCRIPT", TOVALINE_SOURCE_DIR "/examples/demo-script.txt", 1);
    const ProgramRun run = runTovaline({});
    EXPECT_TRUE(run.status.exited() && run.status.code == 0) << run.output << run.errors;
    ASSERT_FALSE(lines(run.output).empty());
    EXPECT_EQ(untimed(lines(run.output).front()), "catalog: 10 destinations");
    const auto switches = untimedLines(run.output, [](const std::string& line) {
        return line == "release cmd" || line.starts_with("front: ");
    });
    EXPECT_EQ(switches, (std::vector<std::string>{"release cmd", "front: Harbor \"Inbox\"",
                                                  "release cmd", "front: Quill \"notes.txt\""}))
        << run.output;
}

TEST_F(ProgramTest, AScriptFileWithAWrongLineIsRefusedBeforeAnythingRuns) {
    const auto wrong = folder() / "wrong.txt";
    testsupport::writeFile(wrong, "hold cmd\n# Tab, misspelt\npress tabb\nrelease cmd\n");
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {wrong, " line 3: unknown key \"tabb\""},
        {folder() / "missing.txt", ": cannot be opened"},
    };
    for (const auto& [script, problem] : cases) {
        ::setenv("TOVALINE_SIM_SCRIPT", script.c_str(), 1);
        const ProgramRun run = runTovaline({});
        EXPECT_TRUE(run.status.exited() && run.status.code == 64) << script << ": " << run.errors;
        EXPECT_NE(run.errors.find("tovaline: script " + script.string() + problem),
                  std::string::npos)
            << run.errors;
        EXPECT_EQ(run.output, "") << script;
    }
}

TEST_F(ProgramTest, TypedLinesSkipAWrongOneAndAnAwaitThatTimesOutEndsTheRunWithStatus1) {
    ::setenv("TOVALINE_SIM_SCRIPT", "-", 1);
    const ProgramRun run =
        runTovaline({}, "hold cmd\nfly away\npress tab\nrelease cmd\nawait front\n"
                        "await front 0.5\npress tab\n");
    EXPECT_TRUE(run.status.exited() && run.status.code == 1) << run.output << run.errors;
    EXPECT_NE(run.errors.find("script line 2: unknown action \"fly\" (skipped)"), std::string::npos)
        << run.errors;
    // Nothing after the await that ran out of time is played.
    const auto played = untimedLines(
        run.output, [](const std::string& line) { return !line.starts_with("catalog: "); });
    EXPECT_EQ(played,
              (std::vector<std::string>{"hold cmd", "press tab", "release cmd", "await front",
                                        "front: Harbor \"Inbox\"", "await front 0.5",
                                        "await front: no new front window within 0.5 s"}))
        << run.output;
}

} // namespace
