/*
 * Handles the Space bookkeeping around one window activation, using window-server functions looked
 * up in the constructor, any of which may be empty. captureOrigin samples the foreground window,
 * maps it to a window number, and lets SpaceReturnPolicy choose the origin Space to keep. It
 * returns that Space with the connection, the target's Spaces, the serial number and the owner.
 * prepareDestination and restoreOrigin each read the shown Spaces again and recheck whether their
 * intent is current just before calling the Space front-process function. Beyond the host, the
 * window-number lookup and the looked-up functions, the object keeps no state.
 */
#include "SwitcherApp/NativeWindowActivation.h"

#include "SwitcherApp/ForegroundWindowReader.h"
#include "SwitcherApp/WindowServerBridge.h"
#include "core/DevelopmentTrace.h"

#include <algorithm>

namespace SwitcherApp {

namespace {

// True when any Space in a is also in b; an empty a gives false.
bool shareASpace(const SwitcherCore::SpaceSet& a, const SwitcherCore::SpaceSet& b) {
    return std::any_of(a.begin(), a.end(), [&](std::uint64_t space) { return b.contains(space); });
}

} // namespace

// Each function is looked up once here; every method tests the ones it needs before calling them.
NativeWindowActivation::NativeWindowActivation(const platform::Host& host)
    : host_(host), windowNumbers_(host.accessibility),
      resolveProcess(host.windowServer.lookUpGetProcessForPID()),
      frontWindow(host.windowServer.lookUpSetFrontProcessWithOptions()),
      connection(host.windowServer.lookUpMainConnectionID()),
      windowSpaces(host.windowServer.lookUpCopySpacesForWindows()),
      displaySpaces(host.windowServer.lookUpCopyManagedDisplaySpaces()),
      restoreSpaceProcess(host.windowServer.lookUpSpaceSetFrontPSN()) {}

SwitcherCore::SpaceSet NativeWindowActivation::visibleSpaces() const {
    // The result is empty when either function is missing or the display copy fails.
    if (!connection || !displaySpaces) {
        return {};
    }
    auto displays = displaySpaces(connection());
    return displays ? visibleSpaceIDs(*displays) : SwitcherCore::SpaceSet{};
}

std::optional<NativeWindowActivation::OriginContext>
NativeWindowActivation::captureOrigin(const WindowRecord& target) const {
    // All five functions and the target's server window id are required.
    if (!connection || !windowSpaces || !displaySpaces || !resolveProcess || !restoreSpaceProcess ||
        !target.serverID) {
        return std::nullopt;
    }
    // Within one application there is no Space to return to.
    const auto sample = ForegroundWindowReader::read(host_);
    // There is no origin without a foreground process and window; the second condition is the
    // same-application case.
    if (!sample.process || sample.process->pid == target.process.pid || !sample.window) {
        return std::nullopt;
    }
    const auto originWindow = windowNumbers_.windowNumber(*sample.window);
    if (!originWindow) {
        return std::nullopt;
    }

    const std::int32_t conn = connection();
    const auto displays = displaySpaces(conn);
    // A copy whose array is null counts as a failed read.
    if (!displays || displays->array() == nullptr) {
        return std::nullopt;
    }
    const auto visible = visibleSpaceIDs(*displays);
    auto targetSpaces = windowSpaceIDs(*target.serverID, windowSpaces, conn);
    const auto originSpaces = windowSpaceIDs(*originWindow, windowSpaces, conn);
    const auto space = SwitcherCore::SpaceReturnPolicy::originToPreserve(originSpaces, visible,
                                                                         targetSpaces, false);
    if (!space) {
        return std::nullopt;
    }

    platform::ProcessSerialNumber process;
    // The serial number lookup must return 0 and the sampled process must pass runsInstance.
    if (resolveProcess(sample.process->pid, process) != 0 ||
        !runsInstance(host_.workspace, *sample.process)) {
        return std::nullopt;
    }
    return OriginContext{conn, *space, std::move(targetSpaces), process, *sample.process};
}

void NativeWindowActivation::prepareDestination(const WindowRecord& target,
                                                const platform::ProcessSerialNumber& process,
                                                std::uint64_t intent,
                                                const std::function<bool()>& isCurrent) const {
    if (!connection || !windowSpaces || !restoreSpaceProcess || !target.serverID) {
        return;
    }
    const std::int32_t conn = connection();
    const auto targetSpaces = windowSpaceIDs(*target.serverID, windowSpaces, conn);
    const auto destination =
        SwitcherCore::SpaceReturnPolicy::destinationToPrepare(targetSpaces, visibleSpaces());
    // isCurrent is asked here and again after the second Space read below.
    if (!destination || !runsInstance(host_.workspace, target.process) || !isCurrent()) {
        return;
    }
    // The Space may have come on screen meanwhile, and a newer intent may have started: either
    // makes the preparation wrong.
    const auto visible = visibleSpaces();
    // An empty set means the shown Spaces could not be determined, and then nothing is changed.
    if (visible.empty() || visible.contains(*destination) || !isCurrent()) {
        return;
    }
    // The result is not acted on; it only goes to the development trace under
    // prepareDestinationTraceCode.
    const platform::CGError result = restoreSpaceProcess(conn, *destination, process);

    SwitcherCore::TraceEvent event;
    event.kind = SwitcherCore::TraceKind::apiResult;
    event.time = host_.clock.uptimeNanoseconds();
    event.intent = intent;
    event.window = target.id;
    event.serverWindow = *target.serverID;
    event.pid = target.process.pid;
    event.code = prepareDestinationTraceCode;
    event.detail = result;
    SwitcherCore::DevelopmentTrace::shared().recordBackground(event);
}

std::optional<platform::CGError> NativeWindowActivation::restoreOrigin(const OriginContext& origin,
                                                                       const IntentClock& clock,
                                                                       std::uint64_t intent) const {
    // The intent is checked on both sides of the Space read, as in prepareDestination.
    if (!restoreSpaceProcess || !clock.isCurrent(intent) ||
        !runsInstance(host_.workspace, origin.owner)) {
        return std::nullopt;
    }
    // Only when the user is not on the origin Space and the system did switch to the target's.
    const auto visible = visibleSpaces();
    if (visible.empty() || visible.contains(origin.space) ||
        !shareASpace(visible, origin.targetSpaces) || !clock.isCurrent(intent)) {
        return std::nullopt;
    }
    // Returns the window server's code; nothing is returned only when the call was skipped.
    return restoreSpaceProcess(origin.connection, origin.space, origin.process);
}

} // namespace SwitcherApp
