// The tovaline program as a user starts it: its command line, what it prints and its exit
// status.
#include "tests/e2e/ProgramFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace platform::posix;
using namespace e2e;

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

TEST_F(ProgramTest, AnyCommandLineButThePreviewWorkersStartsTheApplication) {
    ::setenv("TOVALINE_SIM_SCRIPT", script("").c_str(), 1);
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{}, {"--help"}, {"--preview-worker", "extra"}}) {
        const ProgramRun run = runTovaline(arguments);
        EXPECT_TRUE(run.status.exited() && run.status.code == 0) << run.errors;
        // The demo scene starts without Accessibility.
        EXPECT_NE(run.output.find("] status: Accessibility permission required\n"),
                  std::string::npos)
            << run.output;
    }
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

TEST_F(ProgramTest, TheDemoSwitchesClosesQuitsAndEndsWithCommandTabGivenBack) {
    // The demo script as scripts/run plays it, its picture of the panel kept in the folder.
    std::string demo = testsupport::readFile(TOVALINE_SOURCE_DIR "/examples/demo-script.txt");
    const std::string picture = (folder() / "demo-panel.png").string();
    const auto at = demo.find("build/demo-panel.png");
    ASSERT_NE(at, std::string::npos);
    demo.replace(at, std::string("build/demo-panel.png").size(), picture);
    ::setenv("TOVALINE_SIM_SCRIPT", script(demo).c_str(), 1);
    const ProgramRun run = runTovaline({});
    EXPECT_TRUE(run.status.exited() && run.status.code == 0) << run.output << run.errors;

    // The window in front once each switch has settled: the last front line before the next
    // session or the menu.
    std::vector<std::string> fronts;
    std::string front;
    for (const std::string& line :
         untimedLines(run.output, [](const std::string&) { return true; })) {
        if (line.starts_with("front: ")) {
            front = line.substr(7);
        } else if ((line == "hold cmd" || line == "menu open") && !front.empty()) {
            fronts.push_back(front);
            front.clear();
        }
    }
    EXPECT_EQ(fronts,
              (std::vector<std::string>{"Harbor \"Inbox\"", "Quill \"notes.txt\"",
                                        "Harbor \"New Message\"", "Atlas \"Release Notes\""}))
        << run.output;
    // A panel is printed again whenever what it shows changes (a preview came late), so the
    // same header may follow itself within a session: such a reprint counts once.
    std::vector<std::string> shown;
    std::string panel;
    for (std::string& line : untimedLines(run.output, [](const std::string&) { return true; })) {
        if (line == "hold cmd") {
            panel.clear();
        } else if (line.starts_with("panel: ")) {
            if (line == panel) {
                continue;
            }
            panel = line;
        }
        if (line.starts_with("Command-Tab: ") || line.starts_with("alert: ") ||
            line.starts_with("panel: display 1, 10 cards, selected 3")) {
            shown.push_back(std::move(line));
        }
    }
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Command-Tab: held by the switcher",
                         "panel: display 1, 10 cards, selected 3",
                         "alert: Quit Tovaline? [Cancel] [Quit Tovaline]",
                         "alert: gone",
                         "Command-Tab: given back to the system",
                     }))
        << run.output;
    // A readable picture: a PNG whose header gives it a size.
    const std::string png = testsupport::readFile(picture);
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_NE(png.substr(16, 8), std::string(8, '\0'));
    EXPECT_FALSE(processNames(folder())) << "keystay is gone";
    EXPECT_EQ(hotKeys(), "1.1.");
}

TEST_F(ProgramTest, SigtermEndsARunningApplicationInOrderWithStatus0) {
    ::setenv("TOVALINE_SIM_SCRIPT",
             script("grant accessibility\nawait ready 10\n+60 hold cmd\n").c_str(), 1);
    StartedProgram started;
    // Until the switcher holds Command-Tab.
    ASSERT_TRUE(started.readUntil("Command-Tab: held by the switcher")) << started.printed();
    const auto signalled = std::chrono::steady_clock::now();
    started.signal(SIGTERM);
    const ExitStatus status = started.finish();
    const std::string& printed = started.printed();
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_TRUE(status.exited() && status.code == 0) << printed;
    // The shutdown answers within 3 s and one look at the preview requests.
    EXPECT_LT(took, std::chrono::milliseconds(3050 + 1000));
    EXPECT_NE(printed.find("Command-Tab: given back to the system"), std::string::npos) << printed;
    EXPECT_FALSE(holdsFile(folder(), "order.json")) << "an ordinary quit writes no receipt";
    EXPECT_FALSE(processNames(folder())) << "keystay is gone";
    EXPECT_EQ(hotKeys(), "1.1.");
}

