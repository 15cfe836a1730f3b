#pragma once

// Builds scenes with sensible defaults, so that a test names only what it cares about. The
// scene-file reader goes through the same builder, so a scene file and a test that leave a
// value out get the same default.
//
// Defaults: displays of 1440 x 900 points placed left to right, with a 25-point menu bar, one
// Space each and a backing scale of 2; applications with pids from 501, launch dates one minute
// apart, a bundle identifier and an icon named after them; windows listed front to back, with
// numbers from 100, on the first display's current Space, cascaded on it; each interface
// object reachable by a remote token whose element number is its object number.

#include "platform/sim/Desktop.h"
#include "platform/sim/Scene.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::sim {

class SceneBuilder {
public:
    SceneBuilder() = default;
    explicit SceneBuilder(Scene scene) : scene_(std::move(scene)) {}

    // Each adder fills in the defaults, then lets `edit` change anything, and gives the id of
    // what it added.
    std::uint32_t display(const std::function<void(DisplaySpec&)>& edit = {});
    // Another Space at the end of a display's list (not shown).
    std::uint64_t space(std::uint32_t display);
    std::int32_t application(std::string name, const std::function<void(ProcessSpec&)>& edit = {});
    // A window behind every window added before.
    std::uint32_t window(std::int32_t pid, std::string title,
                         const std::function<void(WindowSpec&)>& edit = {});
    // A sheet attached to `parent`, in front of it, on its Spaces.
    std::uint32_t sheet(std::uint32_t parent, std::string title,
                        const std::function<void(WindowSpec&)>& edit = {});
    // A dialog window (subrole "AXDialog", 440 x 220 points), behind every window added before.
    std::uint32_t dialog(std::int32_t pid, std::string title,
                         const std::function<void(WindowSpec&)>& edit = {});
    // Makes `pid` the frontmost application.
    void activate(std::int32_t pid) { scene_.frontmost = pid; }
    // Gives the application `pid` a focused element: `object` of the process `owner` (a window
    // or another interface object, possibly of another process).
    void focusElement(std::int32_t pid, std::int32_t owner, std::uint64_t object);
    std::uint64_t element(std::int32_t pid, std::string role,
                          const std::function<void(ElementSpec&)>& edit = {});
    void missingSymbol(std::string_view symbol);

    // The running process `pid` and the window `number` added before, to edit in place; asking
    // for one that was not added is a programming error.
    ProcessSpec& processSpec(std::int32_t pid);
    WindowSpec& windowSpec(std::uint32_t number);

    // The scene to edit directly; the adders count it afresh afterwards.
    Scene& scene() {
        tally_.reset();
        return scene_;
    }
    const Scene& scene() const { return scene_; }

    // The first problem of the scene, or nothing.
    std::optional<std::string> problem() const { return validateScene(scene_); }
    // The live model of the scene, or nothing with the problem in `error`.
    std::shared_ptr<Desktop> desktop(std::string* error = nullptr) const {
        return Desktop::make(scene_, error);
    }

    // Ids the next adders would use.
    std::uint32_t nextWindowNumber() const;
    std::uint64_t nextObject() const;

private:
    // What the adders derive from the whole scene, kept up to date as they add, so that adding
    // costs the same however large the scene is.
    struct Tally {
        std::int32_t lastPid = 500;
        std::uint32_t lastWindowNumber = 99;
        std::uint64_t lastObject = firstInterfaceObject - 1;
        std::unordered_map<std::int32_t, std::size_t> windowsOf; // by owner
    };
    const Tally& tally() const;
    Tally& counts();
    // Counts a window about to be added.
    void counted(const WindowSpec& window);

    Scene scene_;
    // Counted on first use after the scene was handed out for editing.
    mutable std::optional<Tally> tally_;
};

} // namespace platform::sim
