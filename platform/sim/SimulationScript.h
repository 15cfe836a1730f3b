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
//   secure-input on|off
//   launch APP-ID | quit APP-ID        (applications of the scene, by bundle identifier)
//   await front [SECONDS]              (the next new front window; 5 s unless given)
//
// The printer writes each line after the seconds since the run began: every action as it is
// done, and every new front window as `[2.47] front: Harbor "Inbox"` (`front: Tempo` for an
// application without one).

#include "core/Geometry.h"
#include "platform/Clock.h"
#include "platform/Runtime.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/DesktopEventInput.h"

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
    enum class Kind { hold, release, press, point, click, secureInput, launch, quit, awaitFront };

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
    // click: the right button; secure-input: on.
    bool flag = false;
    // launch and quit: the application's bundle identifier.
    std::string application;
    // await: how long at most, in seconds.
    double seconds = 5;
};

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

// Plays a script on the simulated desktop from the main loop: each action at its time, printed
// as it is done. Main thread only.
class ScriptPlayer : public std::enable_shared_from_this<ScriptPlayer> {
public:
    // `onEnd` runs once on the main loop: with 0 at the script's end, with 1 when an await ran
    // out of time (after the printer said why).
    ScriptPlayer(std::shared_ptr<Desktop> desktop, SimEventInput& events, Scheduler& scheduler,
                 SimulationPrinter& printer, std::function<void(int)> onEnd);

    // Plays `actions` from now.
    void play(std::vector<ScriptAction> actions);
    // Plays the lines read from `fd` as they come, until its end. A line that is wrong is
    // reported on `errors` and skipped.
    void playLines(int fd, std::FILE* errors);

private:
    void next();
    void perform(const ScriptAction& action);
    void awaitFront(const ScriptAction& action);
    void readLines();
    void finish(int status);

    std::shared_ptr<Desktop> desktop_;
    SimEventInput& events_;
    Scheduler& scheduler_;
    SimulationPrinter& printer_;
    std::function<void(int)> onEnd_;

    std::deque<ScriptAction> queue_;
    // An action is on its way (waiting for its time, or an await for its window).
    bool busy_ = false;
    // More actions may still arrive (lines being read).
    bool reading_ = false;
    bool ended_ = false;
    // Front changes printed when the previous action began: an await wants a later one.
    std::uint64_t frontsBefore_ = 0;
    std::uint64_t awaitToken_ = 0;

    int fd_ = -1;
    std::FILE* errors_ = nullptr;
    FdWatch watch_;
    std::string partial_;
    std::size_t lineNumber_ = 0;
};

} // namespace platform::sim
