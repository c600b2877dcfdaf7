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
// Performance note: each measurement reads the process's whole memory map, 25 to 30 ms of CPU.
// Measured every 5 s, that was nearly all of an idle kiosk's browser cost: 0.33 CPU s a minute
// against a bare browser window's 0.06; every 30 s the checks cost 0.05 to 0.06 a minute. A leak is
// still ended within 30 s of crossing the limit; a page that runs away faster meets the
// kernel's OOM killer, which the view recovers from the same way. Measure more often again only
// once the engine reads a cheap summary of the process's memory instead of its whole map.
inline constexpr std::chrono::seconds kWebProcessMemoryPoll{30};

}  // namespace corvent::app
