#include "platform/sim/SimulationScript.h"

#include "platform/posix/Files.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <cerrno>
#include <unistd.h>

namespace platform::sim {

namespace {

// The longest wait or await a script may ask for, and the farthest pointer position.
constexpr double longestWait = 86400;
constexpr double farthestPoint = 1e6;
constexpr std::size_t scriptLimit = 1 << 20;

struct KeyName {
    std::string_view name;
    std::uint16_t keyCode;
};

constexpr std::array<KeyName, 4> modifierKeys = {{
    {"cmd", SimEventInput::command},
    {"shift", SimEventInput::shift},
    {"option", SimEventInput::option},
    {"control", SimEventInput::control},
}};

// Named keys, then the letters and digits of the ANSI layout.
// clang-format off
constexpr std::array<KeyName, 44> pressKeys = {{
    {"tab", SimEventInput::tab}, {"escape", SimEventInput::escape},
    {"return", SimEventInput::returnKey}, {"enter", SimEventInput::keypadEnter},
    {"left", SimEventInput::leftArrow}, {"right", SimEventInput::rightArrow},
    {"up", SimEventInput::upArrow}, {"down", SimEventInput::downArrow},
    {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},  {"x", 7},
    {"c", 8},  {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16},
    {"t", 17}, {"o", 31}, {"u", 32}, {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40},
    {"n", 45}, {"m", 46}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22},
    {"7", 26}, {"8", 28}, {"9", 25}, {"0", 29},
}};
// clang-format on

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
        if (!keyAction(pressKeys, Kind::press, "a key", "key")) {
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
    } else if (verb == "await") {
        if (!arguments(1, 2, "front and at most a number of seconds")) {
            return std::nullopt;
        }
        if (args[0] != "front") {
            error = "unknown await " + inQuotes(args[0]);
            return std::nullopt;
        }
        action.kind = Kind::awaitFront;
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
        if (event.kind == EventKind::frontmostChanged || event.kind == EventKind::windowAdded ||
            event.kind == EventKind::windowRemoved || event.kind == EventKind::windowChanged ||
            event.kind == EventKind::processTerminated) {
            noticeFront();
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

ScriptPlayer::ScriptPlayer(std::shared_ptr<Desktop> desktop, SimEventInput& events,
                           Scheduler& scheduler, SimulationPrinter& printer,
                           std::function<void(int)> onEnd)
    : desktop_(std::move(desktop)), events_(events), scheduler_(scheduler), printer_(printer),
      onEnd_(std::move(onEnd)) {}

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
        if (action.kind == ScriptAction::Kind::awaitFront) {
            self->awaitFront(action);
            return;
        }
        self->frontsBefore_ = self->printer_.frontChanges();
        self->printer_.print(action.text);
        self->perform(action);
        self->busy_ = false;
        self->next();
    });
}

void ScriptPlayer::perform(const ScriptAction& action) {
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
    case Kind::awaitFront:
        break;
    }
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
        self->frontsBefore_ = self->printer_.frontChanges();
        ++self->awaitToken_;
        self->busy_ = false;
        self->next();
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

void ScriptPlayer::finish(int status) {
    if (ended_) {
        return;
    }
    ended_ = true;
    watch_.cancel();
    printer_.setFrontHook(nullptr);
    scheduler_.mainLoop().post([onEnd = onEnd_, status] {
        if (onEnd) {
            onEnd(status);
        }
    });
}

} // namespace platform::sim
