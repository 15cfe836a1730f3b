/*
 * Tests the simulation's script language and the player that runs it. parseScriptLine turns one
 * line into a ScriptAction with its wait and arguments, or leaves an error message, and readScript
 * checks a whole file against a scene's desktop before anything runs. A ScriptPlayer plays the
 * actions on a SimHost at times set by a ManualScheduler, while a SimulationPrinter writes each
 * action, and what changes on screen, to a temporary file the tests read back. playLines reads
 * lines from a pipe as they arrive and skips the wrong ones. The ScriptTest fixture builds one
 * scene of three applications and keeps the status the player reports when a run ends.
 */
#include "platform/InterfaceObjects.h"
#include "platform/ManualScheduler.h"
#include "platform/interface/Alert.h"
#include "platform/interface/Application.h"
#include "platform/interface/Controls.h"
#include "platform/interface/Menu.h"
#include "platform/interface/StatusItem.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"
#include "platform/sim/SimulationScript.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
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

// A leading +SECONDS is the wait before the action and is left out of the printed text, a # starts
// a trailing comment, leading spaces are skipped, and quotes around a launch argument are dropped
// from the text.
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
    // A click with no button named leaves flag false, while "secure-input on" sets it.
    EXPECT_FALSE(parse("click", error)->flag);
    // With no seconds given, await front waits 5 seconds.
    EXPECT_EQ(parse("await front", error)->seconds, 5);
}

TEST(ScriptLines, TheShellsActionsAreReadWithTheirArguments) {
    using Permission = ScriptAction::Permission;
    std::string error;
    // A line that fails to parse is reported as a test failure but still yields a default
    // ScriptAction, so the expectations after it run instead of reading an empty optional.
    const auto read = [&](std::string_view text) {
        auto action = parse(text, error);
        EXPECT_TRUE(action) << text << ": " << error;
        return action.value_or(ScriptAction{});
    };
    const struct {
        std::string_view text;
        Kind kind;
    } kinds[] = {
        {"menu open", Kind::menuOpen},
        {"menu close", Kind::menuClose},
        {"lock", Kind::lock},
        {"unlock", Kind::unlock},
        {"reopen", Kind::reopen},
        {"signal term", Kind::signalTerm},
        {"await ready", Kind::awaitReady},
        {"await panel 2", Kind::awaitPanel},
        {"await update", Kind::awaitUpdate},
        {"wake system", Kind::wake},
    };
    for (const auto& c : kinds) {
        EXPECT_EQ(read(c.text).kind, c.kind) << c.text;
    }
    // The quoted title is kept without its quotes in name, but text keeps the line as written,
    // quotes included, unlike launch, whose text drops them.
    auto action = read("menu choose \"Quit Tovaline\"");
    EXPECT_EQ(action.kind, Kind::menuChoose);
    EXPECT_EQ(action.name, "Quit Tovaline");
    EXPECT_EQ(action.text, "menu choose \"Quit Tovaline\"");
    EXPECT_EQ(read("alert choose Cancel").kind, Kind::alertChoose);
    EXPECT_EQ(read("setup choose \"Not Now\"").name, "Not Now");
    action = read("revoke screen-recording");
    EXPECT_EQ(action.kind, Kind::revoke);
    EXPECT_EQ(action.permission, Permission::screenRecording);
    EXPECT_EQ(read("grant accessibility").permission, Permission::accessibility);
    action = read("sleep screens");
    EXPECT_EQ(action.kind, Kind::sleep);
    EXPECT_TRUE(action.flag);
    // space takes a display and then a Space, both as whole numbers.
    action = read("space 2 7");
    EXPECT_EQ(action.kind, Kind::space);
    EXPECT_EQ(action.display, 2u);
    EXPECT_EQ(action.space, 7u);
    action = read("display 2 1440 -100.5 1920 1080");
    EXPECT_EQ(action.kind, Kind::display);
    EXPECT_EQ(action.frame, SwitcherCore::Rect(1440, -100.5, 1920, 1080));
    // "display ID off" is its own kind, carrying only the display.
    action = read("display 2 off");
    EXPECT_EQ(action.kind, Kind::displayOff);
    EXPECT_EQ(action.display, 2u);
    action = read("capture panel \"build/demo panel.png\"");
    EXPECT_EQ(action.kind, Kind::capturePanel);
    EXPECT_EQ(action.name, "build/demo panel.png");
}

