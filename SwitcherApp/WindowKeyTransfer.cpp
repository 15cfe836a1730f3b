/*
 * Builds the fixed event record and posts it to the record's process. `transfer` runs its checks
 * in order, and the first that fails picks the answer: currency, the looked-up functions, post
 * permission, a window entry with a server id, the running instance, a listed window with usable
 * bounds, and the process serial number. It checks currency and the instance again just before
 * posting, and the post's own status becomes the answer.
 */
#include "SwitcherApp/WindowKeyTransfer.h"

#include "SwitcherApp/WindowServerBridge.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace SwitcherApp {

namespace {

void put(WindowKeyTransfer::EventRecord& bytes, std::size_t offset, std::uint64_t value,
         std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        // Writes `width` bytes least significant first: value 0x0102 with width 4 gives 02 01 00
        // 00.
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

bool usableSide(double side) {
    // Infinity and NaN fail, and so does `sizeLimit` itself, since the bound is strict.
    return std::isfinite(side) && side > 0 && side < WindowKeyTransfer::sizeLimit;
}

} // namespace

WindowKeyTransfer::WindowKeyTransfer(const platform::Host& host)
    : resolve(host.windowServer.lookUpGetProcessForPID()),
      post(host.windowServer.lookUpPostEventRecordTo()), host_(host) {}

std::optional<WindowKeyTransfer::EventRecord>
WindowKeyTransfer::eventRecord(std::uint32_t window, double width, double height) {
    if (window == 0 || !usableSide(width) || !usableSide(height)) {
        return std::nullopt;
    }
    EventRecord bytes{};
    put(bytes, 4, 248, 4);
    put(bytes, 8, 1, 4);
    put(bytes, 32, std::bit_cast<std::uint64_t>(sizeLimit), 8);
    put(bytes, 40, std::bit_cast<std::uint64_t>(sizeLimit), 8);
    put(bytes, 56, 0x100000, 4);
    put(bytes, 60, window, 4);
    return bytes;
}

std::int32_t WindowKeyTransfer::transfer(const WindowRecord& record,
                                         const std::function<bool()>& isCurrent) const {
    if (!isCurrent()) {
        return notCurrent;
    }
    if (!resolve || !post) {
        return unavailable;
    }
    if (!host_.windowServer.preflightPostEventAccess()) {
        return notPermitted;
    }
    if (record.kind == WindowRecord::Kind::application || !record.serverID) {
        return noWindow;
    }
    // The instance the record names, and no other that took its pid.
    if (!runsInstance(host_.workspace, record.process)) {
        return noWindow;
    }
    const auto listed = listedWindow(host_.windowServer, record);
    const auto bytes =
        listed && listed->bounds
            ? eventRecord(*record.serverID, listed->bounds->size.width, listed->bounds->size.height)
            : std::nullopt;
    if (!bytes) {
        return noWindow;
    }
    platform::ProcessSerialNumber process;
    // Any nonzero status from the lookup ends the transfer with `noProcess`.
    if (resolve(record.process.pid, process) != 0) {
        return noProcess;
    }
    // The application may have quit, or given its pid to another, while the window was read.
    if (!isCurrent() || !runsInstance(host_.workspace, record.process)) {
        return notCurrent;
    }
    return post(process, *bytes);
}

} // namespace SwitcherApp
