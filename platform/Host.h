#pragma once

#include "platform/Accessibility.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/EventInput.h"
#include "platform/HotKeys.h"
#include "platform/InterfaceObjects.h"
#include "platform/MemoryPressure.h"
#include "platform/Runtime.h"
#include "platform/ScreenCapture.h"
#include "platform/Screens.h"
#include "platform/Updater.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"

namespace platform {

// Everything a service may reach of the system, handed to it at creation: the runtime that makes
// its queues, threads and timers, the clock, and one interface per facility of the system.
//
// A Host refers to objects it does not own; whoever builds it keeps them alive for as long as
// any service holds the Host.
struct Host {
    Scheduler& scheduler;
    Clock& clock;
    Accessibility& accessibility;
    WindowServer& windowServer;
    Workspace& workspace;
    Screens& screens;
    const Bundle& bundle;
    IdentifierSource& identifiers;
    InterfaceObjects& interfaceObjects;
    EventInput& eventInput;
    ScreenCapture& screenCapture;
    HotKeys& hotKeys;
    MemoryPressure& memoryPressure;
    Defaults& defaults;
    Updater& updater;
};

} // namespace platform