TEST_F(ProgramTest, ChoosingUpdateRunsTheSameProcessAgainAsTheNewVersionAndGoesOnWithTheScript) {
    const auto bundle = updatableBundle();
    ::setenv("TOVALINE_SIM_SCENE", TOVALINE_SOURCE_DIR "/examples/demo-scene.json", 1);
    // The lines after the choice run in the relaunched program.
    ::setenv("TOVALINE_SIM_SCRIPT",
             script("+1 grant accessibility\nawait ready 10\nawait update 10\n"
                    // Atlas's "Reading List", on the second Space, is chosen and left again, so
                    // the order of use differs from the stacking order; the panel shows it.
                    "+0.5 hold cmd\npress tab\nawait panel\n+0.3 press left\npress left\n"
                    "+0.3 release cmd\nawait front\n+1 space 1 1\n"
                    "+1 hold cmd\npress tab\nawait panel\n+0.3 press escape\nrelease cmd\n"
                    "+0.5 menu open\nmenu choose Update\n"
                    "+2 hold cmd\npress tab\nawait panel\nrelease cmd\nawait front\n")
                 .c_str(),
             1);
    const ProgramRun run = runTovaline({}, "", (bundle / "tovaline").string());
    EXPECT_TRUE(run.status.exited() && run.status.code == 0) << run.output << run.errors;

    // Two starts of one process.
    const std::vector<std::string> pids = starts(run.errors);
    ASSERT_EQ(pids.size(), 2u) << run.errors;
    EXPECT_EQ(pids[0], pids[1]);
    const std::string info = testsupport::readFile(bundle / "Info.json");
    EXPECT_NE(info.find(R"("CFBundleShortVersionString": "1.1")"), std::string::npos) << info;
    const std::string printed = run.output;
    const auto chosen = printed.find("menu choose Update");
    ASSERT_NE(chosen, std::string::npos) << printed;
    // The first panel after the relaunch lists the cards in the order of the last one before
    // it, which is not the order a start on this desktop takes from the stacking (the first
    // panel of the run).
    const auto first = printed.find("panel: display 1");
    const auto before = printed.rfind("panel: display 1", chosen);
    const auto after = printed.find("panel: display 1", chosen);
    ASSERT_TRUE(before != std::string::npos && after != std::string::npos) << printed;
    const std::vector<std::string> order = panelCards(printed, before);
    EXPECT_EQ(order.size(), 10u) << printed;
    EXPECT_NE(order, panelCards(printed, first)) << printed;
    EXPECT_EQ(panelCards(printed, after), order) << printed;
    EXPECT_EQ(printed.find("menu choose Update", chosen + 1), std::string::npos)
        << "the relaunched program goes on after the choice";
    EXPECT_FALSE(holdsFile(folder(), "order.json")) << "the receipt was read and removed";
    EXPECT_FALSE(holdsFile(folder(), "relaunch.json"));
    EXPECT_FALSE(processNames(folder())) << "keystay is gone";
    EXPECT_EQ(hotKeys(), "1.1.");
}

TEST_F(ProgramTest, AnUpdateWhoseWindowOrderCannotBeSavedIsPostponedAndTheProgramKeepsRunning) {
    const auto bundle = updatableBundle();
    // Atlas has no launch date: its windows cannot be found again after a relaunch.
    std::string scene = testsupport::readFile(TOVALINE_SOURCE_DIR "/examples/demo-scene.json");
    const std::string launchDate = R"(, "launchDate": 1765880000)";
    const auto at = scene.find(launchDate);
    ASSERT_NE(at, std::string::npos);
    scene.replace(at, launchDate.size(), R"(, "launchDate": null)");
    testsupport::writeFile(folder() / "scene.json", scene);
    ::setenv("TOVALINE_SIM_SCENE", (folder() / "scene.json").c_str(), 1);
    ::setenv("TOVALINE_SIM_SCRIPT",
             script("+1 grant accessibility\nawait ready 10\nawait update 10\n+0.5 menu open\n"
                    "menu choose Update\n+2 hold cmd\npress tab\nawait panel\nrelease cmd\n")
                 .c_str(),
             1);
    const ProgramRun run = runTovaline({}, "", (bundle / "tovaline").string());
    EXPECT_TRUE(run.status.exited() && run.status.code == 0) << run.output << run.errors;
    EXPECT_EQ(starts(run.errors).size(), 1u) << run.errors;
    const auto postponed = run.output.find(
        "status: Update postponed \u2014 could not preserve window order. Try again.");
    ASSERT_NE(postponed, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("panel: display 1", postponed), std::string::npos)
        << "the switcher goes on working";
    EXPECT_FALSE(holdsFile(folder(), "order.json"));
    EXPECT_FALSE(processNames(folder())) << "keystay is gone";
}

