#pragma once

// The window-server functions behind bringing a window forward across Spaces: the front
// process, the front window request, the Spaces of windows and displays, and the front process
// of a Space. Each is looked up once, when the object is created, and may be missing; a missing
// one turns off only the route that needs it.
//
// Around an activation: before it, captureOrigin remembers the Space the user is leaving when
// the target belongs to another application and lives elsewhere; prepareDestination makes the
// target's process the front process of the target's Space when that Space is not on screen,
// so that the switch does not bring another application forward; once the activation settled,
// restoreOrigin gives the origin Space its own front process back when the system switched
// away from it. All run on activation worker threads and block on the window server; the
// object holds nothing but what it looked up at creation.

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/WindowModel.h"
#include "core/ActivationGates.h"
#include "platform/Host.h"
#include "platform/WindowServer.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace SwitcherApp {

class NativeWindowActivation {
public:
    // The Space to return to.
    struct OriginContext {
        // The window-server connection the reads used.
        std::int32_t connection = 0;
        // The origin Space.
        std::uint64_t space = 0;
        // The Spaces of the target window when the origin was captured.
        SwitcherCore::SpaceSet targetSpaces;
        platform::ProcessSerialNumber process;
        // The origin process, by pid and launch date.
        ProcessKey owner;

        friend bool operator==(const OriginContext&, const OriginContext&) = default;
    };

    // What the native front-window request of one activation gave.
    struct DispatchResult {
        platform::CGError error = 0;
        // The origin captured for that activation.
        std::optional<OriginContext> origin;

        friend bool operator==(const DispatchResult&, const DispatchResult&) = default;
    };

    explicit NativeWindowActivation(const platform::Host& host);
    NativeWindowActivation(const NativeWindowActivation&) = delete;
    NativeWindowActivation& operator=(const NativeWindowActivation&) = delete;

    // The Space the user leaves for `target`: the one shown Space of the foreground window,
    // when the foreground belongs to another application and the target is not on that Space.
    // Nothing when a function is missing, a read fails or the foreground process changed.
    std::optional<OriginContext> captureOrigin(const WindowRecord& target) const;

    // Makes `process` (the target's) the front process of the target's one Space when no
    // display shows it. `isCurrent` answers whether the activation's intent is still current;
    // it is asked twice around the last look at the shown Spaces, so a newer intent is not
    // overridden. Ends silently when anything does not hold.
    void prepareDestination(const WindowRecord& target,
                            const platform::ProcessSerialNumber& process, std::uint64_t intent,
                            const std::function<bool()>& isCurrent) const;

    // Gives the origin Space its front process back, when the intent is still current, the
    // origin process still runs, the user is not on the origin Space and the target's Space is
    // on screen. The window server's answer, or nothing when nothing was attempted.
    std::optional<platform::CGError> restoreOrigin(const OriginContext& origin,
                                                   const IntentClock& clock,
                                                   std::uint64_t intent) const;

    // The current Space of every display; empty when undetermined.
    SwitcherCore::SpaceSet visibleSpaces() const;

    // The option of the front-window request ("frontWindow") that brings the one window
    // forward, not every window of its process.
    static constexpr std::uint32_t frontWindowOption = 512;

    // The result code the development trace gives the Space preparation.
    static constexpr std::int32_t prepareDestinationTraceCode = 14;

private:
    const platform::Host host_;
    const WindowNumberLookup windowNumbers_;

public:
    // "GetProcessForPID"
    const platform::WindowServer::GetProcessForPIDFunction resolveProcess;
    // "_SLPSSetFrontProcessWithOptions"
    const platform::WindowServer::SetFrontProcessWithOptionsFunction frontWindow;
    // "CGSMainConnectionID"
    const platform::WindowServer::MainConnectionIDFunction connection;
    // "CGSCopySpacesForWindows"
    const platform::WindowServer::CopySpacesForWindowsFunction windowSpaces;
    // "CGSCopyManagedDisplaySpaces"
    const platform::WindowServer::CopyManagedDisplaySpacesFunction displaySpaces;
    // "SLSSpaceSetFrontPSN"
    const platform::WindowServer::SpaceSetFrontPSNFunction restoreSpaceProcess;
};

} // namespace SwitcherApp
