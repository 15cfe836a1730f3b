#pragma once

// Simulation scripts: what a person does at the simulated desktop, one action a line, and what
// they see of it on standard output.
//
// A line is an action, optionally after `+S` (wait S seconds after the previous action; without
// it the action follows at once). `#` starts a comment; blank lines are skipped; words with
// spaces go in double quotes. The actions:
//
//   hold cmd|shift|option|control      release cmd|shift|option|control
//   press tab|escape|return|enter|left|right|up|down|<letter>|<digit>
//   point X Y                          click [right]
//   secure-input on|off                grant|revoke accessibility|screen-recording
//   sleep|wake system|screens          lock|unlock
//   space DISPLAY SPACE                display ID X Y W H | display ID off
//   launch APP-ID | quit APP-ID        (applications of the scene, by bundle identifier)
//   menu open|close | menu choose "TITLE"   (the status menu)
//   alert choose "BUTTON"              setup choose "BUTTON"   (a button of the alert, or of
//                                      another window of the application)
//   reopen                             signal term
//   capture panel FILE.png             (the panel on screen, drawn at twice its size)
//   await ready|panel|front|update [SECONDS]   (5 s unless given)
//
// `await front` waits for the next new front window. `signal term` and the other awaits need the
// running application: the program gives the player what they do (ScriptHooks).
//
// The printer writes each line after the seconds since the run began: every action as it is
// done, every new front window as `[2.47] front: Harbor "Inbox"` (`front: Tempo` for an
// application without one), whatever change of the desktop brought it there (a Space switch
// too), the status line as `[2.47] status: TEXT` (`status:` once it is hidden), the menu as it
// opens (`menu:` and its items on the lines below) and closes, and the application's windows
// and alerts as they come and go (`window: "TITLE" HEADLINE [BUTTON]`, `alert: MESSAGE [BUTTON]
// [BUTTON]`, `window: "TITLE" gone`, `alert: gone`) and again when their texts or buttons
// change on screen.

#include "core/Geometry.h"
#include "platform/Clock.h"
#include "platform/Runtime.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/DesktopEventInput.h"
#include "platform/sim/SimHost.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

struct ScriptAction {
    enum class Kind {
        hold,
        release,
        press,
        point,
        click,
        secureInput,
        launch,
        quit,
        awaitFront,
        grant,
        revoke,
        sleep,
        wake,
        lock,
        unlock,
        space,
        display,
        displayOff,
        menuOpen,
        menuClose,
        menuChoose,
        alertChoose,
        setupChoose,
        reopen,
        signalTerm,
        capturePanel,
        awaitReady,
        awaitPanel,
        awaitUpdate,
    };
    enum class Permission { accessibility, screenRecording };

    Kind kind = Kind::press;
    // Seconds after the previous action.
    double wait = 0;
    // The line it came from, from 1.
    std::size_t line = 0;
    // The action as written, without its wait: what the printer shows.
    std::string text;
    // hold, release and press: the virtual key code.
    std::uint16_t keyCode = 0;
    // point: where to (global coordinates, origin at the top left).
    SwitcherCore::Point location{0, 0};
    // click: the right button; secure-input: on; sleep and wake: the screens (not the system).
    bool flag = false;
    // launch and quit: the application's bundle identifier.
    std::string application;
    // await: how long at most, in seconds.
    double seconds = 5;
    // grant and revoke: which permission.
    Permission permission = Permission::accessibility;
    // menu, alert and setup choose: the title; capture panel: the file.
    std::string name;
    // space and display: the display; space: the Space; display: its new frame (global
    // coordinates, origin at the top left).
    std::uint32_t display = 0;
    std::uint64_t space = 0;
    SwitcherCore::Rect frame{};
};

// The most a script file holds, and a typed line.
inline constexpr std::size_t scriptLimit = 1 << 20;

struct ScriptError {
    // The line, from 1; 0 when the script could not be read at all.
    std::size_t line = 0;
    std::string message;
};

// The action of one line: none for a blank line or a comment, or when the line is wrong, which
// `error` then says.
std::optional<ScriptAction> parseScriptLine(std::string_view text, std::size_t line,
                                            std::string& error);

// The problem of an action on `desktop`, checked before it runs: a launch or quit of an
// application the scene does not know. None when it can run.
std::optional<std::string> checkScriptAction(const ScriptAction& action, const Desktop& desktop);

