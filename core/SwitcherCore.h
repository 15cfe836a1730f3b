#pragma once

// Everything of the switcher's decision core.
#include "core/ActivationGates.h"
#include "core/DevelopmentTrace.h"
#include "core/DiscoveryBudgets.h"
#include "core/FatalError.h"
#include "core/Geometry.h"
#include "core/InputNavigation.h"
#include "core/Layout.h"
#include "core/Lifecycle.h"
#include "core/PreviewBudgets.h"
#include "core/SessionList.h"
#include "core/TraceRing.h"
#include "core/WindowOrder.h"
#include "core/WindowRequest.h"
