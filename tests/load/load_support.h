// Loopback clients and process measurements for the load and fault tests. Every wait is
// bounded and ends as soon as its condition holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// `count` clients from one thread, a new one connecting every `gap` while the others go on,
// each sending `request` as soon as it is connected and reading until the server closes; the
// answers in the clients' order, empty for a client closed unanswered or not answered within
// `limit` of the start. (Hundreds connecting within the same microseconds would overflow any
// listen backlog of 15 before a server could run, and measure the kernel's retries instead.)
// Two thousand connections a second. Faster, a busy machine that leaves the accepting thread
// without a core for a few milliseconds overflows the backlog, and the clients wait for the
// kernel's retries (the benchmark measures that side).
inline constexpr std::chrono::microseconds kBurstGap{500};
std::vector<std::string> Burst(std::uint16_t port, std::size_t count, std::string_view request,
                               std::chrono::microseconds gap, std::chrono::milliseconds limit);

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace corvent::load
