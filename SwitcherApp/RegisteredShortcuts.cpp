#include "SwitcherApp/RegisteredShortcuts.h"

#include "SwitcherApp/WindowServiceTrace.h"
#include "platform/posix/Files.h"
#include "platform/posix/PrivateFolder.h"
#include "platform/posix/UserFolders.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace SwitcherApp {

using platform::HotKeyStatus;
using platform::posix::ChildProcess;
using platform::posix::UniqueFd;
using SwitcherCore::TraceKind;

namespace {

// Reason codes of the `shortcutLease` events.
enum class LeaseStep : std::int32_t {
    launched = 1,
    status = 2,
    terminated = 3,
    missing = 4,
    failed = 5,
};

void traceLease(LeaseStep step, std::uint64_t generation, std::int64_t detail = 0) {
    catalogTrace::record(TraceKind::shortcutLease, [&](SwitcherCore::TraceEvent& e) {
        e.code = catalogTrace::code(step);
        e.revision = generation;
        e.detail = detail;
    });
}

constexpr auto exitDuration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
    std::chrono::duration<double>(RegisteredShortcuts::exitLimit));

bool isTerminalKey(std::uint16_t keyCode) {
    return keyCode == RegisteredShortcuts::returnKeyCode ||
           keyCode == RegisteredShortcuts::keypadEnterKeyCode;
}

} // namespace

std::shared_ptr<RegisteredShortcuts> RegisteredShortcuts::make(const platform::Host& host) {
    auto shortcuts = std::make_shared<RegisteredShortcuts>(Passkey{}, host);
    shortcuts->releaseExpiry_ = host.scheduler.mainLoop().makeTimer(
        platform::kNever, 0, [weak = std::weak_ptr<RegisteredShortcuts>(shortcuts)] {
            if (auto self = weak.lock(); self && !self->shutDown_) {
                self->expireOwedReleases();
            }
        });
    return shortcuts;
}

RegisteredShortcuts::RegisteredShortcuts(Passkey, const platform::Host& host)
    : host_(host), status_(host.scheduler.makeSerialQueue(std::string(statusLabel))) {
    host_.scheduler.assertMainThread("RegisteredShortcuts.init");
}

RegisteredShortcuts::~RegisteredShortcuts() {
    shutdown();
}

// ---- The status pass, launch and stop

void RegisteredShortcuts::update(bool wanted) {
    host_.scheduler.assertMainThread("RegisteredShortcuts.update");
    if (shutDown_) {
        return;
    }
    const bool secure = host_.eventInput.isSecureEventInputEnabled();
    if (lastSecure_ != secure) {
        lastSecure_ = secure;
        catalogTrace::record(TraceKind::secureInput,
                             [&](SwitcherCore::TraceEvent& e) { e.code = secure ? 1 : 0; });
    }
    if (!wanted) {
        wanted_ = false;
        stop();
        return;
    }
    if (!wanted_) {
        retryAt_ = 0; // wanted again: a start may be tried at once
    }
    wanted_ = true;
    if (control_) {
        // One try, never waiting for room: a keystay that stopped reading must not hold up the
        // main thread, and one that is gone answers EPIPE (SIGPIPE is ignored). Either way its
        // end or its silence ends it, and its end is reported.
        [[maybe_unused]] const ssize_t written = ::write(control_.get(), "h", 1);
    }
    if (!process_ && now() >= retryAt_) {
        start();
    }
}

