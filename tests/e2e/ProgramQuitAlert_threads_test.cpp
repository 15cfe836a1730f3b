// The quit alert of the running program answers the keys a person types at it: the keys pass the
// switcher's event taps and reach the alert, the application in front.
#include "tests/e2e/ProgramFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace e2e;

TEST_F(ProgramTest, ReturnAndEscapeCancelTheQuitAlertEscapeWithCommandOrOptionDoesNot) {
    const struct {
        std::string modifier; // held while the key is pressed; empty: none
        std::string key;
        bool closes;
    } cases[] = {
        {"", "return", true},
        {"", "escape", true},
        {"cmd", "escape", false},
        {"option", "escape", false},
    };
    for (const auto& c : cases) {
        const std::string press = "press " + c.key;
        const std::string typed = c.modifier.empty() ? press + "\n"
                                                     : "hold " + c.modifier + "\n" + press +
                                                           "\nrelease " + c.modifier + "\n";
        // The alert is chosen from once the keys had their time; a menu opened afterwards shows
        // that the program still runs.
        ::setenv("TOVALINE_SIM_SCRIPT",
                 script("+1 grant accessibility\nawait ready 10\n+0.3 menu open\n"
                        "+0.3 menu choose \"Quit Tovaline\"\n+0.3 " +
                        typed + "+1 alert choose \"Quit Tovaline\"\n+0.5 menu open\n")
                     .c_str(),
                 1);
        const ProgramRun run = runTovaline({});
        EXPECT_TRUE(run.status.exited() && run.status.code == 0)
            << typed << run.output << run.errors;
        const auto shown = untimedLines(run.output, [&](const std::string& line) {
            return line.starts_with("alert") || line == press || line == "menu open";
        });
        const std::vector<std::string> expected =
            c.closes
                ? std::vector<std::string>{"menu open",
                                           "alert: Quit Tovaline? [Cancel] [Quit Tovaline]",
                                           press,
                                           "alert: gone",
                                           "alert choose \"Quit Tovaline\"",
                                           "alert choose \"Quit Tovaline\": no such button "
                                           "in an alert",
                                           "menu open"}
                : std::vector<std::string>{"menu open",
                                           "alert: Quit Tovaline? [Cancel] [Quit Tovaline]", press,
                                           "alert choose \"Quit Tovaline\"", "alert: gone"};
        EXPECT_EQ(shown, expected) << typed << run.output;
        EXPECT_EQ(hotKeys(), "1.1.") << typed;
    }
}

} // namespace