// Blank lines, spaces, a comment, and a comment after a tab with a trailing carriage return all
// give no action and an empty error, which is how a caller tells them apart from wrong lines.
TEST(ScriptLines, BlankLinesAndCommentsAreNoActions) {
    for (const std::string_view text : {"", "   ", "# hold cmd", "\t# a comment\r"}) {
        std::string error;
        EXPECT_FALSE(parse(text, error)) << text;
        EXPECT_TRUE(error.empty()) << text;
    }
}

// Each wrong line gives no action and exactly this message. A wait that is not a plain positive
// number, uses an exponent or is too large is refused; a display or Space of 0, a negative Space,
// a frame of zero width and an await of 0 seconds are refused too.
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
        {"grant camera", "unknown permission \"camera\""},
        {"revoke", "revoke expects accessibility or screen-recording"},
        {"sleep forever", "expected system or screens, not \"forever\""},
        {"lock now", "lock expects nothing"},
        {"space 1", "space expects DISPLAY SPACE"},
        {"space 0 1", "bad display or Space \"0 1\""},
        {"space 1 -2", "bad display or Space \"1 -2\""},
        {"display 2 0 0 100", "display expects ID X Y W H or ID off"},
        {"display 2 0 0 0 100", "bad frame \"0 0 0 100\""},
        {"display x off", "bad display \"x\""},
        {"menu", "menu expects open, close or choose \"TITLE\""},
        {"menu choose", "menu expects open, close or choose \"TITLE\""},
        {"menu shake", "menu expects open, close or choose \"TITLE\""},
        {"alert choose", "alert expects choose \"BUTTON\""},
        {"setup press Next", "setup expects choose \"BUTTON\""},
        {"signal hup", "unknown signal \"hup\""},
        {"capture panel out.jpg", "capture expects panel FILE.png"},
        {"capture window out.png", "capture expects panel FILE.png"},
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
    // The scene has one display, three applications of which only Harbor and Atlas have a window,
    // and Harbor in front.
    void SetUp() override {
        TempFolderTest::SetUp();
        builder.display();
        atlas = builder.application("Atlas");
        harbor = builder.application("Harbor");
        tempo = builder.application("Tempo");
        builder.window(harbor, "Inbox");
        builder.window(atlas, "Start Page");
        builder.activate(harbor);
        // The pid a launch would take next is the program's own.
        builder.scene().ownPid = tempo + 1;
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        // The SimHost needs the built desktop. The printer starts at the scheduler's current time,
        // so printed times count from 0.00, and the player stores its end status in ended.
        sim = std::make_unique<SimHost>(scheduler, desktop);
        // Printed output goes to a temporary file so printed() can read it back.
        output = std::tmpfile();
        printer = std::make_unique<SimulationPrinter>(desktop, scheduler.clock(), output,
                                                      scheduler.now());
        player =
            std::make_shared<ScriptPlayer>(*sim, *printer, [this](int status) { ended = status; });
    }
    void TearDown() override {
        // The player holds the printer by reference, so it goes first; the printer writes to
        // output, so the file closes last.
        player.reset();
        printer.reset();
        std::fclose(output);
        TempFolderTest::TearDown();
    }

    std::string bundle(const char* name) { return std::string("local.sim.") + name; }
    // Writes the text to script.txt and reads it against the desktop; a failure is reported with
    // its line and message, and an empty script is returned so the test carries on.
    std::vector<ScriptAction> script(const std::string& text) {
        const auto file = path("script.txt");
        testsupport::writeFile(file, text);
        ScriptError error;
        auto actions = readScript(file, *desktop, error);
        EXPECT_TRUE(actions) << "line " << error.line << ": " << error.message;
        return actions.value_or(std::vector<ScriptAction>{});
    }
    // Flushes and rewinds, so each call returns everything printed since the start, not only what
    // is new.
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
    // Stays empty until the player reports the status a run ended with.
    std::optional<int> ended;
};

