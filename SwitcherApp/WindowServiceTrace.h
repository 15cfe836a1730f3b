#pragma once

// Development-trace events of the catalog. The recorder keeps nothing in this program, so a
// record site costs one check; the event is only built when a ring exists.

#include "core/DevelopmentTrace.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace SwitcherApp::catalogTrace {

// Reason codes of the catalog's events, by kind.

// `discoveryFailure`: the read that failed.
enum class Failure : std::int32_t {
    observerCreation = 1,
    windowRole = 2,
    windowList = 3,
    focusedWindow = 4,
};
// `candidateRejected`, recorded by a discovery pass: the reason the window was excluded.
enum class Rejection : std::int32_t {
    onNoSpace = 2,
};
// `applicationEntry`: what happened to the entry.
enum class EntryChange : std::int32_t {
    dropped = 0,
    created = 1,
};
// `catalogFocus`: where the focus observation came from.
enum class FocusSource : std::int32_t {
    observation = 0,
    pendingAttention = 1,
};

template <typename Reason> constexpr std::int32_t code(Reason reason) {
    static_assert(std::is_enum_v<Reason>);
    return static_cast<std::int32_t>(reason);
}

// Records an event of `kind` stamped now; `fill` sets the fields that matter for the step.
template <typename Fill> void record(SwitcherCore::TraceKind kind, Fill&& fill) {
    SwitcherCore::DevelopmentTrace::shared().recordBackground(kind, std::forward<Fill>(fill));
}

inline void record(SwitcherCore::TraceKind kind) {
    record(kind, [](SwitcherCore::TraceEvent&) {});
}

} // namespace SwitcherApp::catalogTrace
