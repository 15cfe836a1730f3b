#pragma once

// The switcher's system-wide hot keys and the companion program keystay.
//
// Hot keys. While secure input hides keys from the input driver's tap, Command-Tab and the keys
// of a running session still arrive as hot keys: Command-Tab and Command-Shift-Tab (ids 1 and 2)
// whenever the switcher holds Command-Tab, and the session keys (ids 10 to 27: Escape, the
// arrows, W, Q, Return and keypad Enter, each with Command on the even id and with Command-Shift
// on the odd one) while a session runs. Presses and releases arrive on the main thread and go
// out through `onShortcut`, which the owner hands on to the input driver.
//
// keystay. The system's own Command-Tab and Command-Shift-Tab are switched off by keystay, a
// child process that restores them as soon as its standard input ends or stays silent for 8
// seconds. Each wanted status pass writes it one byte "h"; closing the pipe lets it go. Hot keys
// are registered and delivered only while keystay runs. Every launch takes a new generation, and
// a status byte or end of an older launch changes nothing.
//
// Threads. Main thread only; the one wait for keystay's status byte runs on the queue "Shortcut
// lease status" and hands its result back to the main loop. Closures hold the object weakly.

#include "core/InputNavigation.h"
#include "platform/Host.h"
#include "platform/HotKeys.h"
#include "platform/Runtime.h"
#include "platform/posix/Process.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <sys/types.h>

namespace SwitcherApp {

class RegisteredShortcuts final : public std::enable_shared_from_this<RegisteredShortcuts> {
    struct Passkey {};

public:
    struct Shortcut {
        std::uint32_t id;
        std::uint32_t key;       // virtual key code
        std::uint32_t modifiers; // hot-key modifier mask
    };
    using ShortcutHandler = std::function<void(std::uint32_t id, bool isDown, double time)>;

    // The signature of every hot key the switcher registers.
    static constexpr std::uint32_t signature = platform::fourCharCode("KQZT");
    static constexpr std::uint32_t command = platform::HotKeyModifiers::cmdKey;
    static constexpr std::uint32_t commandShift =
        platform::HotKeyModifiers::cmdKey | platform::HotKeyModifiers::shiftKey;

    static constexpr std::uint16_t tabKeyCode = 48;
    static constexpr std::uint16_t returnKeyCode = 36;
    static constexpr std::uint16_t keypadEnterKeyCode = 76;
    // The session keys in id order: Escape, Left, Right, Down, Up, W, Q, Return, keypad Enter.
    static constexpr std::array<std::uint16_t, 9> sessionKeyCodes = {53, 123, 124, 125, 126,
                                                                     13, 12,  36,  76};
    static constexpr std::uint32_t firstSessionID = 10;
    static constexpr std::uint32_t lastSessionID = 27;

    static constexpr std::array<Shortcut, 2> switcherShortcuts = {
        Shortcut{1, tabKeyCode, command}, Shortcut{2, tabKeyCode, commandShift}};
    static constexpr std::array<Shortcut, 2 * sessionKeyCodes.size()> sessionShortcuts = [] {
        std::array<Shortcut, 2 * sessionKeyCodes.size()> shortcuts{};
        for (std::uint32_t i = 0; i < sessionKeyCodes.size(); ++i) {
            shortcuts[2 * i] = Shortcut{firstSessionID + 2 * i, sessionKeyCodes[i], command};
            shortcuts[2 * i + 1] =
                Shortcut{firstSessionID + 2 * i + 1, sessionKeyCodes[i], commandShift};
        }
        return shortcuts;
    }();

    // The virtual key code of a hot-key id; none for an id the switcher does not register.
    static constexpr std::optional<std::uint16_t> keyCode(std::uint32_t id) {
        if (id == 1 || id == 2) {
            return tabKeyCode;
        }
        if (id < firstSessionID || id > lastSessionID) {
            return std::nullopt;
        }
        return sessionKeyCodes[(id - firstSessionID) >> 1];
    }

    static constexpr std::string_view statusLabel = "Shortcut lease status";
    // keystay, found in the bundle's folder.
    static constexpr std::string_view programName = "keystay";
    // The lease folder in the Application Support folder, and keystay's lease file in it.
    static constexpr std::string_view leaseFolderName = "local.Brackenor.prototype";
    static constexpr std::string_view leaseFileName = "shortcut-lease";
    // How long keystay has for its status byte.
    static constexpr double statusTimeout = 2;
    // No launch before this long after a stop, or after a failed handler installation.
    static constexpr double retryDelay = 2;
    static constexpr double handlerRetryDelay = 10;
    // An owed Return or Enter release is dropped this long after its press, as the input driver
    // drops a hot-key event of that age.
    static constexpr double releaseLimit = 1;
    // How long a child has to end once its input closed: at `shutdown`, one that takes longer is
    // let go to end on its own, never signalled.
    static constexpr double exitLimit = 2;