void RegisteredShortcuts::start() {
    const std::filesystem::path program = host_.bundle.folder / programName;
    if (!platform::posix::isExecutableFile(program)) {
        // No further try until switching is wanted again.
        retryAt_ = platform::kNever;
        traceLease(LeaseStep::missing, generation_);
        return;
    }
    if (!handler_) {
        static constexpr std::array<platform::EventTypeSpec, 2> types = {
            platform::EventTypeSpec{platform::HotKeyEventClass::keyboard,
                                    platform::HotKeyEventKind::pressed},
            platform::EventTypeSpec{platform::HotKeyEventClass::keyboard,
                                    platform::HotKeyEventKind::released}};
        handler_ = host_.hotKeys.installEventHandler(
            types, [weak = weak_from_this()](const platform::HotKeyEvent& event) {
                auto self = weak.lock();
                if (!self || self->shutDown_) {
                    return HotKeyStatus::eventNotHandledErr;
                }
                return self->handleHotKeyEvent(event);
            });
        if (!handler_) {
            retryAt_ = now() + handlerRetryDelay;
            return;
        }
    }
    register_(switcherShortcuts);
    if (!isRegistered(1) || !isRegistered(2)) {
        stop();
        return;
    }
    if (active_) {
        register_(sessionShortcuts);
    }
    const std::filesystem::path folder = leaseFolder();
    std::error_code error;
    if (folder.empty() || !platform::posix::createFolders(folder) ||
        !std::filesystem::is_directory(folder, error)) {
        traceLease(LeaseStep::failed, generation_);
        stop();
        return;
    }
    if (!launch(program, folder / leaseFileName)) {
        traceLease(LeaseStep::failed, generation_);
        stop();
    }
}

std::filesystem::path RegisteredShortcuts::leaseFolder() {
    const std::filesystem::path support = platform::posix::applicationSupportFolder();
    return support.empty() ? support : support / leaseFolderName;
}

bool RegisteredShortcuts::launch(const std::filesystem::path& program,
                                 const std::filesystem::path& lease) {
    // Before the first keep-alive: writing to a keystay that is gone must fail, not end us.
    platform::posix::ignoreBrokenPipeSignal();
    // Every end is close-on-exec, so no other child (the preview worker) holds keystay's input
    // open and keeps it from seeing its end.
    auto input = platform::posix::makePipe();
    auto output = platform::posix::makePipe();
    auto cancel = platform::posix::makePipe();
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!input || !output || !cancel || !null) {
        return false;
    }
    const std::uint64_t g = ++generation_;
    platform::posix::SpawnRequest request(program.string(), {program.string(), lease.string()});
    request.standardInput = input->read.get();
    request.standardOutput = output->write.get();
    request.standardError = null.get();
    request.closeOtherDescriptors = true; // it may outlive this process
    auto child = ChildProcess::spawn(request);
    if (!child) {
        return false;
    }
    const pid_t pid = child->pid();
    platform::FdWatch ended = host_.scheduler.mainLoop().watchReadable(
        child->descriptor(), [weak = weak_from_this(), pid] {
            if (auto self = weak.lock(); self && !self->shutDown_) {
                self->childEnded(pid);
            }
        });
    children_.push_back(Child{g, std::move(*child), std::move(ended)});

    // This process keeps only the write end of keystay's input and the read end of its output.
    input->read.reset();
    output->write.reset();
    control_ = std::move(input->write);
    // By name: a full pipe answers EAGAIN instead of blocking the main thread.
    if (const int flags = ::fcntl(control_.get(), F_GETFL); flags >= 0) {
        ::fcntl(control_.get(), F_SETFL, flags | O_NONBLOCK);
    }
    process_ = pid;
    statusCancel_ = std::move(cancel->write);
    traceLease(LeaseStep::launched, g, pid);

    status_->post([weak = weak_from_this(), g, &mainLoop = host_.scheduler.mainLoop(),
                   output = std::move(output->read), cancel = std::move(cancel->read)] {
        const std::optional<char> byte = readLeaseStatus(output.get(), cancel.get());
        mainLoop.post([weak, g, byte] {
            if (auto self = weak.lock(); self && !self->shutDown_) {
                self->leaseStatusArrived(g, byte);
            }
        });
    });
    return true;
}

