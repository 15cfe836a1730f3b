#include "SwitcherApp/NativeWindowActivation.h"

#include "SwitcherApp/WindowServerBridge.h"

namespace SwitcherApp {

NativeWindowActivation::NativeWindowActivation(const platform::Host& host)
    : resolveProcess(host.windowServer.lookUpGetProcessForPID()),
      frontWindow(host.windowServer.lookUpSetFrontProcessWithOptions()),
      connection(host.windowServer.lookUpMainConnectionID()),
      windowSpaces(host.windowServer.lookUpCopySpacesForWindows()),
      displaySpaces(host.windowServer.lookUpCopyManagedDisplaySpaces()),
      restoreSpaceProcess(host.windowServer.lookUpSpaceSetFrontPSN()) {}

SwitcherCore::SpaceSet NativeWindowActivation::visibleSpaces() const {
    if (!connection || !displaySpaces) {
        return {};
    }
    auto displays = displaySpaces(connection());
    return displays ? visibleSpaceIDs(*displays) : SwitcherCore::SpaceSet{};
}

} // namespace SwitcherApp
