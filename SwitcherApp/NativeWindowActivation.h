#pragma once

// The window-server functions behind bringing a window forward across Spaces: the front
// process, the front window request, the Spaces of windows and displays, and the front process
// of a Space. Each is looked up once, when the object is created, and may be missing; a missing
// one turns off only the route that needs it.

#include "core/ActivationGates.h"
#include "platform/Host.h"
#include "platform/WindowServer.h"

namespace SwitcherApp {

class NativeWindowActivation {
public:
    explicit NativeWindowActivation(const platform::Host& host);
    NativeWindowActivation(const NativeWindowActivation&) = delete;
    NativeWindowActivation& operator=(const NativeWindowActivation&) = delete;

    // The current Space of every display; empty when undetermined.
    SwitcherCore::SpaceSet visibleSpaces() const;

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
