#pragma once

// Makes a window the key window of its process by posting one event record to that process
// through the window server's private process-event call. Activation, its one correction and
// the close-window hand-off end with it, after Accessibility has raised the window and made it
// main and focused; none of them uses the answer.
//
// The object holds only the two functions it looked up when it was created, so several
// activation workers may call it at once.

#include "SwitcherApp/WindowModel.h"
#include "platform/Host.h"
#include "platform/WindowServer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace SwitcherApp {

class WindowKeyTransfer {
public:
    // The 256 bytes of the event record, all little-endian: 248 (Int32) at offset 4, 1 (Int32)
    // at 8, 1048576.0 (Float64) at 32 and 40, 0x100000 (Int32) at 56, the window number (UInt32)
    // at 60, zero elsewhere.
    using EventRecord = std::array<std::uint8_t, 256>;

    // Answers of `transfer` other than the post's own status (0 when it was posted).
    enum Code : std::int32_t {
        // The intent is no longer current, or the application quit or was replaced meanwhile.
        notCurrent = -1,
        // A private function is missing.
        unavailable = -2,
        // This process may not post events.
        notPermitted = -3,
        // No window to name: an application entry, no server id, no running application of the
        // record's instance, a window the server does not list for it, or unusable bounds.
        noWindow = -4,
        // The process serial number could not be resolved.
        noProcess = -5,
    };

    // Windows this wide or high get no record.
    static constexpr double sizeLimit = 1048576.0;

    explicit WindowKeyTransfer(const platform::Host& host);
    WindowKeyTransfer(const WindowKeyTransfer&) = delete;
    WindowKeyTransfer& operator=(const WindowKeyTransfer&) = delete;

    // Posts the record for the record's window to its process. `isCurrent` is asked before
    // anything is read and again right before the post.
    std::int32_t transfer(const WindowRecord& record, const std::function<bool()>& isCurrent) const;

    // The record naming `window`; none for window 0, or a width or height that is not a finite
    // number above 0 and below `sizeLimit`. The size is only checked: the record carries fixed
    // values.
    static std::optional<EventRecord> eventRecord(std::uint32_t window, double width,
                                                  double height);

    // "GetProcessForPID"
    const platform::WindowServer::GetProcessForPIDFunction resolve;
    // "SLPSPostEventRecordTo"
    const platform::WindowServer::PostEventRecordToFunction post;

private:
    const platform::Host host_;
};

} // namespace SwitcherApp
