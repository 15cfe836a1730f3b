#pragma once

// Development-trace events of the catalog. The recorder keeps nothing in this program, so a
// record site costs one check; the event is only built when a ring exists.

#include "core/DevelopmentTrace.h"

#include <utility>

namespace SwitcherApp::catalogTrace {

// Records an event of `kind` stamped now; `fill` sets the fields that matter for the step.
template <typename Fill> void record(SwitcherCore::TraceKind kind, Fill&& fill) {
    auto& trace = SwitcherCore::DevelopmentTrace::shared();
    if (!trace.hasBackgroundRing()) {
        return;
    }
    SwitcherCore::TraceEvent event;
    event.kind = kind;
    event.time = SwitcherCore::DevelopmentTrace::uptimeNanoseconds();
    std::forward<Fill>(fill)(event);
    trace.recordBackground(event);
}

inline void record(SwitcherCore::TraceKind kind) {
    record(kind, [](SwitcherCore::TraceEvent&) {});
}

} // namespace SwitcherApp::catalogTrace
