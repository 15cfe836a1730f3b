#pragma once

// Scenes the benchmark programs share.

#include "platform/sim/SceneBuilder.h"

#include <string>

namespace benchsupport {

// One display with `applications` applications of `windowsEach` windows each ("App a", "Window
// w"); the first application is active.
inline platform::sim::Scene windowsScene(int applications, int windowsEach) {
    platform::sim::SceneBuilder builder;
    builder.display();
    for (int a = 0; a < applications; ++a) {
        const auto pid = builder.application("App " + std::to_string(a));
        for (int w = 0; w < windowsEach; ++w) {
            builder.window(pid, "Window " + std::to_string(w));
        }
        if (a == 0) {
            builder.activate(pid);
        }
    }
    return builder.scene();
}

} // namespace benchsupport
