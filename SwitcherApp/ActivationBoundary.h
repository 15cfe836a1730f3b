#pragma once

// What the input thread may ask of window activation, and the one value it reads back. The
// activator implements it; the input driver holds it through this boundary, so a test of the
// driver can record what a session committed without running activations.
//
// Every call is made on the input thread, inside event handling: implementations allocate
// nothing, take no lock and never block.

#include "SwitcherApp/WindowModel.h"
#include "core/WindowRequest.h"

#include <cstdint>

namespace SwitcherApp {

class ActivationBoundary {
public:
    virtual ~ActivationBoundary() = default;

    // Asks for the window with catalog id `id` to be brought forward under intent `generation`;
    // a newer request replaces one that has not been taken yet.
    virtual void requestActivation(std::uint32_t id, std::uint64_t generation) = 0;
    // Queues a close-window or quit-application command; false when it was refused (an
    // activation, ids or generations out of range, or 16 commands already outstanding).
    virtual bool enqueueCommand(std::uint32_t id, std::uint64_t generation,
                                SwitcherCore::WindowOperation operation) = 0;
    // Whether every command has settled and the activation of `intent` has settled, been
    // given up or been overtaken.
    virtual bool hasSettled(std::uint64_t intent) const = 0;

    // The highest intent whose activation is finished as far as the panel is concerned; the
    // activator raises it, the input driver's hand-off delay reads it.
    SettledIntent finishedForPresentation;

protected:
    ActivationBoundary() = default;
};

} // namespace SwitcherApp
