// Listening sockets handed over by the service manager (socket activation): the manager binds
// the port, so the kiosk needs no privilege for it, and keeps it open while the kiosk restarts,
// so clients wait in its queue meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace corvent::command_server {

// How many sockets $LISTEN_FDS hands to this process: none when unset, when it is not a
// positive number, or when $LISTEN_PID names another process than this one or its parent (the
// launcher that the manager started, cage, passes its environment and descriptors down).
// `problem` says why sockets that were meant for someone else are not taken.
int ListenFdCount(const char* listen_pid, const char* listen_fds, pid_t self, pid_t parent,
                  std::string& problem);

// Reads $LISTEN_PID, $LISTEN_FDS and $LISTEN_FDNAMES and removes them from the environment,
// and keeps the sockets meant for this process (from descriptor 3 on), close-on-exec so that
// no child inherits them. Call once, at the start of main, before any thread or child is
// started.
void TakeInheritedSockets();

// A descriptor of its own for a kept socket that listens for TCP on every IPv4 address on
// `port`, in blocking mode; none when no kept socket does.
std::optional<UniqueFd> InheritedListener(std::uint16_t port);

}  // namespace corvent::command_server