TEST_F(ScriptTest, AWholeFileIsCheckedBeforeAnythingRuns) {
    const auto file = path("bad.txt");
    testsupport::writeFile(file, "hold cmd\n# fine so far\n\npress tabb\nrelease cmd\n");
    ScriptError error;
    EXPECT_FALSE(readScript(file, *desktop, error));
    EXPECT_EQ(error.line, 4u);
    EXPECT_EQ(error.message, "unknown key \"tabb\"");

    // A launch is checked against the applications in the scene, not only for its form.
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
    // Each wait counts from the previous action: hold at 0, press tab at 0.5, release with no wait
    // also at 0.5, then +1 puts the launch and every line after it at 1.5.
    player->play(script("hold cmd\n"
                        "+0.5 press tab\n"
                        "release cmd\n"
                        "+1 launch " +
                        bundle("atlas") + "\nquit " + bundle("atlas") + "\nlaunch " +
                        bundle("atlas") + "\npoint 10 20\nclick\nsecure-input on\n"));
    // At 0.4 s only the first action has played, and Command is held.
    scheduler.advance(0.4);
    EXPECT_EQ(printed(), "[0.00] hold cmd\n");
    EXPECT_EQ(sim->eventInput().flagsState(), EventFlags::command);
    scheduler.advance(2);
    // The first launch brings Atlas forward with its "Start Page" window; after quit and launch,
    // Atlas is in front with no window, so its front line has no title.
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
    // A script that plays to its end reports status 0.
    EXPECT_EQ(ended, 0);
    // The release took Command back up, leaving no flags set.
    EXPECT_EQ(sim->eventInput().flagsState(), 0u);
    EXPECT_TRUE(sim->eventInput().isSecureEventInputEnabled());
    EXPECT_EQ(sim->eventInput().pointerLocation(), (SwitcherCore::Point{10, 20}));
    // The relaunched Atlas is a new process, in front, under the pid after the program's own.
    const auto front = desktop->frontWindow();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, tempo + 2);
    // Command down and up, the move, the click down and up; Command-Tab went to the system's
    // own hot key, which is on.
    EXPECT_EQ(desktop->count(EventKind::inputEventDelivered), 5u);
    EXPECT_EQ(desktop->count(EventKind::systemHotKeyUsed), 1u);
}

