// The browser view's web process: its memory limit and how often the engine measures it. The
// recovery rules themselves live in kiosk/browser_recovery.h.
#pragma once

#include <chrono>

#include "kiosk/browser_recovery.h"

namespace corvent::app {

using kiosk::PageState;

// What a web process may use before the engine ends it; sized for a kiosk PC, well below
// where the kernel would start killing processes.
inline constexpr unsigned kWebProcessMemoryLimitMiB = 1024;

// How often the engine measures a web process against that limit: the engine's own default.
// Tuning: see bench/README.md, "Engine memory look every 30 s".
inline constexpr std::chrono::seconds kWebProcessMemoryPoll{30};

}  // namespace corvent::app
