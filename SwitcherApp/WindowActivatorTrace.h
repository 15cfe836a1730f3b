#pragma once

// Development-trace events of the activator. The recorder keeps nothing in this program, so a
// record site costs one check. The intake records on the input thread's path (no lock), every
// other step on the background path.

#include "core/DevelopmentTrace.h"
#include "core/WindowRequest.h"

#include <cstdint>
#include <utility>

namespace SwitcherApp::activationTrace {

enum class Path : std::uint8_t { input, background };

// `activationAborted`: why a request went no further.
enum class Abort : std::int32_t {
    superseded = 1,
    // The record is missing, or a command for the same key is already admitted.
    recordMissing = 2,
    // A newer activation request replaced this one before it was taken.
    replaced = 8,
    invalidRequest = 9,
    queueFull = 10,
};

// Records an event of `kind` stamped now; `fill` sets the fields that matter for the step.
template <typename Fill> void record(Path path, SwitcherCore::TraceKind kind, Fill&& fill) {
    auto& trace = SwitcherCore::DevelopmentTrace::shared();
    if (path == Path::background) {
        trace.recordBackground(kind, std::forward<Fill>(fill));
        return;
    }
    if (!trace.hasInputRing()) {
        return;
    }
    SwitcherCore::TraceEvent event;
    event.kind = kind;
    event.time = SwitcherCore::DevelopmentTrace::uptimeNanoseconds();
    std::forward<Fill>(fill)(event);
    trace.record(event);
}

inline void received(const SwitcherCore::WindowRequest& request) {
    record(Path::background, SwitcherCore::TraceKind::activationReceived,
           [&](SwitcherCore::TraceEvent& e) {
               e.window = request.id();
               e.intent = request.generation();
               e.code = static_cast<std::int32_t>(request.operation());
           });
}

inline void aborted(Path path, std::uint32_t id, std::uint64_t intent, Abort reason) {
    record(path, SwitcherCore::TraceKind::activationAborted, [&](SwitcherCore::TraceEvent& e) {
        e.window = id;
        e.intent = intent;
        e.code = static_cast<std::int32_t>(reason);
    });
}

} // namespace SwitcherApp::activationTrace
