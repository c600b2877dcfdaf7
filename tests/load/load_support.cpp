/*
 * Puts many connections on a loopback server and checks what comes back. Burst opens them on a
 * fixed schedule and drives them all from one thread with ppoll, returning one answer per
 * connection; IsWholeResponse and StatusOf judge such answers. The remaining functions count this
 * process's threads and descriptors through /proc, or try a condition until a limit.
 */
#include "tests/load/load_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/unique_fd.h"

namespace corvent::load {

bool IsWholeResponse(std::string_view response) {
  const auto end = response.find("\r\n\r\n");
  if (end == std::string_view::npos || StatusOf(response) == 0) return false;
  const std::string_view header = response.substr(0, end + 2);
  const auto at = header.find("\r\nContent-Length: ");
  // Without a length the body runs to the close, and the kiosk's empty answers have none.
  if (at == std::string_view::npos) return response.size() == end + 4;
  // 18 is the length of "\r\nContent-Length: ", and strtoul stops at the CR after the digits. For
  // "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" end is 34 and the size 43, and 43 - 34 - 4
  // = 5 matches.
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

std::vector<std::string> Burst(std::uint16_t port, std::size_t count, std::string_view request,
                               std::chrono::microseconds gap, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    UniqueFd fd;
    std::size_t sent = 0;
    bool done = false;
  };
  const auto start = Clock::now();
  const auto deadline = start + limit;
  // Client i is due at start + i * gap whether or not earlier ones were answered: with a gap of
  // 500 microseconds, client 3 is due at 1.5 ms.
  const auto connect_time = [&](std::size_t i) {
    return start + gap * static_cast<std::int64_t>(i);
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::vector<Pending> clients(count);
  std::vector<std::string> answers(count);
  std::size_t opened = 0;
  std::size_t open = 0;
  std::vector<pollfd> entries;
  std::vector<std::size_t> which;
  char buffer[4096];
  while (opened < count || open > 0) {
    auto now = Clock::now();
    if (now >= deadline) break;
    while (opened < count && now >= connect_time(opened)) {
      Pending& client = clients[opened++];
      client.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (client.fd.valid() &&
          (::connect(client.fd.get(), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == 0 ||
           errno == EINPROGRESS)) {
        ++open;
      } else {
        client.done = true;
      }
      // Read again, so clients that fell due while this one was being opened are opened in the
      // same pass.
      now = Clock::now();
    }
    entries.clear();
    which.clear();
    for (std::size_t i = 0; i < opened; ++i) {
      if (clients[i].done) continue;
      // POLLOUT also reports that the connect has finished, so the first send waits for it. Done
      // clients are skipped, hence which: with client 1 done, entries 0 and 1 are clients 0 and 2.
      const bool sending = clients[i].sent < request.size();
      entries.push_back({clients[i].fd.get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    const auto wake =
        opened < count ? std::min<Clock::time_point>(deadline, connect_time(opened)) : deadline;
    const auto wait = std::max<Clock::duration>(wake - now, Clock::duration::zero());
    // ppoll takes nanoseconds, where poll would round short gaps to whole milliseconds; a wait of
    // 1.5 s is split into 1 s and 500000000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((wait - seconds).count())};
    if (::ppoll(entries.data(), entries.size(), &timeout, nullptr) < 0 && errno != EINTR) break;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].revents == 0) continue;
      Pending& client = clients[which[k]];
      bool ended = false;
      if (client.sent < request.size()) {
        const ssize_t n = ::send(client.fd.get(), request.data() + client.sent,
                                 request.size() - client.sent, MSG_NOSIGNAL);
        if (n > 0) client.sent += static_cast<std::size_t>(n);
        ended = n < 0 && errno != EAGAIN && errno != EINTR;
      } else {
        const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) answers[which[k]].append(buffer, static_cast<std::size_t>(n));
        ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      }
      // A reset ends a client as well and keeps the part received, so an answer can be cut short;
      // IsWholeResponse can tell when a length was given.
      if (ended) {
        client.done = true;
        client.fd.Reset();
        --open;
      }
    }
  }
  // Not answered in time: what came so far does not count.
  for (std::size_t i = 0; i < count; ++i) {
    if (!clients[i].done) answers[i].clear();
  }
  return answers;
}

std::size_t ThreadCount() { return EntriesIn("/proc/self/task"); }

// The descriptor opened to read the directory is itself listed, so the count is one above the
// rest; the difference between two calls is unaffected.
std::size_t OpenDescriptorCount() { return EntriesIn("/proc/self/fd"); }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Looked at only after the condition has failed, so the condition is tried at least once, and
    // once more after the last sleep.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace corvent::load
