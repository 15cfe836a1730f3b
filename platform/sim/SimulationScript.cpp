#include "platform/sim/SimulationScript.h"

#include "platform/posix/Files.h"
#include "platform/sim/PanelRenderer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <cerrno>
#include <unistd.h>

namespace platform::sim {

namespace {

// The longest wait or await a script may ask for, and the farthest pointer position.
constexpr double longestWait = 86400;
constexpr double farthestPoint = 1e6;
constexpr std::size_t scriptLimit = 1 << 20;

using KeyName = SimEventInput::KeyName;

constexpr std::array<KeyName, 4> modifierKeys = {{
    {"cmd", SimEventInput::command},
    {"shift", SimEventInput::shift},
    {"option", SimEventInput::option},
    {"control", SimEventInput::control},
}};

template <std::size_t N>
std::optional<std::uint16_t> keyCode(const std::array<KeyName, N>& keys, std::string_view name) {
    for (const KeyName& key : keys) {
        if (key.name == name) {
            return key.keyCode;
        }
    }
    return std::nullopt;
}

// A plain decimal (digits, then optionally a point and digits), with a sign when `signedValue`;
// within `limit` of zero.
std::optional<double> decimal(std::string_view text, bool signedValue, double limit) {
    std::string_view digits = text;
    if (signedValue && !digits.empty() && digits.front() == '-') {
        digits.remove_prefix(1);
    }
    const auto point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view("0") : digits.substr(point + 1);
    const auto allDigits = [](std::string_view part) {
        return !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!allDigits(whole) || !allDigits(fraction)) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        std::fabs(value) > limit) {
        return std::nullopt;
    }
    return value;
}

// A whole number of plain digits from `low` to `high`.
std::optional<std::uint64_t> whole(std::string_view text, std::uint64_t low, std::uint64_t high) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '+' || error != std::errc() ||
        end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The words of a line up to its comment; a quoted word may hold spaces and '#'. False for an
// unterminated quote.
bool words(std::string_view text, std::vector<std::string>& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            const auto close = text.find('"', i + 1);
            if (close == std::string_view::npos) {
                return false;
            }
            out.emplace_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            std::size_t end = i;
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' &&
                   text[end] != '\r' && text[end] != '#' && text[end] != '"') {
                ++end;
            }
            out.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    return true;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!text.empty()) {
            text += ' ';
        }
        const bool quote = parts[i].find_first_of(" \t#") != std::string::npos || parts[i].empty();
        text += quote ? "\"" + parts[i] + "\"" : parts[i];
    }
    return text;
}

std::string inQuotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

} // namespace

