// The kiosk beside the kiosk browsers a hotel would run instead (Cog on WPE WebKit, Chromium in
// kiosk mode, from Debian's packages), each full screen on cage's headless back end.
#pragma once

#include <string>

namespace corvent::bench {

// Starts the kiosk, Cog and Chromium in turn, `runs` times each, and prints as Markdown the
// medians of: start-up to first paint, CPU to first paint, the tree's memory, the main process's
// resident memory and the idle CPU over `idle_seconds`, with the ratios. Needs root (each runs as
// the same unprivileged user); returns nonzero when a start failed.
int KioskBrowsers(const std::string& work, int runs, int idle_seconds);

}  // namespace corvent::bench
