#pragma once

// The window server: the public window list with its loosely typed entries, and the private
// functions looked up by name (connection, Spaces, the window query that reports attached
// surfaces, the front process of a Space).

#include "platform/PropertyValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

// Options of the window list.
struct WindowListOption {
    static constexpr std::uint32_t all = 0;
    static constexpr std::uint32_t onScreenOnly = 1;
    static constexpr std::uint32_t onScreenAboveWindow = 2;
    static constexpr std::uint32_t onScreenBelowWindow = 4;
    static constexpr std::uint32_t includingWindow = 8;
    static constexpr std::uint32_t excludeDesktopElements = 16;
};

// Keys of one window-list entry. Bounds are a dictionary with "X", "Y", "Width", "Height".
struct WindowKey {
    static constexpr std::string_view number = "kCGWindowNumber";
    static constexpr std::string_view ownerPID = "kCGWindowOwnerPID";
    static constexpr std::string_view ownerName = "kCGWindowOwnerName";
    static constexpr std::string_view name = "kCGWindowName";
    static constexpr std::string_view layer = "kCGWindowLayer";
    static constexpr std::string_view bounds = "kCGWindowBounds";
    static constexpr std::string_view alpha = "kCGWindowAlpha";
    static constexpr std::string_view isOnscreen = "kCGWindowIsOnscreen";
    // Whether other processes may capture the window: 0 none, 1 read-only, 2 read-write.
    static constexpr std::string_view sharingState = "kCGWindowSharingState";
};

using CGError = std::int32_t;
using OSStatus = std::int32_t;

// A process as the process manager names it.
struct ProcessSerialNumber {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    friend bool operator==(const ProcessSerialNumber&, const ProcessSerialNumber&) = default;
};

// Opaque objects of the private window query; released when the last reference goes.
class WindowQuery {
public:
    virtual ~WindowQuery() = default;
};
class WindowIterator {
public:
    virtual ~WindowIterator() = default;
};

class WindowServer {
public:
    virtual ~WindowServer() = default;

    // The window list, front to back: an array of dictionaries (WindowKey), or nothing when the
    // window server gives no list. `relativeToWindow` matters for the options 2, 4 and 8.
    virtual std::optional<PropertyValue> copyWindowList(std::uint32_t options,
                                                        std::uint32_t relativeToWindow) = 0;

    // Private functions, looked up by their symbol names (below). Each lookup answers an empty
    // function when the symbol is missing; a caller looks a function up once, when it is
    // created, and keeps what it got. A function must not be called after its facility is gone.

    // "CGSMainConnectionID": this process's connection to the window server.
    using MainConnectionIDFunction = std::function<std::int32_t()>;
    // "CGSCopySpacesForWindows": the Space ids (an array of numbers) of the given windows;
    // nothing on failure.
    using CopySpacesForWindowsFunction = std::function<std::optional<PropertyValue>(
        std::int32_t connection, std::int32_t mask, std::span<const std::uint32_t> windows)>;
    // "CGSCopyManagedDisplaySpaces": one dictionary per display, with "Current Space" (a
    // dictionary holding "ManagedSpaceID" and "id64") and "Spaces"; nothing on failure.
    using CopyManagedDisplaySpacesFunction =
        std::function<std::optional<PropertyValue>(std::int32_t connection)>;
    // "SLSWindowQueryWindows": a query for `count` window ids; nothing on failure.
    using WindowQueryWindowsFunction = std::function<std::shared_ptr<WindowQuery>(
        std::int32_t connection, std::span<const std::uint32_t> windows, std::int32_t count)>;
    // "SLSWindowQueryResultCopyWindows": the result iterator of a query; nothing on failure.
    using WindowQueryResultCopyWindowsFunction =
        std::function<std::shared_ptr<WindowIterator>(const std::shared_ptr<WindowQuery>&)>;
    // "SLSWindowIteratorAdvance": steps to the next window; false at the end.
    using WindowIteratorAdvanceFunction = std::function<bool(WindowIterator&)>;
    // "SLSWindowIteratorGetWindowID", "SLSWindowIteratorGetParentID" (0 for none),
    // "SLSWindowIteratorGetPID": the window at the iterator.
    using WindowIteratorGetWindowIDFunction = std::function<std::uint32_t(WindowIterator&)>;
    using WindowIteratorGetParentIDFunction = std::function<std::uint32_t(WindowIterator&)>;
    using WindowIteratorGetPIDFunction = std::function<std::int32_t(WindowIterator&)>;
    // "GetProcessForPID": the serial number of a process; 0 on success.
    using GetProcessForPIDFunction =
        std::function<OSStatus(std::int32_t pid, ProcessSerialNumber& process)>;
    // "_SLPSSetFrontProcessWithOptions": brings a process forward with one of its windows.
    using SetFrontProcessWithOptionsFunction = std::function<CGError(
        const ProcessSerialNumber& process, std::uint32_t window, std::uint32_t options)>;
    // "SLSSpaceSetFrontPSN": makes a process the front process of a Space.
    using SpaceSetFrontPSNFunction = std::function<CGError(
        std::int32_t connection, std::uint64_t space, const ProcessSerialNumber& process)>;
    // "SLPSPostEventRecordTo": posts a raw event record to a process; 0 when it was posted.
    using PostEventRecordToFunction = std::function<CGError(const ProcessSerialNumber& process,
                                                            std::span<const std::uint8_t> record)>;