std::optional<ScriptAction> parseScriptLine(std::string_view text, std::size_t line,
                                            std::string& error) {
    using Kind = ScriptAction::Kind;
    error.clear();
    std::vector<std::string> parts;
    if (!words(text, parts)) {
        error = "a quote is not closed";
        return std::nullopt;
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    ScriptAction action;
    action.line = line;
    std::size_t first = 0;
    if (parts[0].starts_with('+')) {
        const auto wait = decimal(std::string_view(parts[0]).substr(1), false, longestWait);
        if (!wait) {
            error = "bad wait " + inQuotes(parts[0]) + ": expected +SECONDS";
            return std::nullopt;
        }
        action.wait = *wait;
        first = 1;
        if (parts.size() == 1) {
            error = "a wait needs an action after it";
            return std::nullopt;
        }
    }
    const std::string& verb = parts[first];
    const std::vector<std::string> args(parts.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                        parts.end());
    action.text = joined(parts, first);
    const auto arguments = [&](std::size_t least, std::size_t most, const char* usage) {
        if (args.size() < least || args.size() > most) {
            error = verb + " expects " + usage;
            return false;
        }
        return true;
    };

    // A key of `keys` for hold, release and press.
    const auto keyAction = [&]<std::size_t N>(const std::array<KeyName, N>& keys, Kind kind,
                                              const char* usage, const char* what) {
        if (!arguments(1, 1, usage)) {
            return false;
        }
        const auto code = keyCode(keys, args[0]);
        if (!code) {
            error = std::string("unknown ") + what + " " + inQuotes(args[0]);
            return false;
        }
        action.kind = kind;
        action.keyCode = *code;
        return true;
    };
    if (verb == "hold" || verb == "release") {
        if (!keyAction(modifierKeys, verb == "hold" ? Kind::hold : Kind::release,
                       "cmd, shift, option or control", "modifier")) {
            return std::nullopt;
        }
    } else if (verb == "press") {
        if (!keyAction(SimEventInput::keyNames, Kind::press, "a key", "key")) {
            return std::nullopt;
        }
    } else if (verb == "point") {
        if (!arguments(2, 2, "X Y")) {
            return std::nullopt;
        }
        const auto x = decimal(args[0], true, farthestPoint);
        const auto y = decimal(args[1], true, farthestPoint);
        if (!x || !y) {
            error = "bad position " + inQuotes(args[0] + " " + args[1]);
            return std::nullopt;
        }
        action.kind = Kind::point;
        action.location = {*x, *y};
    } else if (verb == "click") {
        if (!arguments(0, 1, "nothing or right")) {
            return std::nullopt;
        }
        if (!args.empty() && args[0] != "right") {
            error = "unknown button " + inQuotes(args[0]);
            return std::nullopt;
        }
        action.kind = Kind::click;
        action.flag = !args.empty();
    } else if (verb == "secure-input") {
        if (!arguments(1, 1, "on or off")) {
            return std::nullopt;
        }
        if (args[0] != "on" && args[0] != "off") {
            error = "expected on or off, not " + inQuotes(args[0]);
            return std::nullopt;
        }
        action.kind = Kind::secureInput;
        action.flag = args[0] == "on";
    } else if (verb == "launch" || verb == "quit") {
        if (!arguments(1, 1, "an application") || args[0].empty()) {
            error = verb + " expects an application";
            return std::nullopt;
        }
        action.kind = verb == "launch" ? Kind::launch : Kind::quit;
        action.application = args[0];
    } else if (verb == "grant" || verb == "revoke") {
        if (!arguments(1, 1, "accessibility or screen-recording")) {
            return std::nullopt;
        }
        if (args[0] == "accessibility") {
            action.permission = ScriptAction::Permission::accessibility;
        } else if (args[0] == "screen-recording") {
            action.permission = ScriptAction::Permission::screenRecording;
        } else {
            error = "unknown permission " + inQuotes(args[0]);
            return std::nullopt;
        }
        action.kind = verb == "grant" ? Kind::grant : Kind::revoke;
    } else if (verb == "sleep" || verb == "wake") {
        if (!arguments(1, 1, "system or screens")) {
            return std::nullopt;
        }
        if (args[0] != "system" && args[0] != "screens") {
            error = "expected system or screens, not " + inQuotes(args[0]);
            return std::nullopt;
        }
        action.kind = verb == "sleep" ? Kind::sleep : Kind::wake;
        action.flag = args[0] == "screens";
    } else if (verb == "lock" || verb == "unlock" || verb == "reopen") {
        if (!arguments(0, 0, "nothing")) {
            return std::nullopt;
        }
        action.kind = verb == "lock" ? Kind::lock : verb == "unlock" ? Kind::unlock : Kind::reopen;
    } else if (verb == "space") {
        if (!arguments(2, 2, "DISPLAY SPACE")) {
            return std::nullopt;
        }
        const auto display = whole(args[0], 1, 0xFFFFFFFF);
        const auto space = whole(args[1], 1, std::numeric_limits<std::uint64_t>::max());
        if (!display || !space) {
            error = "bad display or Space " + inQuotes(args[0] + " " + args[1]);
            return std::nullopt;
        }
        action.kind = Kind::space;
        action.display = static_cast<std::uint32_t>(*display);
        action.space = *space;
    } else if (verb == "display") {
        const bool off = args.size() == 2 && args[1] == "off";
        if (!off && !arguments(5, 5, "ID X Y W H or ID off")) {
            return std::nullopt;
        }
        const auto id = whole(args[0], 1, 0xFFFFFFFF);
        if (!id) {
            error = "bad display " + inQuotes(args[0]);
            return std::nullopt;
        }
        action.kind = off ? Kind::displayOff : Kind::display;
        action.display = static_cast<std::uint32_t>(*id);
        if (!off) {
            const auto x = decimal(args[1], true, farthestPoint);
            const auto y = decimal(args[2], true, farthestPoint);
            const auto w = decimal(args[3], false, farthestPoint);
            const auto h = decimal(args[4], false, farthestPoint);
            if (!x || !y || !w || !h || *w <= 0 || *h <= 0) {
                error = "bad frame " + inQuotes(joined(args, 1));
                return std::nullopt;
            }
            action.frame = SwitcherCore::Rect(*x, *y, *w, *h);
        }
    } else if (verb == "menu") {
        const bool choose = !args.empty() && args[0] == "choose";
        if (!(args.size() == 1 && (args[0] == "open" || args[0] == "close")) &&
            !(choose && args.size() == 2 && !args[1].empty())) {
            error = "menu expects open, close or choose \"TITLE\"";
            return std::nullopt;
        }
        action.kind = choose              ? Kind::menuChoose
                      : args[0] == "open" ? Kind::menuOpen
                                          : Kind::menuClose;
        action.name = choose ? args[1] : std::string();
    } else if (verb == "alert" || verb == "setup") {
        if (args.size() != 2 || args[0] != "choose" || args[1].empty()) {
            error = verb + " expects choose \"BUTTON\"";
            return std::nullopt;
        }
        action.kind = verb == "alert" ? Kind::alertChoose : Kind::setupChoose;
        action.name = args[1];
    } else if (verb == "signal") {
        if (!arguments(1, 1, "term")) {
            return std::nullopt;
        }
        if (args[0] != "term") {
            error = "unknown signal " + inQuotes(args[0]);
            return std::nullopt;
        }
        action.kind = Kind::signalTerm;
    } else if (verb == "capture") {
        if (args.size() != 2 || args[0] != "panel" || args[1].size() <= 4 ||
            !args[1].ends_with(".png")) {
            error = "capture expects panel FILE.png";
            return std::nullopt;
        }
        action.kind = Kind::capturePanel;
        action.name = args[1];
    } else if (verb == "await") {
        if (!arguments(1, 2, "ready, panel, front or update and at most a number of seconds")) {
            return std::nullopt;
        }
        if (args[0] == "front") {
            action.kind = Kind::awaitFront;
        } else if (args[0] == "ready") {
            action.kind = Kind::awaitReady;
        } else if (args[0] == "panel") {
            action.kind = Kind::awaitPanel;
        } else if (args[0] == "update") {
            action.kind = Kind::awaitUpdate;
        } else {
            error = "unknown await " + inQuotes(args[0]);
            return std::nullopt;
        }
        if (args.size() == 2) {
            const auto seconds = decimal(args[1], false, longestWait);
            if (!seconds || *seconds <= 0) {
                error = "bad time " + inQuotes(args[1]) + ": expected seconds above 0";
                return std::nullopt;
            }
            action.seconds = *seconds;
        }
    } else {
        error = "unknown action " + inQuotes(verb);
        return std::nullopt;
    }
    return action;
}

std::optional<std::string> checkScriptAction(const ScriptAction& action, const Desktop& desktop) {
    if (action.kind != ScriptAction::Kind::launch && action.kind != ScriptAction::Kind::quit) {
        return std::nullopt;
    }
    const Scene scene = desktop.scene();
    const bool known =
        std::any_of(scene.processes.begin(), scene.processes.end(),
                    [&](const ProcessSpec& p) { return p.bundleIdentifier == action.application; });
    if (known) {
        return std::nullopt;
    }
    return "no application " + inQuotes(action.application) + " in the scene";
}

std::optional<std::vector<ScriptAction>> readScript(const std::filesystem::path& path,
                                                    const Desktop& desktop, ScriptError& error) {
    const auto contents = posix::readRegularFile(path, scriptLimit);
    if (!contents) {
        error = {0, contents.problem()};
        return std::nullopt;
    }
    std::vector<ScriptAction> actions;
    std::string_view rest = contents.text;
    for (std::size_t line = 1; !rest.empty(); ++line) {
        const auto end = rest.find('\n');
        const std::string_view text = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string problem;
        auto action = parseScriptLine(text, line, problem);
        if (!problem.empty()) {
            error = {line, problem};
            return std::nullopt;
        }
        if (!action) {
            continue;
        }
        if (auto unknown = checkScriptAction(*action, desktop)) {
            error = {line, *unknown};
            return std::nullopt;
        }
        actions.push_back(std::move(*action));
    }
    return actions;
}

// ---- The printer

SimulationPrinter::SimulationPrinter(std::shared_ptr<Desktop> desktop, Clock& clock, std::FILE* out,
                                     double origin)
    : desktop_(std::move(desktop)), clock_(clock), out_(out), origin_(origin),
      front_(desktop_->frontWindow()) {
    listener_ = desktop_->addListener([this](const Event& event) {
        switch (event.kind) {
        // What the application shows: its details are the lines to print.
        case EventKind::windowOrderedFront:
        case EventKind::windowOrderedOut:
        case EventKind::windowContentChanged:
        case EventKind::menuOpened:
        case EventKind::menuClosed:
        case EventKind::menuItemChanged:
            print(event.detail);
            break;
        default:
            // Any change of the model may bring another window to the front: a Space switch
            // lands, a window is raised, minimized or closed, an application quits or hides.
            if (isChange(event.kind)) {
                noticeFront();
            }
            break;
        }
    });
}

SimulationPrinter::~SimulationPrinter() {
    desktop_->removeListener(listener_);
}

void SimulationPrinter::print(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::fprintf(out_, "[%.2f] %.*s\n", clock_.uptimeSeconds() - origin_,
                 static_cast<int>(text.size()), text.data());
    std::fflush(out_);
}

std::uint64_t SimulationPrinter::frontChanges() const {
    std::lock_guard lock(mutex_);
    return frontChanges_;
}

void SimulationPrinter::setFrontHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void SimulationPrinter::noticeFront() {
    const auto front = desktop_->frontWindow();
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // A window (or a window-less application) that was not in front; a new title is no
        // news.
        const bool same =
            front && front_ && front->pid == front_->pid && front->window == front_->window;
        if (!front || same) {
            front_ = front;
            return;
        }
        front_ = front;
        ++frontChanges_;
        hook = hook_;
    }
    print(front->window ? "front: " + front->application + " " + inQuotes(front->title)
                        : "front: " + front->application);
    if (hook) {
        hook();
    }
}