    // Registers nothing and starts nothing. Main thread.
    static std::shared_ptr<RegisteredShortcuts> make(const platform::Host& host);
    RegisteredShortcuts(Passkey, const platform::Host& host);
    // Shuts down when the owner has not. Main thread.
    ~RegisteredShortcuts();
    RegisteredShortcuts(const RegisteredShortcuts&) = delete;
    RegisteredShortcuts& operator=(const RegisteredShortcuts&) = delete;

    // Main thread: each accepted hot-key press or release, with its event time (uptime seconds).
    ShortcutHandler onShortcut;

    // ---- Main thread only; a call from another thread stops the process.

    // The status pass: while `wanted` (switching is wanted and the key tap is available) keeps
    // keystay alive with one "h", and launches it when none runs and its retry time has come;
    // otherwise stops.
    void update(bool wanted);
    // Ends everything: closes keystay's input (it is not signalled; its end is reported later),
    // unregisters every hot key, removes the handler; no launch for the next 2 s.
    void stop();
    // A current input frame's session state: on becoming active the session keys are registered
    // while keystay runs; on becoming inactive those whose release is not owed go.
    void setActive(bool active);
    // Stops, ends the status wait, and returns once every child keystay has ended and been
    // collected, or `exitLimit` after its input closed: one that is still restoring the hot keys
    // then is let go, and finishes after this process has ended. When none runs and the system's
    // Command-Tab does not read as switched on (a keystay died while holding it), one more
    // keystay runs with its input at its end, which restores the hot keys its lease saved. Later
    // calls do nothing.
    void shutdown();

    // ---- Inspection (main thread).
    bool available() const { return available_; }
    bool active() const { return active_; }
    // The pid of the running keystay.
    std::optional<pid_t> process() const { return process_; }
    std::uint64_t generation() const { return generation_; }
    double retryAt() const { return retryAt_; }
    bool isRegistered(std::uint32_t id) const { return id < references_.size() && references_[id]; }
    // Return and keypad Enter releases still owed after the presses this object delivered.
    const SwitcherCore::KeyUpDebt& terminalReleases() const { return terminalReleases_; }
    // Children not yet collected, the running one included.
    std::size_t childCount() const { return children_.size(); }

private:
    struct Child {
        std::uint64_t generation = 0;
        platform::posix::ChildProcess process;
        platform::FdWatch ended;
        // When its input closed; from then on it has `exitLimit` to end.
        std::chrono::steady_clock::time_point letGo = std::chrono::steady_clock::time_point::max();
    };

    void start();
    // The lease folder in Application Support; empty when there is none.
    static std::filesystem::path leaseFolder();
    // Runs keystay once with its input at its end, when the system's hot keys do not read as
    // switched on, and waits for it at most `exitLimit`.
    void repairHotKeys();
    // Launches keystay at `program` for `lease`; false when it cannot be started.
    bool launch(const std::filesystem::path& program, const std::filesystem::path& lease);
    void register_(std::span<const Shortcut> shortcuts);
    void unregister(std::span<const Shortcut> shortcuts);
    // Unregisters the session keys whose release `terminalReleases_` does not owe.
    void unregisterUnowed();
    platform::OSStatus handleHotKeyEvent(const platform::HotKeyEvent& event);
    void deliver(std::uint32_t id, bool isDown, double time);
    // Waits for keystay's status byte (status queue); none when none came within 2 s.
    static std::optional<char> readLeaseStatus(int output, int cancel);
    void leaseStatusArrived(std::uint64_t generation, std::optional<char> byte);
    // A child's pidfd turned readable: it ended.
    void childEnded(pid_t pid);
    void helperTerminated(std::uint64_t generation,
                          std::optional<platform::posix::ExitStatus> status);
    void armReleaseExpiry();
    void expireOwedReleases();
    double now() const { return host_.clock.uptimeSeconds(); }

    const platform::Host host_;
    // Set by `shutdown`: from then on nothing of this object acts.
    bool shutDown_ = false;
    std::unique_ptr<platform::SerialQueue> status_;

    std::unique_ptr<platform::InstalledEventHandler> handler_;
    // By hot-key id: exactly the hot keys registered now.
    std::array<std::unique_ptr<platform::RegisteredHotKey>, lastSessionID + 1> references_;
    std::optional<pid_t> process_;
    // The write end of keystay's standard input.
    platform::posix::UniqueFd control_;
    // Closing it ends the current launch's wait for its status byte.
    platform::posix::UniqueFd statusCancel_;
    bool wanted_ = false;
    bool active_ = false;
    SwitcherCore::KeyUpDebt terminalReleases_;
    // Press times of the owed Return and keypad Enter releases, and the time the expiry timer
    // is set for.
    double returnOwedSince_ = 0;
    double enterOwedSince_ = 0;
    double releaseDue_ = platform::kNever;
    platform::Timer releaseExpiry_;
    std::uint64_t generation_ = 0;
    std::optional<bool> lastSecure_;
    double retryAt_ = 0;
    bool available_ = false;
    std::list<Child> children_;
};

} // namespace SwitcherApp
