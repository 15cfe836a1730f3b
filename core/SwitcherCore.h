#pragma once

// Everything of the switcher's decision core.
#include "core/FatalError.h"
#include "core/Geometry.h"