// ---- The player

ScriptPlayer::ScriptPlayer(SimHost& sim, SimulationPrinter& printer, std::function<void(int)> onEnd)
    : sim_(sim), desktop_(sim.sharedDesktop()), events_(sim.eventInput()),
      scheduler_(sim.host().scheduler), printer_(printer), onEnd_(std::move(onEnd)) {}

void ScriptPlayer::play(std::vector<ScriptAction> actions) {
    scheduler_.assertMainThread("ScriptPlayer.play");
    queue_.insert(queue_.end(), std::make_move_iterator(actions.begin()),
                  std::make_move_iterator(actions.end()));
    frontsBefore_ = printer_.frontChanges();
    next();
}

void ScriptPlayer::playLines(int fd, std::FILE* errors) {
    scheduler_.assertMainThread("ScriptPlayer.playLines");
    fd_ = fd;
    errors_ = errors;
    reading_ = true;
    frontsBefore_ = printer_.frontChanges();
    watch_ = scheduler_.mainLoop().watchReadable(fd, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->readLines();
        }
    });
}

void ScriptPlayer::readLines() {
    char buffer[4096];
    const ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (count > 0) {
        partial_.append(buffer, static_cast<std::size_t>(count));
    }
    const bool atEnd = count <= 0;
    if (atEnd && !partial_.empty()) {
        partial_ += '\n';
    }
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
        const std::string text = partial_.substr(0, end);
        partial_.erase(0, end + 1);
        ++lineNumber_;
        std::string problem;
        auto action = parseScriptLine(text, lineNumber_, problem);
        if (action && problem.empty()) {
            if (auto unknown = checkScriptAction(*action, *desktop_)) {
                problem = *unknown;
            }
        }
        if (!problem.empty()) {
            std::fprintf(errors_, "script line %zu: %s (skipped)\n", lineNumber_, problem.c_str());
            std::fflush(errors_);
        } else if (action) {
            queue_.push_back(std::move(*action));
        }
    }
    if (atEnd) {
        reading_ = false;
        watch_.cancel();
    }
    next();
}

