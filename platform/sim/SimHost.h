#pragma once

// A Host on the simulated desktop: the facilities over one Desktop model, the scheduler's clock,
// a bundle and an identifier source. Tests make one per test over a ManualScheduler; the
// program makes one over the threaded scheduler.

#include "platform/Bundle.h"
#include "platform/Host.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/DesktopAccessibility.h"
#include "platform/sim/DesktopApplication.h"
#include "platform/sim/DesktopEventInput.h"
#include "platform/sim/DesktopHotKeys.h"
#include "platform/sim/DesktopInterface.h"
#include "platform/sim/DesktopMemoryPressure.h"
#include "platform/sim/DesktopMenus.h"
#include "platform/sim/DesktopScreenCapture.h"
#include "platform/sim/DesktopScreens.h"
#include "platform/sim/DesktopUpdater.h"
#include "platform/sim/DesktopWindowServer.h"
#include "platform/sim/DesktopWorkspace.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace platform::sim {

// Identifiers 00000000-0000-4000-8000-000000000001, ...2, ...: repeatable names for tests.
class SequentialIdentifierSource final : public IdentifierSource {
public:
    std::string newIdentifier() override;

private:
    std::mutex mutex_;
    std::uint64_t next_ = 1;
};

class SimHost {
public:
    // `identifiers` defaults to a SequentialIdentifierSource, `defaults` to MemoryDefaults.
    SimHost(Scheduler& scheduler, std::shared_ptr<Desktop> desktop, Bundle bundle = {},
            std::unique_ptr<IdentifierSource> identifiers = nullptr,
            std::unique_ptr<Defaults> defaults = nullptr);
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    const Host& host() const { return host_; }
    Desktop& desktop() { return *desktop_; }
    const std::shared_ptr<Desktop>& sharedDesktop() const { return desktop_; }
    SimInterfaceObjects& interfaceObjects() { return interfaceObjects_; }
    // The event input, with its scripted event source.
    SimEventInput& eventInput() { return eventInput_; }
    SimHotKeys& hotKeys() { return hotKeys_; }
    // The person at the application's windows and alerts, and at its status menu.
    SimApplication& application() { return application_; }
    SimMenus& menus() { return menus_; }
    Defaults& defaults() { return *defaults_; }
    SimUpdater& updater() { return updater_; }

private:
    std::shared_ptr<Desktop> desktop_;
    SimAccessibility accessibility_;
    SimWindowServer windowServer_;
    SimWorkspace workspace_;
    SimScreens screens_;
    SimScreenCapture screenCapture_;
    Bundle bundle_;
    std::unique_ptr<IdentifierSource> identifiers_;
    SimInterfaceObjects interfaceObjects_;
    SimEventInput eventInput_;
    SimHotKeys hotKeys_;
    SimMemoryPressure memoryPressure_;
    SimApplication application_;
    SimMenus menus_;
    std::unique_ptr<Defaults> defaults_;
    SimUpdater updater_;
    Host host_;
};

// The bundle in `folder`: its "Info.json" when that is a regular file of at most 1 MiB holding
// a JSON object nested at most `nestingLimit` deep; otherwise a bundle without information.
Bundle loadBundle(const std::filesystem::path& folder);
// The running executable (/proc/self/exe); empty when it cannot be read.
std::filesystem::path executablePath();
// The running program's bundle: its executable, read once, and the bundle in its folder.
Bundle runningBundle();
// The folder of the running executable; empty when it cannot be read.
std::filesystem::path executableFolder();

} // namespace platform::sim
