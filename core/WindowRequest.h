#pragma once

// A request to act on one window, packed into one 64-bit word so that it fits an atomic slot and
// a lock-free ring between the input thread and the activator.
//
// Word layout, bit 0 least significant:
//   bits  0-29  catalog window id   (0 is invalid)
//   bits 30-31  operation           (3 is invalid)
//   bits 32-63  intent generation   (0 is invalid)

#include <cstdint>
#include <optional>

namespace SwitcherCore {

enum class WindowOperation : std::uint64_t {
    activate = 0,
    closeWindow = 1,
    quitApplication = 2,
};

// The operation with the given raw value; none for 3 and above.
constexpr std::optional<WindowOperation> windowOperation(std::uint64_t rawValue) {
    if (rawValue > static_cast<std::uint64_t>(WindowOperation::quitApplication)) {
        return std::nullopt;
    }
    return static_cast<WindowOperation>(rawValue);
}

// Only valid requests exist: every value comes from `make` or `fromWord`, so `word()` always
// packs to a word that unpacks to the same request.
class WindowRequest {
public:
    static constexpr std::uint32_t maximumID = 0x3FFF'FFFF;
    static constexpr std::uint64_t maximumGeneration = 0xFFFF'FFFF;

    // None unless 1 <= id <= 0x3FFFFFFF, 1 <= generation <= 0xFFFFFFFF and the operation is one
    // of the three cases (an enum can carry any value of its raw type).
    static constexpr std::optional<WindowRequest> make(std::uint32_t id, std::uint64_t generation,
                                                       WindowOperation operation) {
        if (id == 0 || id > maximumID || generation == 0 || generation > maximumGeneration ||
            !windowOperation(static_cast<std::uint64_t>(operation))) {
            return std::nullopt;
        }
        return WindowRequest(id, generation, operation);
    }

    // None when the id bits are 0, the operation bits hold 3, or the generation bits are 0.
    static constexpr std::optional<WindowRequest> fromWord(std::uint64_t word) {
        const auto id = static_cast<std::uint32_t>(word & maximumID);
        const auto operation = windowOperation((word >> operationShift) & operationMask);
        const std::uint64_t generation = word >> generationShift;
        if (id == 0 || !operation || generation == 0) {
            return std::nullopt;
        }
        return WindowRequest(id, generation, *operation);
    }

    constexpr std::uint32_t id() const { return id_; }
    constexpr std::uint64_t generation() const { return generation_; }
    constexpr WindowOperation operation() const { return operation_; }

    constexpr std::uint64_t word() const {
        return static_cast<std::uint64_t>(id_) |
               (static_cast<std::uint64_t>(operation_) << operationShift) |
               (generation_ << generationShift);
    }

    friend constexpr bool operator==(const WindowRequest&, const WindowRequest&) = default;

private:
    static constexpr unsigned operationShift = 30;
    static constexpr std::uint64_t operationMask = 0x3;
    static constexpr unsigned generationShift = 32;

    constexpr WindowRequest(std::uint32_t id, std::uint64_t generation, WindowOperation operation)
        : id_(id), generation_(generation), operation_(operation) {}

    std::uint32_t id_;
    std::uint64_t generation_;
    WindowOperation operation_;
};

// Whether the observations after a close command prove that the window is gone. Each optional
// observation is none when it could not be made; an unknown never counts as proof.
struct ClosedWindowEvidence {
    static constexpr bool confirms(std::optional<bool> inPublishedWindows,
                                   std::optional<bool> hasSpace, std::optional<bool> minimized,
                                   bool invalidHandle) {
        // A minimized window is on no Space either, so a missing Space proves the close only for
        // a window known not to be minimized, unless its element has turned invalid.
        return inPublishedWindows == false && hasSpace == false &&
               (invalidHandle || minimized == false);
    }
};

} // namespace SwitcherCore