void ScriptPlayer::next() {
    if (busy_ || ended_) {
        return;
    }
    if (queue_.empty()) {
        if (!reading_) {
            finish(0);
        }
        return;
    }
    busy_ = true;
    scheduler_.mainLoop().postAfter(queue_.front().wait, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->ended_) {
            return;
        }
        ScriptAction action = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->currentLine_ = action.line;
        using Kind = ScriptAction::Kind;
        switch (action.kind) {
        case Kind::awaitFront:
            self->awaitFront(action);
            return;
        case Kind::awaitReady:
            self->awaitCondition(action, self->hooks_.ready, "not ready");
            return;
        case Kind::awaitPanel:
            self->awaitCondition(action, self->hooks_.panel, "no panel");
            return;
        case Kind::awaitUpdate:
            self->awaitCondition(action, self->hooks_.update, "no update offered");
            return;
        default:
            break;
        }
        self->frontsBefore_ = self->printer_.frontChanges();
        self->printer_.print(action.text);
        if (!self->perform(action)) {
            return;
        }
        self->lastLine_ = action.line;
        self->busy_ = false;
        self->next();
    });
}

bool ScriptPlayer::perform(const ScriptAction& action) {
    using Kind = ScriptAction::Kind;
    switch (action.kind) {
    case Kind::hold:
    case Kind::release:
        events_.modifier(action.keyCode, action.kind == Kind::hold);
        break;
    case Kind::press:
        events_.press(action.keyCode);
        break;
    case Kind::point:
        events_.pointer(EventType::mouseMoved, action.location);
        break;
    case Kind::click: {
        const SwitcherCore::Point at = events_.pointerLocation();
        if (action.flag) {
            events_.pointer(EventType::rightMouseDown, at);
            events_.pointer(EventType::rightMouseUp, at);
        } else {
            events_.pointer(EventType::leftMouseDown, at);
            events_.pointer(EventType::leftMouseUp, at);
        }
        break;
    }
    case Kind::secureInput:
        desktop_->setSecureInput(action.flag);
        break;
    case Kind::launch: {
        // A running instance comes to the front; otherwise a new process of the application.
        const Scene scene = desktop_->scene();
        const ProcessSpec* known = nullptr;
        std::int32_t highest = 0;
        for (const ProcessSpec& p : scene.processes) {
            highest = std::max(highest, p.pid);
            if (p.bundleIdentifier == action.application && (!known || !p.terminated)) {
                known = &p;
            }
        }
        if (known == nullptr) {
            printer_.print("launch " + action.application + ": no such application");
            break;
        }
        std::int32_t pid = known->pid;
        if (known->terminated) {
            ProcessSpec process = *known;
            process.pid = highest + 1;
            process.terminated = false;
            process.hidden = false;
            process.launchDate = scheduler_.clock().wallTime();
            pid = process.pid;
            desktop_->launch(std::move(process));
        }
        desktop_->setFrontmost(pid);
        break;
    }
    case Kind::quit: {
        bool quit = false;
        for (const RunningApplication& app : desktop_->runningApplications()) {
            if (app.bundleIdentifier == action.application) {
                quit = desktop_->terminate(app.pid) || quit;
            }
        }
        if (!quit) {
            printer_.print("quit " + action.application + ": not running");
        }
        break;
    }
    case Kind::signalTerm:
        if (!hooks_.signalTerm) {
            printer_.print(action.text + ": not available in this program");
            finish(1);
            return false;
        }
        hooks_.signalTerm();
        break;
    case Kind::capturePanel:
        capturePanel(action);
        break;
    default:
        performShell(action);
        break;
    }
    return true;
}

