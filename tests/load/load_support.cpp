#include "tests/load/load_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvent::load {

bool IsWholeResponse(std::string_view response) {
  const auto end = response.find("\r\n\r\n");
  if (end == std::string_view::npos || StatusOf(response) == 0) return false;
  const std::string_view header = response.substr(0, end + 2);
  const auto at = header.find("\r\nContent-Length: ");
  // Without a length the body runs to the close, and the kiosk's empty answers have none.
  if (at == std::string_view::npos) return response.size() == end + 4;
  const std::size_t length = std::strtoul(std::string(header.substr(at + 18)).c_str(), nullptr, 10);
  return response.size() - end - 4 == length;
}

int StatusOf(std::string_view response) {
  if (response.size() < 12 || response.substr(0, 9) != "HTTP/1.1 ") return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

namespace {

std::size_t EntriesIn(const char* directory) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(directory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

std::size_t ThreadCount() { return EntriesIn("/proc/self/task"); }

std::size_t OpenDescriptorCount() { return EntriesIn("/proc/self/fd"); }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace corvent::load