TEST_F(ScriptTest, AnAwaitContinuesAtTheNextFrontWindowOrEndsTheRunWhenNoneComes) {
    // Atlas comes to the front at 0.3 s, which satisfies the first await; the second await sees no
    // change for its full second, so the run ends at 1.30 with status 1 and press tab never plays.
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

TEST_F(ScriptTest, APlayerGoneBeforeItsEndWasDeliveredEndsNothing) {
    // The program that played the script may end first (a quit from its menu) and let the
    // player go while the script's end is still on its way: the end must not reach what is gone.
    player->play({});
    player.reset();
    scheduler.runUntilIdle();
    EXPECT_FALSE(ended);
}

// The second line is wrong, yet the others still play and the run ends with 0; the last line has
// no newline and plays once the write end closes.
TEST_F(ScriptTest, LinesReadAsTheyComeSkipTheWrongOnes) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    std::FILE* errors = std::tmpfile();
    player->playLines(pipeEnds[0], errors);
    const std::string lines = "hold cmd\nfly away\n+0.5 press tab\nrelease cmd";
    ASSERT_EQ(::write(pipeEnds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // After everything written is read, the run is still open, because the pipe's write end is
    // open.
    scheduler.runUntilIdle();
    EXPECT_FALSE(ended) << "more lines may come";
    ::close(pipeEnds[1]);
    scheduler.runUntilIdle();
    // Advancing lets the +0.5 wait elapse so press tab and release play.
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

TEST_F(ScriptTest, ATypedLineLongerThanAScriptIsRefusedOnceTooLongAndTheNextLinePlays) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // A non-blocking write end keeps type from hanging when the pipe is full: a refused write
    // gives EAGAIN, and running the scheduler lets the player drain it.
    ASSERT_EQ(::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK), 0);
    std::FILE* errors = std::tmpfile();
    player->playLines(pipeEnds[0], errors);
    // Typed as fast as the pipe takes it, the player reading whenever it is full.
    const auto type = [&](std::string_view text) {
        while (!text.empty()) {
            const ssize_t written = ::write(pipeEnds[1], text.data(), text.size());
            if (written > 0) {
                text.remove_prefix(static_cast<std::size_t>(written));
            } else {
                ASSERT_EQ(errno, EAGAIN);
                scheduler.runUntilIdle();
            }
        }
        scheduler.runUntilIdle();
    };
    // Reads up to 256 bytes of the error file from its start with pread, which leaves the file's
    // position alone.
    const auto reported = [&] {
        std::string text(256, '\0');
        text.resize(::pread(::fileno(errors), text.data(), text.size(), 0));
        return text;
    };
    // Padded with spaces to exactly scriptLimit characters, this is the longest line accepted, and
    // it plays as press tab at 0.00.
    std::string longest = "press tab";
    longest.resize(scriptLimit, ' ');
    type("hold cmd\n" + longest + "\n");
    // One byte over: refused before its end comes, so no more than the limit is ever held.
    type(std::string(scriptLimit + 1, 'x'));
    EXPECT_EQ(reported(), "script line 3: longer than 1 MiB (skipped)\n");
    type(std::string(4 * scriptLimit, 'x') + "\nrelease cmd\n");
    ::close(pipeEnds[1]);
    scheduler.runUntilIdle();
    EXPECT_EQ(printed(), "[0.00] hold cmd\n[0.00] press tab\n[0.00] release cmd\n");
    EXPECT_EQ(reported(), "script line 3: longer than 1 MiB (skipped)\n");
    EXPECT_EQ(ended, 0);
    std::fclose(errors);
    ::close(pipeEnds[0]);
}

TEST_F(ScriptTest, TheShellsActionsReachTheDesktopAndThePrinterShowsWhatAPersonSees) {
    platform::InterfaceObjects& system = sim->host().interfaceObjects;
    platform::Application& app = system.application();
    // A status menu whose item asks in an alert, and a window with a button.
    auto menu = std::make_shared<platform::Menu>(system);
    auto line = std::make_shared<platform::MenuItem>();
    line->setIdentifier("status");
    line->setHidden(true);
    menu->addItem(line);
    std::optional<std::int64_t> answer;
    menu->addItem(std::make_shared<platform::MenuItem>("Ask", [&](platform::MenuItem&) {
        platform::Alert alert(system);
        alert.setMessageText("Really?");
        alert.addButton("Yes");
        alert.addButton("No");
        // runModal returns only when the script's "alert choose No" comes at 0.5 s, giving the
        // second button's response.
        answer = alert.runModal();
    }));
    auto item = system.statusBar().statusItem(platform::StatusItem::variableLength);
    item->setMenu(menu);
    auto window = std::make_shared<platform::Window>(system, SwitcherCore::Rect(0, 0, 200, 100),
                                                     platform::titledWindowStyle,
                                                     platform::BackingStore::buffered, false);
    window->setTitle("Setup");
    int clicked = 0;
    window->setContentView(
        std::make_shared<platform::Button>(system.screens(), "Go", [&] { ++clicked; }));
    window->orderFront();
    // Counts each reopen the script asks for.
    struct Reopened final : platform::ApplicationDelegate {
        void applicationDidFinishLaunching() override {}
        bool applicationShouldHandleReopen(bool) override { return ++reopens, false; }
        platform::TerminateReply applicationShouldTerminate(const void*) override {
            return platform::TerminateReply::now;
        }
        int reopens = 0;
    };
    auto delegate = std::make_shared<Reopened>();
    app.setDelegate(delegate);
    bool ready = false;
    int signals = 0;
    // signalTerm counts term signals, and ready keeps await ready waiting until the posted job
    // below sets it.
    player->setHooks({.signalTerm = [&] { ++signals; }, .ready = [&] { return ready; }});
    // At 3.25 s the status line shows and ready turns true, so await ready 5 continues at 3.25.
    scheduler.mainLoop().postAfter(3.25, [&] {
        line->setTitle("Paused");
        line->setHidden(false);
        ready = true;
    });

    player->play(
        script("revoke accessibility\ngrant screen-recording\nsleep screens\nwake screens\n"
               "wake screens\nlock\nmenu open\nmenu choose Ask\n+0.5 alert choose No\n"
               "menu close\nsetup choose Go\nsetup choose Gone\nreopen\n"
               "display 2 1440 0 800 600\nspace 2 99\ndisplay 2 off\n"
               "capture panel " +
               path("none.png").string() +
               "\nsignal term\n"
               "await ready 5\nunlock\nawait panel\n"));
    scheduler.advance(10);
    // The window already on screen is printed before the first action. An action that cannot do
    // its work prints a note, such as "awake already" or "no menu open", and the run goes on;
    // choosing Ask closes the menu before its alert shows.
    EXPECT_EQ(printed(), "[0.00] window: \"Setup\" [Go]\n"
                         "[0.00] revoke accessibility\n"
                         "[0.00] grant screen-recording\n"
                         "[0.00] sleep screens\n"
                         "[0.00] wake screens\n"
                         "[0.00] wake screens\n"
                         "[0.00] wake screens: awake already\n"
                         "[0.00] lock\n"
                         "[0.00] menu open\n"
                         "[0.00] menu:\n"
                         "  Ask\n"
                         "[0.00] menu choose Ask\n"
                         "[0.00] menu: closed\n"
                         "[0.00] alert: Really? [Yes] [No]\n"
                         "[0.50] alert choose No\n"
                         "[0.50] alert: gone\n"
                         "[0.50] menu close\n"
                         "[0.50] menu close: no menu open\n"
                         "[0.50] setup choose Go\n"
                         "[0.50] setup choose Gone\n"
                         "[0.50] setup choose Gone: no such button in a window\n"
                         "[0.50] reopen\n"
                         "[0.50] display 2 1440 0 800 600\n"
                         "[0.50] space 2 99\n"
                         "[0.50] space 2 99: no such display or Space\n"
                         "[0.50] display 2 off\n"
                         "[0.50] capture panel " +
                             path("none.png").string() +
                             "\n"
                             "[0.50] capture panel " +
                             path("none.png").string() +
                             ": no panel on screen\n"
                             "[0.50] signal term\n"
                             "[0.50] await ready 5\n"
                             "[3.25] status: Paused\n"
                             "[3.25] unlock\n"
                             "[3.25] await panel\n"
                             "[3.25] await panel: not available in this program\n");
    // The run ends with status 1 after its last line, await panel, which the program could not
    // answer.
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(answer, platform::ModalResponse::secondButton);
    EXPECT_EQ(clicked, 1);
    EXPECT_EQ(delegate->reopens, 1);
    EXPECT_EQ(signals, 1);
    const auto scene = desktop->scene();
    EXPECT_FALSE(scene.accessibilityTrusted);
    EXPECT_TRUE(scene.screenCapture.permitted);
    EXPECT_FALSE(scene.screensAsleep);
    // Display 2 was added and then turned off, leaving one display and two display changes.
    EXPECT_EQ(scene.displays.size(), 1u);
    EXPECT_EQ(desktop->count(EventKind::displaysChanged), 2u);
    EXPECT_EQ(desktop->count(EventKind::screenCaptureChanged), 3u) << "grant, lock, unlock";
}

TEST_F(ScriptTest, AnAwaitTheProgramAnswersEndsTheRunWhenItDoesNotHoldInTime) {
    // The update hook never answers yes, so await update times out at 0.50, press tab never plays,
    // and the run ends with 1.
    player->setHooks({.update = [] { return false; }});
    player->play(script("await update 0.5\npress tab\n"));
    scheduler.advance(2);
    EXPECT_EQ(printed(), "[0.00] await update 0.5\n"
                         "[0.50] await update: no update offered within 0.5 s\n");
    EXPECT_EQ(ended, 1);
}

TEST_F(ScriptTest, CapturingThePanelOnScreenWritesAPicture) {
    auto panel = std::make_shared<platform::Panel>(
        sim->host().interfaceObjects, SwitcherCore::Rect(0, 0, 40, 30),
        platform::nonactivatingPanelStyle, platform::BackingStore::buffered, false);
    panel->setContentView(std::make_shared<platform::View>());
    // Ordered front regardless, the panel is on screen for the capture to find.
    panel->orderFrontRegardless();
    player->play(script("capture panel " + path("panel.png").string() + "\ncapture panel " +
                        path("missing/folder.png").string() + "\n"));
    scheduler.advance(1);
    const std::string png = testsupport::readFile(path("panel.png"));
    ASSERT_GT(png.size(), 8u);
    // The PNG signature carries the letters PNG at bytes 1 to 3.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // A capture into a folder that does not exist prints a note with the path, yet the run still
    // ends with 0.
    EXPECT_NE(printed().find("missing/folder.png: "), std::string::npos) << printed();
    EXPECT_EQ(ended, 0);
}

// The demo script in the source tree must read against the demo scene with no errors and hold at
// least one action.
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
