// What the tovaline program prints is what a person sees: a window that comes forward on another
// Space, a window whose content moves on in place, Command-Tab given back as the program ends,
// and an update relaunch are each printed as they happen.
#include "tests/e2e/ProgramFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace e2e;

TEST_F(ProgramTest, AWindowBroughtForwardOnAnotherSpaceIsPrintedOnceItIsInFront) {
    // Gamma's only window is on the second Space: the quick switch goes to it, and the Space
    // changes a moment after Gamma has come to the front without a window.
    const auto scene = folder() / "scene.json";
    testsupport::writeFile(scene, R"({"schema": 1,
        "displays": [{"spaces": [1, 2], "currentSpace": 1}],
        "applications": [{"pid": 501, "name": "Alpha"}, {"pid": 502, "name": "Gamma"}],
        "windows": [{"number": 11, "owner": 501, "title": "Near", "spaces": [1]},
                    {"number": 12, "owner": 502, "title": "Far", "spaces": [2]}],
        "frontmost": 501})");
    ::setenv("TOVALINE_SIM_SCENE", scene.c_str(), 1);
    ::setenv("TOVALINE_SIM_SCRIPT",
             script("await ready 10\n+0.5 hold cmd\npress tab\nrelease cmd\nawait front\n"
                    "+1.5 point 10 10\n")
                 .c_str(),
             1);
    const ProgramRun run = runTovaline({});
    EXPECT_TRUE(run.status.exited() && run.status.code == 0) << run.output << run.errors;
    const auto fronts = untimedLines(run.output, [](const std::string& line) {
        return line.starts_with("front: ") || line == "release cmd";
    });
    ASSERT_FALSE(fronts.empty()) << run.output;
    EXPECT_EQ(fronts.back(), "front: Gamma \"Far\"") << run.output;
}

TEST_F(ProgramTest, TheSetupWindowIsPrintedAgainWhenItMovesOnInPlace) {
    // The demo desktop starts without Accessibility: the setup window asks for it, and moves on
    // to its next step once it is allowed.
    ::setenv("TOVALINE_SIM_SCRIPT",
             script("+1 grant accessibility\nawait ready 10\n+0.5 point 10 10\n").c_str(), 1);
    const ProgramRun run = runTovaline({});
    EXPECT_TRUE(run.status.exited() && run.status.code == 0) << run.output << run.errors;
    const auto windows = untimedLines(run.output, [](const std::string& line) {
        return line.starts_with("window: ") || line == "grant accessibility";
    });
    EXPECT_EQ(windows,
              (std::vector<std::string>{
                  "window: \"Tovaline\" Enable window switching [Open Accessibility Settings]",
                  "grant accessibility",
                  "window: \"Tovaline\" Try \u2318Tab [Start Switching]",
                  "window: \"Tovaline\" gone",
              }))
        << run.output;
}

TEST_F(ProgramTest, CommandTabGivenBackIsPrintedBeforeTheProgramEnds) {
    // keystay gives the hot keys back while the program shuts down, often just before it ends;
    // when it was killed holding them, a keystay run at the very end gives them back.
    const auto scene = folder() / "scene.json";
    testsupport::writeFile(scene, R"({"schema": 1, "displays": [{}],
        "applications": [{"pid": 501, "name": "Alpha"}],
        "windows": [{"number": 11, "owner": 501, "title": "Near"}]})");
    ::setenv("TOVALINE_SIM_SCENE", scene.c_str(), 1);
    for (const bool killed : {false, true}) {
        ::setenv("TOVALINE_SIM_SCRIPT",
                 script(killed ? "await ready 10\n+60 point 10 10\n" : "await ready 10\n").c_str(),
                 1);
        StartedProgram started;
        if (killed) {
            ASSERT_TRUE(started.readUntil("Command-Tab: held by the switcher"))
                << started.printed();
            ASSERT_EQ(::kill(keystay(), SIGKILL), 0);
            started.signal(SIGTERM);
        }
        const ExitStatus status = started.finish();
        EXPECT_TRUE(status.exited() && status.code == 0) << started.printed();
        const auto commandTab = untimedLines(started.printed(), [](const std::string& line) {
            return line.starts_with("Command-Tab: ");
        });
        EXPECT_EQ(commandTab, (std::vector<std::string>{"Command-Tab: held by the switcher",
                                                        "Command-Tab: given back to the system"}))
            << (killed ? "keystay killed" : "the script's end") << ":\n"
            << started.printed();
        EXPECT_EQ(hotKeys(), "1.1.");
    }
}

TEST_F(ProgramTest, AnUpdateRelaunchSaysSoWithTheVersionItNowRuns) {
    const auto bundle = updatableBundle();
    ::setenv("TOVALINE_SIM_SCENE", TOVALINE_SOURCE_DIR "/examples/demo-scene.json", 1);
    ::setenv("TOVALINE_SIM_SCRIPT",
             script("+1 grant accessibility\nawait ready 10\nawait update 10\n+0.5 menu open\n"
                    "menu choose Update\n+2 point 10 10\nawait ready 10\n")
                 .c_str(),
             1);
    const ProgramRun run = runTovaline({}, "", (bundle / "tovaline").string());
    EXPECT_TRUE(run.status.exited() && run.status.code == 0) << run.output << run.errors;
    ASSERT_EQ(starts(run.errors).size(), 2u) << run.errors;
    // The relaunched program counts its time from 0 again: its first line says why.
    const std::vector<std::string> printed = lines(run.output);
    double last = 0;
    std::vector<std::string> restarts;
    for (const std::string& line : printed) {
        double time = 0;
        if (std::sscanf(line.c_str(), "[%lf]", &time) == 1) {
            if (time < last) {
                restarts.push_back(untimed(line));
            }
            last = time;
        }
    }
    EXPECT_EQ(restarts, (std::vector<std::string>{"relaunched after the update: version 1.1 (2)"}))
        << run.output;
    EXPECT_EQ(untimedLines(run.output,
                           [](const std::string& line) { return line.starts_with("relaunched "); })
                  .size(),
              1u)
        << run.output;
}

} // namespace
