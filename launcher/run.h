// The kiosk's whole run: build the window, show it, run the main loop until a close request,
// destroy the window. Close requests from the window system and SIGTERM, SIGINT and SIGHUP
// all take the same orderly path.
#pragma once

#include "service/service_notifier.h"
#include "window/description.h"

namespace corvent::app {

// Returns the exit code: 0 after an orderly shutdown, 1 when the window could not be built
// (after the last-chance report). `service` is what the service manager put in the environment,
// taken at the start of main.
int RunKiosk(const WindowDescription& description, const ServiceEnvironment& service = {});

}  // namespace corvent::app
