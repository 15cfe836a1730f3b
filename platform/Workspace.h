#pragma once

// The workspace: the running applications as the system reports them.

#include "core/Geometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An image object. The application compares icons by identity (the same object), never by
// content, so it is always held as std::shared_ptr<const Image>.
struct Image {
    std::string name;
    SwitcherCore::Size size;
};

enum class ActivationPolicy {
    regular,    // a normal application with a Dock icon
    accessory,  // no Dock icon, may show windows
    prohibited, // background only
};

struct RunningApplication {
    std::int32_t pid = 0;
    // Seconds since 1970 (UTC); absent when the system does not know it.
    std::optional<double> launchDate;
    std::optional<std::string> name;
    std::optional<std::string> bundleIdentifier;
    // One object per process for its whole life.
    std::shared_ptr<const Image> icon;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    bool hidden = false;
    bool terminated = false;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // Every application that runs now, in launch order.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // The latest process with `pid`, which may have terminated since; nothing when the system
    // never knew one.
    virtual std::optional<RunningApplication> runningApplication(std::int32_t pid) = 0;
};

} // namespace platform