void ScriptPlayer::performShell(const ScriptAction& action) {
    using Kind = ScriptAction::Kind;
    const bool accessibility = action.permission == ScriptAction::Permission::accessibility;
    const auto permit = [&](bool allowed) {
        return accessibility ? desktop_->setAccessibilityTrusted(allowed)
                             : desktop_->editScreenCapture(
                                   [allowed](ScreenCaptureSpec& c) { c.permitted = allowed; });
    };
    const auto source = action.flag ? Desktop::SleepSource::screens : Desktop::SleepSource::system;
    // Why the action did nothing, when it did nothing.
    std::string_view why;
    const auto unless = [&why](bool done, std::string_view reason) {
        if (!done) {
            why = reason;
        }
    };
    switch (action.kind) {
    case Kind::grant:
    case Kind::revoke:
        permit(action.kind == Kind::grant);
        break;
    case Kind::sleep:
        unless(desktop_->setAsleep(source, true), "asleep already");
        break;
    case Kind::wake:
        unless(desktop_->setAsleep(source, false), "awake already");
        break;
    case Kind::lock:
    case Kind::unlock:
        desktop_->setScreenLocked(action.kind == Kind::lock);
        break;
    case Kind::space:
        unless(desktop_->setCurrentSpace(action.display, action.space), "no such display or Space");
        break;
    case Kind::display:
        unless(desktop_->setDisplayFrame(action.display, action.frame),
               "refused (the first display stays at 0 0)");
        break;
    case Kind::displayOff:
        unless(desktop_->removeDisplay(action.display), "refused (the first display stays)");
        break;
    case Kind::menuOpen:
        unless(sim_.menus().open(), "no closed menu to open");
        break;
    case Kind::menuClose:
        unless(sim_.menus().close(), "no menu open");
        break;
    case Kind::menuChoose:
        unless(sim_.menus().choose(action.name), "no such item to choose in an open menu");
        break;
    case Kind::alertChoose:
        unless(sim_.application().clickAlertButton(action.name), "no such button in an alert");
        break;
    case Kind::setupChoose:
        unless(sim_.application().clickWindowButton(action.name), "no such button in a window");
        break;
    case Kind::reopen:
        sim_.application().reopen();
        break;
    default:
        break;
    }
    if (!why.empty()) {
        printer_.print(action.text + ": " + std::string(why));
    }
}

