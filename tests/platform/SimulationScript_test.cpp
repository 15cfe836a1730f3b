#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"
#include "platform/sim/SimulationScript.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace platform;
using namespace platform::sim;
using Kind = ScriptAction::Kind;

std::optional<ScriptAction> parse(std::string_view text, std::string& error) {
    return parseScriptLine(text, 7, error);
}

TEST(ScriptLines, ActionsAreReadWithTheirWaitAndArguments) {
    const struct {
        std::string_view text;
        Kind kind;
        double wait;
        std::string printed;
    } cases[] = {
        {"hold cmd", Kind::hold, 0, "hold cmd"},
        {"+0.5 release shift   # let go", Kind::release, 0.5, "release shift"},
        {"  press tab", Kind::press, 0, "press tab"},
        {"+2 press q", Kind::press, 2, "press q"},
        {"point -120 40.5", Kind::point, 0, "point -120 40.5"},
        {"click right", Kind::click, 0, "click right"},
        {"secure-input on", Kind::secureInput, 0, "secure-input on"},
        {"launch \"local.demo.harbor\"", Kind::launch, 0, "launch local.demo.harbor"},
        {"quit local.demo.atlas", Kind::quit, 0, "quit local.demo.atlas"},
        {"+1.25 await front 2.5", Kind::awaitFront, 1.25, "await front 2.5"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto action = parse(c.text, error);
        ASSERT_TRUE(action) << c.text << ": " << error;
        EXPECT_EQ(action->kind, c.kind) << c.text;
        EXPECT_EQ(action->wait, c.wait) << c.text;
        EXPECT_EQ(action->text, c.printed) << c.text;
        EXPECT_EQ(action->line, 7u);
    }
    std::string error;
    EXPECT_EQ(parse("press tab", error)->keyCode, SimEventInput::tab);
    EXPECT_EQ(parse("press w", error)->keyCode, 13);
    EXPECT_EQ(parse("hold option", error)->keyCode, SimEventInput::option);
    EXPECT_EQ(parse("point -120 40.5", error)->location, (SwitcherCore::Point{-120, 40.5}));
    EXPECT_TRUE(parse("secure-input on", error)->flag);
    EXPECT_FALSE(parse("click", error)->flag);
    EXPECT_EQ(parse("await front", error)->seconds, 5);
}

TEST(ScriptLines, BlankLinesAndCommentsAreNoActions) {
    for (const std::string_view text : {"", "   ", "# hold cmd", "\t# a comment\r"}) {
        std::string error;
        EXPECT_FALSE(parse(text, error)) << text;
        EXPECT_TRUE(error.empty()) << text;
    }
}

TEST(ScriptLines, WrongLinesSayWhatIsWrong) {
    const struct {
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {"jump", "unknown action \"jump\""},
        {"hold", "hold expects cmd, shift, option or control"},
        {"hold fn", "unknown modifier \"fn\""},
        {"press tab twice", "press expects a key"},
        {"press f5", "unknown key \"f5\""},
        {"+x press tab", "bad wait \"+x\": expected +SECONDS"},
        {"+-1 press tab", "bad wait \"+-1\": expected +SECONDS"},
        {"+1e3 press tab", "bad wait \"+1e3\": expected +SECONDS"},
        {"+100000 press tab", "bad wait \"+100000\": expected +SECONDS"},
        {"+1", "a wait needs an action after it"},
        {"point 1", "point expects X Y"},
        {"point 1 nan", "bad position \"1 nan\""},
        {"click left", "unknown button \"left\""},
        {"secure-input maybe", "expected on or off, not \"maybe\""},
        {"launch", "launch expects an application"},
        {"launch \"\"", "launch expects an application"},
        {"launch \"local.demo", "a quote is not closed"},
        {"await lunch", "unknown await \"lunch\""},
        {"await front 0", "bad time \"0\": expected seconds above 0"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

class ScriptTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        builder.display();
        atlas = builder.application("Atlas");
        harbor = builder.application("Harbor");
        tempo = builder.application("Tempo");
        builder.window(harbor, "Inbox");
        builder.window(atlas, "Start Page");
        builder.activate(harbor);
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        sim = std::make_unique<SimHost>(scheduler, desktop);
        output = std::tmpfile();
        printer = std::make_unique<SimulationPrinter>(desktop, scheduler.clock(), output,
                                                      scheduler.now());
        player =
            std::make_shared<ScriptPlayer>(*sim, *printer, [this](int status) { ended = status; });
    }
    void TearDown() override {
        player.reset();
        printer.reset();
        std::fclose(output);
        TempFolderTest::TearDown();
    }

    std::string bundle(const char* name) { return std::string("local.sim.") + name; }
    std::vector<ScriptAction> script(const std::string& text) {
        const auto file = path("script.txt");
        testsupport::writeFile(file, text);
        ScriptError error;
        auto actions = readScript(file, *desktop, error);
        EXPECT_TRUE(actions) << "line " << error.line << ": " << error.message;
        return actions.value_or(std::vector<ScriptAction>{});
    }
    std::string printed() {
        std::fflush(output);
        std::rewind(output);
        std::string text;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, output)) {
            text += buffer;
        }
        return text;
    }

    ManualScheduler scheduler;
    SceneBuilder builder;
    std::int32_t atlas = 0, harbor = 0, tempo = 0;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<SimHost> sim;
    std::FILE* output = nullptr;
    std::unique_ptr<SimulationPrinter> printer;
    std::shared_ptr<ScriptPlayer> player;
    std::optional<int> ended;
};