// The program run as one of `pids` that no process has, where this test may choose the next pid
// (as root, through /proc/sys/kernel/ns_last_pid); none, with why in `skipped`, where it cannot.
// Another process may take the pid first, so a shell started in its place checks that it got it
// and only then becomes the program: each try runs the program as the pid or ends at once.
std::optional<ProgramRun> runAsOneOf(const std::vector<pid_t>& pids, pid_t& ran,
                                     std::string& skipped) {
    const UniqueFd lastPid(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
    if (::geteuid() != 0 || !lastPid) {
        skipped = "the next pid cannot be chosen here (it takes root and a writable "
                  "/proc/sys/kernel/ns_last_pid)";
        return std::nullopt;
    }
    const std::string becomeProgram = R"(test "$$" = "$1" || exit 97; exec "$0")";
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto free = std::ranges::find_if(
            pids, [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
        if (free == pids.end()) {
            skipped = "every pid the test may use is taken by a process of this machine";
            return std::nullopt;
        }
        const std::string before = std::to_string(*free - 1);
        if (::pwrite(lastPid.get(), before.data(), before.size(), 0) !=
            static_cast<ssize_t>(before.size())) {
            skipped = std::string("the next pid cannot be set: ") + std::strerror(errno);
            return std::nullopt;
        }
        ProgramRun run =
            runTovaline({"-c", becomeProgram, program, std::to_string(*free)}, "", "/bin/sh");
        if (!run.status.exited() || run.status.code != 97) {
            ran = *free;
            return run;
        }
    }
    skipped = "other processes took the pid first, 50 times in a row";
    return std::nullopt;
}

TEST_F(ProgramTest, StartedAtTheRealPidOfADemoApplicationItStillShowsEveryCard) {
    // Right after a boot, and in containers, pids are small: the program's own can be one that
    // an application of the demo desktop has in the scene. Harbor (502) is tried first: it is in
    // front and has two windows.
    const std::map<pid_t, std::string> demoApplications = {
        {501, "Atlas"}, {502, "Harbor"}, {503, "Quill"}, {504, "Ledger"}, {505, "Tempo"}};
    ::setenv("TOVALINE_SIM_SCRIPT",
             script("grant accessibility\nawait ready 10\n+0.5 hold cmd\npress tab\n"
                    "await panel\n+0.3 release cmd\nawait front\n")
                 .c_str(),
             1);
    pid_t pid = 0;
    std::string skipped;
    const auto run = runAsOneOf({502, 501, 503, 504, 505}, pid, skipped);
    if (!run) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_TRUE(run->status.exited() && run->status.code == 0) << run->output << run->errors;
    EXPECT_EQ(starts(run->errors), std::vector<std::string>{"tovaline[" + std::to_string(pid)})
        << run->errors;
    const auto panel = run->output.find("panel: display 1");
    ASSERT_NE(panel, std::string::npos) << run->output;
    EXPECT_EQ(run->output.substr(panel, 28), "panel: display 1, 10 cards, ") << run->output;
    const std::vector<std::string> cards = panelCards(run->output, panel);
    EXPECT_EQ(cards.size(), 10u) << run->output;
    const std::string& name = demoApplications.at(pid);
    EXPECT_TRUE(std::ranges::any_of(
        cards, [&](const std::string& card) { return card.starts_with(name + " \""); }))
        << name << " (pid " << pid << ") has its cards:\n"
        << run->output;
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
        runTovaline({}, "grant accessibility\nawait ready 10\nhold cmd\nfly away\npress tab\n"
                        "release cmd\nawait front\nawait front 0.5\npress tab\n");
    EXPECT_TRUE(run.status.exited() && run.status.code == 1) << run.output << run.errors;
    EXPECT_NE(run.errors.find("script line 4: unknown action \"fly\" (skipped)"), std::string::npos)
        << run.errors;
    // Nothing after the await that ran out of time is played. The front window may be printed
    // just before or just after the await that waits for it.
    const auto played = untimedLines(run.output, [](const std::string& line) {
        return !line.starts_with("status:") && !line.starts_with("window:") &&
               !line.starts_with("Command-Tab:") && !line.starts_with("front: ");
    });
    EXPECT_EQ(played, (std::vector<std::string>{"grant accessibility", "await ready 10", "hold cmd",
                                                "press tab", "release cmd", "await front",
                                                "await front 0.5",
                                                "await front: no new front window within 0.5 s"}))
        << run.output;
    const auto fronts = untimedLines(run.output, [](const std::string& line) {
        return line.starts_with("front: ") || line == "release cmd" || line == "await front 0.5";
    });
    EXPECT_EQ(fronts, (std::vector<std::string>{"release cmd", "front: Harbor \"Inbox\"",
                                                "await front 0.5"}))
        << run.output;
}

} // namespace