std::optional<char> RegisteredShortcuts::readLeaseStatus(int output, int cancel) {
    std::array<::pollfd, 2> ready = {::pollfd{output, POLLIN, 0}, ::pollfd{cancel, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(statusTimeout));
    if (platform::posix::pollUntil(ready, deadline) <= 0 || ready[0].revents == 0) {
        return std::nullopt; // silent for too long, cancelled, or the poll failed
    }
    char byte = 0;
    const auto count = platform::posix::readSome(output, &byte, 1);
    return count == 1u ? std::optional<char>(byte) : std::nullopt;
}

void RegisteredShortcuts::leaseStatusArrived(std::uint64_t generation, std::optional<char> byte) {
    if (generation != generation_) {
        return; // a later launch or a stop came first
    }
    traceLease(LeaseStep::status, generation, byte.value_or(-1));
    if (byte == '1') {
        available_ = true;
    } else {
        stop();
    }
}

void RegisteredShortcuts::childEnded(pid_t pid) {
    auto child = std::find_if(children_.begin(), children_.end(),
                              [&](const Child& c) { return c.process.pid() == pid; });
    if (child == children_.end()) {
        return;
    }
    // The pidfd turns readable only once the child has ended; it is collected here, and only
    // one that something else collected has no status to give.
    const auto status = child->process.reap();
    const std::uint64_t generation = child->generation;
    children_.erase(child);
    helperTerminated(generation, status);
}

void RegisteredShortcuts::helperTerminated(std::uint64_t generation,
                                           std::optional<platform::posix::ExitStatus> status) {
    traceLease(LeaseStep::terminated, generation,
               !status            ? -1
               : status->exited() ? status->code
                                  : -status->signal);
    if (generation == generation_) {
        stop();
    }
}

void RegisteredShortcuts::stop() {
    host_.scheduler.assertMainThread("RegisteredShortcuts.stop");
    ++generation_;
    available_ = false;
    active_ = false;
    terminalReleases_.reset();
    armReleaseExpiry();
    // keystay sees the end of its input and restores the system's hot keys by itself.
    control_.reset();
    for (Child& child : children_) {
        child.letGo = std::min(child.letGo, std::chrono::steady_clock::now());
    }
    statusCancel_.reset();
    process_.reset();
    for (auto& reference : references_) {
        reference.reset();
    }
    handler_.reset();
    retryAt_ = now() + retryDelay;
}

void RegisteredShortcuts::shutdown() {
    host_.scheduler.assertMainThread("RegisteredShortcuts.shutdown");
    if (shutDown_) {
        return;
    }
    stop();
    shutDown_ = true;
    releaseExpiry_.cancel();
    status_->stop();
    // keystay is never signalled: a kill would leave the hot keys off. One whose restoring
    // write waits (another process holds the hot-key state, or keystay itself was stopped) is
    // let go once its time is up; it holds nothing of this process but its own pipes, so this
    // process still ends within its bound, and it finishes on its own afterwards.
    bool running = false;
    for (Child& child : children_) {
        child.ended.cancel();
        if (!child.process.wait(child.letGo + exitDuration)) {
            running = true;
            child.process.release();
        }
    }
    children_.clear();
    if (!running) {
        repairHotKeys();
    }
}

// A keystay that died while it held the hot keys off (it crashed, or was killed) leaves them off
// until the next keystay of this boot repairs its lease, and after the end of this process none
// comes. So one runs now with its input already at its end: it restores the state that the lease
// saved (or, without a lease, the state it finds) and ends at once.
void RegisteredShortcuts::repairHotKeys() {
    if (host_.hotKeys.isSymbolicHotKeyEnabled(1) == true &&
        host_.hotKeys.isSymbolicHotKeyEnabled(2) == true) {
        return;
    }
    const std::filesystem::path program = host_.bundle.folder / programName;
    const std::filesystem::path folder = leaseFolder();
    if (folder.empty() || !platform::posix::isExecutableFile(program)) {
        return;
    }
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!null) {
        return;
    }
    platform::posix::SpawnRequest request(program.string(),
                                          {program.string(), (folder / leaseFileName).string()});
    request.standardInput = null.get();
    request.standardOutput = null.get();
    request.standardError = null.get();
    request.closeOtherDescriptors = true;
    auto child = ChildProcess::spawn(request);
    if (child && !child->wait(std::chrono::steady_clock::now() + exitDuration)) {
        child->release();
    }
}

// ---- Hot keys

void RegisteredShortcuts::register_(std::span<const Shortcut> shortcuts) {
    for (const Shortcut& shortcut : shortcuts) {
        if (isRegistered(shortcut.id)) {
            continue;
        }
        references_[shortcut.id] = host_.hotKeys.registerEventHotKey(
            shortcut.key, shortcut.modifiers, platform::EventHotKeyID{signature, shortcut.id});
        if (!references_[shortcut.id]) {
            catalogTrace::record(TraceKind::shortcutRegistration,
                                 [&](SwitcherCore::TraceEvent& e) { e.detail = shortcut.id; });
        }
    }
}