void ScriptPlayer::capturePanel(const ScriptAction& action) {
    const auto& panels = sim_.interfaceObjects().visiblePanels();
    if (panels.empty()) {
        printer_.print(action.text + ": no panel on screen");
        return;
    }
    std::string error;
    if (!writePNG(drawPanel(*panels.back(), 2), action.name, error)) {
        printer_.print(action.text + ": " + error);
    }
}

void ScriptPlayer::continueAfterAwait() {
    lastLine_ = currentLine_;
    frontsBefore_ = printer_.frontChanges();
    ++awaitToken_;
    busy_ = false;
    next();
}

void ScriptPlayer::awaitFront(const ScriptAction& action) {
    printer_.print(action.text);
    const std::uint64_t token = ++awaitToken_;
    const auto arrived = [weak = weak_from_this(), token] {
        auto self = weak.lock();
        if (!self || self->ended_ || !self->busy_ || self->awaitToken_ != token ||
            self->printer_.frontChanges() <= self->frontsBefore_) {
            return;
        }
        self->continueAfterAwait();
    };
    MainLoop& main = scheduler_.mainLoop();
    printer_.setFrontHook([&main, arrived] { main.post(arrived); });
    main.post(arrived); // a front window that came since the previous action began
    const double seconds = action.seconds;
    main.postAfter(seconds, [weak = weak_from_this(), token, seconds] {
        auto self = weak.lock();
        if (!self || self->ended_ || self->awaitToken_ != token) {
            return;
        }
        char text[96];
        std::snprintf(text, sizeof text, "await front: no new front window within %g s", seconds);
        self->printer_.print(text);
        self->finish(1);
    });
}

void ScriptPlayer::awaitCondition(const ScriptAction& action, std::function<bool()> holds,
                                  const char* missing) {
    printer_.print(action.text);
    if (!holds) {
        printer_.print(action.text + ": not available in this program");
        finish(1);
        return;
    }
    const std::uint64_t token = ++awaitToken_;
    const double deadline = scheduler_.clock().uptimeSeconds() + action.seconds;
    char timeout[160];
    std::snprintf(timeout, sizeof timeout, "%s: %s within %g s",
                  action.text.substr(0, action.text.find(' ', 6)).c_str(), missing, action.seconds);
    awaitTimer_ = scheduler_.mainLoop().makeTimer(
        0, ScriptHooks::pollInterval,
        [weak = weak_from_this(), token, holds = std::move(holds), deadline,
         timeout = std::string(timeout)] {
            auto self = weak.lock();
            if (!self || self->ended_ || self->awaitToken_ != token) {
                return;
            }
            if (holds()) {
                self->awaitTimer_.cancel();
                self->continueAfterAwait();
            } else if (self->scheduler_.clock().uptimeSeconds() >= deadline) {
                self->awaitTimer_.cancel();
                self->printer_.print(timeout);
                self->finish(1);
            }
        });
}

void ScriptPlayer::finish(int status) {
    if (ended_) {
        return;
    }
    ended_ = true;
    watch_.cancel();
    awaitTimer_.cancel();
    printer_.setFrontHook(nullptr);
    scheduler_.mainLoop().post([onEnd = onEnd_, status] {
        if (onEnd) {
            onEnd(status);
        }
    });
}

} // namespace platform::sim
