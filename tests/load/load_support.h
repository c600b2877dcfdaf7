// Loopback clients and process measurements for the load and fault tests. Every wait is
// bounded and ends as soon as its condition holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/loopback_client.h"
#include "tests/support/process_output.h"

namespace corvent::load {

using namespace std::chrono_literals;

using Client = testing::LoopbackClient;
using testing::ResidentKiB;  // VmRSS of this process

// Sends a whole request, half-closes and reads the answer (empty when closed unanswered).
inline std::string Exchange(std::uint16_t port, std::string_view request) {
  return testing::Exchange(port, request, /*half_close=*/true).bytes;
}

// A response is whole when its header block ends and the body has Content-Length bytes (none
// without the header).
bool IsWholeResponse(std::string_view response);
int StatusOf(std::string_view response);  // 0 when there is no status line

std::size_t ThreadCount();          // threads of this process
std::size_t OpenDescriptorCount();  // entries of /proc/self/fd

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace corvent::load