void RegisteredShortcuts::unregister(std::span<const Shortcut> shortcuts) {
    for (const Shortcut& shortcut : shortcuts) {
        if (shortcut.id < references_.size()) {
            references_[shortcut.id].reset();
        }
    }
}

void RegisteredShortcuts::unregisterUnowed() {
    for (const Shortcut& shortcut : sessionShortcuts) {
        if (!terminalReleases_.owes(static_cast<std::uint16_t>(shortcut.key))) {
            unregister(std::span(&shortcut, 1));
        }
    }
}

void RegisteredShortcuts::setActive(bool active) {
    host_.scheduler.assertMainThread("RegisteredShortcuts.setActive");
    if (shutDown_ || active == active_) {
        return;
    }
    active_ = active;
    if (active) {
        if (process_) {
            register_(sessionShortcuts);
        }
    } else {
        unregisterUnowed();
    }
}

platform::OSStatus RegisteredShortcuts::handleHotKeyEvent(const platform::HotKeyEvent& event) {
    if (!event.hotKeyID || event.hotKeyID->signature != signature) {
        return HotKeyStatus::eventNotHandledErr; // another application's, or unreadable
    }
    deliver(event.hotKeyID->id, event.kind == platform::HotKeyEventKind::pressed, event.time);
    return HotKeyStatus::noErr;
}

void RegisteredShortcuts::deliver(std::uint32_t id, bool isDown, double time) {
    if (!wanted_ || !process_) {
        return;
    }
    if (id != 1 && id != 2) {
        const auto key = keyCode(id);
        if (!key) {
            return;
        }
        if (!active_ && !terminalReleases_.owes(*key)) {
            return;
        }
        if (isTerminalKey(*key)) {
            if (!isDown) {
                // A release that only Shift going up or down caused, while Command stays held:
                // the key itself is still down, its release is still owed.
                const std::uint64_t flags = host_.eventInput.flagsState();
                if (SwitcherCore::ShortcutSession::modifierOnlyRelease(
                        id % 2 == 1, (flags & platform::EventFlags::shift) != 0,
                        (flags & platform::EventFlags::command) != 0)) {
                    return;
                }
                terminalReleases_.consumeUp(*key);
                armReleaseExpiry();
            } else {
                if (!terminalReleases_.swallowDown(*key)) {
                    return; // a repeat of a press whose release is owed
                }
                (*key == returnKeyCode ? returnOwedSince_ : enterOwedSince_) = time;
                armReleaseExpiry();
            }
        }
    }
    catalogTrace::record(TraceKind::shortcutDelivery, [&](SwitcherCore::TraceEvent& e) {
        e.detail = id;
        e.code = isDown ? 1 : 0;
    });
    if (onShortcut) {
        onShortcut(id, isDown, time);
    }
    if (!active_) {
        unregisterUnowed(); // a release that was owed after the session has arrived
    }
}

// An owed release that never comes (a Shift-variant release dropped as Shift-only, and no
// plain one after it) would keep the Return hot keys registered outside sessions and swallow
// every Command-Return. The input driver drops hot-key events a second old, so by then the
// release no longer matters: it is forgotten, and its hot keys go.
void RegisteredShortcuts::armReleaseExpiry() {
    double due = platform::kNever;
    if (terminalReleases_.owes(returnKeyCode)) {
        due = std::min(due, returnOwedSince_ + releaseLimit);
    }
    if (terminalReleases_.owes(keypadEnterKeyCode)) {
        due = std::min(due, enterOwedSince_ + releaseLimit);
    }
    releaseDue_ = due;
    releaseExpiry_.scheduleAt(due);
}

void RegisteredShortcuts::expireOwedReleases() {
    // The timer fires no earlier than the date it was set for: what was due then is due now,
    // compared in the very terms the date was computed in.
    if (terminalReleases_.owes(returnKeyCode) && returnOwedSince_ + releaseLimit <= releaseDue_) {
        terminalReleases_.consumeUp(returnKeyCode);
    }
    if (terminalReleases_.owes(keypadEnterKeyCode) &&
        enterOwedSince_ + releaseLimit <= releaseDue_) {
        terminalReleases_.consumeUp(keypadEnterKeyCode);
    }
    if (!active_) {
        unregisterUnowed();
    }
    armReleaseExpiry();
}

} // namespace SwitcherApp