// A whole script file, every line checked, the applications against `desktop`; none with the
// first problem in `error`.
std::optional<std::vector<ScriptAction>> readScript(const std::filesystem::path& path,
                                                    const Desktop& desktop, ScriptError& error);

// Prints what a person sees: the actions and each new front window. Safe from any thread; front
// windows are noticed on the thread of the change that brought them.
class SimulationPrinter {
public:
    // Times count from `origin` (uptime seconds).
    SimulationPrinter(std::shared_ptr<Desktop> desktop, Clock& clock, std::FILE* out,
                      double origin);
    ~SimulationPrinter();
    SimulationPrinter(const SimulationPrinter&) = delete;
    SimulationPrinter& operator=(const SimulationPrinter&) = delete;

    // One entry after the seconds since the origin; further lines of `text` follow as they are.
    void print(std::string_view text);
    // How many new front windows were printed so far.
    std::uint64_t frontChanges() const;
    // Called after each new front window (on the thread of the change).
    void setFrontHook(std::function<void()> hook);

private:
    void noticeFront();

    std::shared_ptr<Desktop> desktop_;
    Clock& clock_;
    std::FILE* out_;
    const double origin_;
    std::uint64_t listener_ = 0;
    mutable std::mutex mutex_;
    std::optional<Desktop::FrontWindow> front_;
    std::uint64_t frontChanges_ = 0;
    std::function<void()> hook_;
};

// What the running program does for the actions that need it.
struct ScriptHooks {
    // `signal term`: sends the program its SIGTERM.
    std::function<void()> signalTerm{};
    // `await ready|panel|update`: whether the switcher is ready, the panel shows, an update is
    // offered, now. Polled every `pollInterval` seconds.
    std::function<bool()> ready{};
    std::function<bool()> panel{};
    std::function<bool()> update{};
    static constexpr double pollInterval = 0.01;
};

// Plays a script on the simulated desktop from the main loop: each action at its time, printed
// as it is done. Main thread only.
class ScriptPlayer : public std::enable_shared_from_this<ScriptPlayer> {
public:
    // `onEnd` runs once on the main loop: with 0 at the script's end, with 1 when an await ran
    // out of time or an action the program does not offer came (after the printer said why).
    ScriptPlayer(SimHost& sim, SimulationPrinter& printer, std::function<void(int)> onEnd);

    void setHooks(ScriptHooks hooks) { hooks_ = std::move(hooks); }

    // Plays `actions` from now.
    void play(std::vector<ScriptAction> actions);
    // Plays the lines read from `fd` as they come, until its end. A line that is wrong, or
    // longer than `scriptLimit`, is reported on `errors` and skipped; no more than the limit of
    // a line is held.
    void playLines(int fd, std::FILE* errors);
    // The line of the last action done (an await once it was met); 0 before the first.
    std::size_t lastLine() const { return lastLine_; }

private:
    void next();
    // Performs an action that completes at once: false when the player must stop (it then
    // has finished).
    bool perform(const ScriptAction& action);
    void performShell(const ScriptAction& action);
    void capturePanel(const ScriptAction& action);
    void awaitFront(const ScriptAction& action);
    void awaitCondition(const ScriptAction& action, std::function<bool()> holds,
                        const char* missing);
    void continueAfterAwait();
    void readLines();
    // Plays the line read whole, or reports it.
    void takeLine();
    void refuseLine(std::string_view problem);
    void finish(int status);

    SimHost& sim_;
    std::shared_ptr<Desktop> desktop_;
    SimEventInput& events_;
    Scheduler& scheduler_;
    SimulationPrinter& printer_;
    std::function<void(int)> onEnd_;
    ScriptHooks hooks_;

    std::deque<ScriptAction> queue_;
    // An action is on its way (waiting for its time, or an await for its window).
    bool busy_ = false;
    // More actions may still arrive (lines being read).
    bool reading_ = false;
    bool ended_ = false;
    // Front changes printed when the previous action began: an await wants a later one.
    std::uint64_t frontsBefore_ = 0;
    std::uint64_t awaitToken_ = 0;
    // The line of the action on its way, and of the last one done.
    std::size_t currentLine_ = 0;
    std::size_t lastLine_ = 0;
    // Polls the condition of an await that the program answers.
    Timer awaitTimer_;

    int fd_ = -1;
    std::FILE* errors_ = nullptr;
    FdWatch watch_;
    // The line read so far; none while the rest of a line too long is dropped.
    std::string partial_;
    bool skippingLine_ = false;
    std::size_t lineNumber_ = 0;
};

} // namespace platform::sim