    virtual MainConnectionIDFunction lookUpMainConnectionID() = 0;
    virtual CopySpacesForWindowsFunction lookUpCopySpacesForWindows() = 0;
    virtual CopyManagedDisplaySpacesFunction lookUpCopyManagedDisplaySpaces() = 0;
    virtual WindowQueryWindowsFunction lookUpWindowQueryWindows() = 0;
    virtual WindowQueryResultCopyWindowsFunction lookUpWindowQueryResultCopyWindows() = 0;
    virtual WindowIteratorAdvanceFunction lookUpWindowIteratorAdvance() = 0;
    virtual WindowIteratorGetWindowIDFunction lookUpWindowIteratorGetWindowID() = 0;
    virtual WindowIteratorGetParentIDFunction lookUpWindowIteratorGetParentID() = 0;
    virtual WindowIteratorGetPIDFunction lookUpWindowIteratorGetPID() = 0;
    virtual GetProcessForPIDFunction lookUpGetProcessForPID() = 0;
    virtual SetFrontProcessWithOptionsFunction lookUpSetFrontProcessWithOptions() = 0;
    virtual SpaceSetFrontPSNFunction lookUpSpaceSetFrontPSN() = 0;
    virtual PostEventRecordToFunction lookUpPostEventRecordTo() = 0;

    // Whether this process may post events to other processes (CGPreflightPostEventAccess).
    virtual bool preflightPostEventAccess() = 0;
};

// Symbol names of the private functions above.
struct WindowServerSymbol {
    static constexpr std::string_view mainConnectionID = "CGSMainConnectionID";
    static constexpr std::string_view copySpacesForWindows = "CGSCopySpacesForWindows";
    static constexpr std::string_view copyManagedDisplaySpaces = "CGSCopyManagedDisplaySpaces";
    static constexpr std::string_view windowQueryWindows = "SLSWindowQueryWindows";
    static constexpr std::string_view windowQueryResultCopyWindows =
        "SLSWindowQueryResultCopyWindows";
    static constexpr std::string_view windowIteratorAdvance = "SLSWindowIteratorAdvance";
    static constexpr std::string_view windowIteratorGetWindowID = "SLSWindowIteratorGetWindowID";
    static constexpr std::string_view windowIteratorGetParentID = "SLSWindowIteratorGetParentID";
    static constexpr std::string_view windowIteratorGetPID = "SLSWindowIteratorGetPID";
    static constexpr std::string_view getProcessForPID = "GetProcessForPID";
    static constexpr std::string_view setFrontProcessWithOptions =
        "_SLPSSetFrontProcessWithOptions";
    static constexpr std::string_view spaceSetFrontPSN = "SLSSpaceSetFrontPSN";
    static constexpr std::string_view postEventRecordTo = "SLPSPostEventRecordTo";
};

} // namespace platform
