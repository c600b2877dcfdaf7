#include "command_server/socket_activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/decimal.h"
#include "common/time_stamp.h"

namespace corvent::command_server {
namespace {

constexpr int kFirstListenFd = 3;  // the manager's convention
// More than a kiosk could mean; a value past it is taken as garbage.
constexpr int kMostListenFds = 64;

std::mutex g_mutex;
std::vector<UniqueFd> g_sockets;

bool ListensOnEveryIpv4Address(int fd, std::uint16_t port) {
  int type = 0, listening = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return false;
  }
  size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
    return false;
  }
  // The server reads IPv4 peers only.
  sockaddr_in own{};
  size = sizeof own;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) == 0 &&
         own.sin_family == AF_INET && size == sizeof own &&
         own.sin_addr.s_addr == htonl(INADDR_ANY) && ntohs(own.sin_port) == port;
}

}  // namespace

int ListenFdCount(const char* listen_pid, const char* listen_fds, pid_t self, pid_t parent,
                  std::string& problem) {
  problem.clear();
  const auto count = ParseDecimal<int>(listen_fds);
  if (!count || *count <= 0 || *count > kMostListenFds) return 0;
  const auto pid = ParseDecimal<pid_t>(listen_pid);
  if (!pid || (*pid != self && *pid != parent)) {
    problem = "LISTEN_PID ";
    problem.append(listen_pid ? listen_pid : "(unset)")
        .append(" names neither the kiosk (")
        .append(std::to_string(self))
        .append(") nor its parent (")
        .append(std::to_string(parent))
        .append("): the sockets handed over are not used");
    return 0;
  }
  return *count;
}

void TakeInheritedSockets() {
  std::string problem;
  const int count = ListenFdCount(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid(),
                                  ::getppid(), problem);
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
  if (!problem.empty()) WriteJournalLine(problem);
  std::lock_guard lock(g_mutex);
  for (int fd = kFirstListenFd; fd < kFirstListenFd + count; ++fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_sockets.emplace_back(fd);
  }
}

std::optional<UniqueFd> InheritedListener(std::uint16_t port) {
  std::lock_guard lock(g_mutex);
  for (const auto& socket : g_sockets) {
    if (!ListensOnEveryIpv4Address(socket.get(), port)) continue;
    UniqueFd copy(::fcntl(socket.get(), F_DUPFD_CLOEXEC, kFirstListenFd));
    if (!copy.valid()) return std::nullopt;
    // Connection threads wait in a blocking accept bounded by a receive time-out.
    const int flags = ::fcntl(copy.get(), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(copy.get(), F_SETFL, flags & ~O_NONBLOCK);
    return copy;
  }
  if (!g_sockets.empty()) {
    WriteJournalLine("no socket handed over by the service manager listens on port " +
                     std::to_string(port) + " of every IPv4 address: binding it here");
  }
  return std::nullopt;
}

}  // namespace corvent::command_server