TEST_F(ScriptTest, AWholeFileIsCheckedBeforeAnythingRuns) {
    const auto file = path("bad.txt");
    testsupport::writeFile(file, "hold cmd\n# fine so far\n\npress tabb\nrelease cmd\n");
    ScriptError error;
    EXPECT_FALSE(readScript(file, *desktop, error));
    EXPECT_EQ(error.line, 4u);
    EXPECT_EQ(error.message, "unknown key \"tabb\"");

    testsupport::writeFile(file, "hold cmd\nlaunch local.test.nowhere\n");
    EXPECT_FALSE(readScript(file, *desktop, error));
    EXPECT_EQ(error.line, 2u);
    EXPECT_EQ(error.message, "no application \"local.test.nowhere\" in the scene");

    EXPECT_FALSE(readScript(path("missing.txt"), *desktop, error));
    EXPECT_EQ(error.line, 0u);
    EXPECT_FALSE(readScript(folder(), *desktop, error));
    EXPECT_EQ(error.message, "not a regular file");
}

TEST_F(ScriptTest, ActionsPlayAtTheirTimesAndThePrinterShowsThemAndTheFrontWindows) {
    player->play(script("hold cmd\n"
                        "+0.5 press tab\n"
                        "release cmd\n"
                        "+1 launch " +
                        bundle("atlas") + "\nquit " + bundle("atlas") + "\nlaunch " +
                        bundle("atlas") + "\npoint 10 20\nclick\nsecure-input on\n"));
    scheduler.advance(0.4);
    EXPECT_EQ(printed(), "[0.00] hold cmd\n");
    EXPECT_EQ(sim->eventInput().flagsState(), EventFlags::command);
    scheduler.advance(2);
    EXPECT_EQ(printed(), "[0.00] hold cmd\n"
                         "[0.50] press tab\n"
                         "[0.50] release cmd\n"
                         "[1.50] launch local.sim.atlas\n"
                         "[1.50] front: Atlas \"Start Page\"\n"
                         "[1.50] quit local.sim.atlas\n"
                         "[1.50] launch local.sim.atlas\n"
                         "[1.50] front: Atlas\n"
                         "[1.50] point 10 20\n"
                         "[1.50] click\n"
                         "[1.50] secure-input on\n");
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(sim->eventInput().flagsState(), 0u);
    EXPECT_TRUE(sim->eventInput().isSecureEventInputEnabled());
    EXPECT_EQ(sim->eventInput().pointerLocation(), (SwitcherCore::Point{10, 20}));
    // The relaunched Atlas is a new process, in front.
    const auto front = desktop->frontWindow();
    ASSERT_TRUE(front);
    EXPECT_GT(front->pid, tempo);
    // Command down and up, the move, the click down and up; Command-Tab went to the system's
    // own hot key, which is on.
    EXPECT_EQ(desktop->count(EventKind::inputEventDelivered), 5u);
    EXPECT_EQ(desktop->count(EventKind::systemHotKeyUsed), 1u);
}

TEST_F(ScriptTest, AnAwaitContinuesAtTheNextFrontWindowOrEndsTheRunWhenNoneComes) {
    scheduler.mainLoop().postAfter(0.3, [this] { desktop->setFrontmost(atlas); });
    player->play(script("hold cmd\nawait front 1\nrelease cmd\nawait front 1\npress tab\n"));
    scheduler.advance(3);
    EXPECT_EQ(printed(), "[0.00] hold cmd\n"
                         "[0.00] await front 1\n"
                         "[0.30] front: Atlas \"Start Page\"\n"
                         "[0.30] release cmd\n"
                         "[0.30] await front 1\n"
                         "[1.30] await front: no new front window within 1 s\n");
    EXPECT_EQ(ended, 1);
}

TEST_F(ScriptTest, LinesReadAsTheyComeSkipTheWrongOnes) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    std::FILE* errors = std::tmpfile();
    player->playLines(pipeEnds[0], errors);
    const std::string lines = "hold cmd\nfly away\n+0.5 press tab\nrelease cmd";
    ASSERT_EQ(::write(pipeEnds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    scheduler.runUntilIdle();
    EXPECT_FALSE(ended) << "more lines may come";
    ::close(pipeEnds[1]);
    scheduler.runUntilIdle();
    scheduler.advance(1);
    EXPECT_EQ(printed(), "[0.00] hold cmd\n[0.50] press tab\n[0.50] release cmd\n");
    EXPECT_EQ(ended, 0);
    std::rewind(errors);
    char buffer[256] = {};
    ASSERT_TRUE(std::fgets(buffer, sizeof buffer, errors));
    EXPECT_STREQ(buffer, "script line 2: unknown action \"fly\" (skipped)\n");
    std::fclose(errors);
    ::close(pipeEnds[0]);
}

TEST(DemoScript, IsAValidScriptOfTheDemoScene) {
    std::string problem;
    auto scene =
        readSceneFile(std::string(TOVALINE_SOURCE_DIR) + "/examples/demo-scene.json", &problem);
    ASSERT_TRUE(scene) << problem;
    auto desktop = Desktop::make(std::move(*scene));
    ScriptError error;
    const auto actions =
        readScript(std::string(TOVALINE_SOURCE_DIR) + "/examples/demo-script.txt", *desktop, error);
    ASSERT_TRUE(actions) << "line " << error.line << ": " << error.message;
    EXPECT_FALSE(actions->empty());
}

} // namespace
