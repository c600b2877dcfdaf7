// Threading model. Activate and Deactivate run on the caller's (main) thread. One accept
// thread waits on the listening socket and on a wake descriptor that Deactivate signals.
// Each accepted connection gets its own thread, which serves one request and ends. The
// connection records (socket and thread) live in a state shared by shared_ptr with the
// connection threads, so a thread left running past the shutdown wait never touches freed
// memory. A connection's socket is closed only under that state's mutex, so Deactivate can
// shut down every live socket without hitting a reused descriptor number. Threads that end
// put themselves on a finished list, which the accept thread and Deactivate join, so the
// records do not grow with the number of connections served.
#include "command_server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/failure.h"
#include "command_server/connection.h"
#include "command_server/limits.h"
#include "command_server/listener.h"
#include "command_server/sized_thread.h"
#include "common/unique_fd.h"

namespace corvent::command_server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 15;
constexpr std::chrono::milliseconds kTerminateWaitTime{5000};
constexpr std::chrono::milliseconds kTerminateCheckInterval{250};
// Pause before accepting again when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// How often a held accepting thread looks again.
constexpr std::chrono::milliseconds kHoldCheckInterval{5};
// A connection thread needs little stack; a small one keeps thread start-up and exit cheap
// and lets many simultaneous connections fit in memory.
constexpr std::size_t kConnectionStackBytes = 512 * 1024;

struct Connections {
  Connections(CommandGetHandler on_command_get, ConnectionLimits connection_limits)
      : handler(std::move(on_command_get)), limits(connection_limits) {}

  struct Live {
    UniqueFd socket;
    SizedThread thread;
  };

  const CommandGetHandler handler;
  const ConnectionLimits limits;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Live> live;
  std::vector<SizedThread> finished;
  std::uint64_t next_id = 0;

  // Called by a connection thread as its last step.
  void Finish(std::uint64_t id) {
    std::lock_guard lock(mutex);
    const auto it = live.find(id);
    if (it == live.end()) return;
    if (it->second.thread.joinable()) finished.push_back(std::move(it->second.thread));
    live.erase(it);
    changed.notify_all();
  }

  void JoinFinished() {
    std::vector<SizedThread> done;
    {
      std::lock_guard lock(mutex);
      done.swap(finished);
    }
    for (auto& thread : done) thread.join();
  }
};

void Start(const std::shared_ptr<Connections>& connections, UniqueFd socket,
           std::string remote_ip) {
  std::lock_guard lock(connections->mutex);
  const std::uint64_t id = connections->next_id++;
  const int fd = socket.get();
  try {
    auto& live = connections->live[id];
    live.socket = std::move(socket);
    // The thread's last step takes the mutex, so it cannot finish before `live.thread` is set.
    live.thread =
        SizedThread(kConnectionStackBytes, [connections, id, fd, remote_ip = std::move(remote_ip)] {
          try {
            ServeConnection(fd, remote_ip, connections->handler, connections->limits,
                            connections->stopping);
          } catch (const std::exception&) {
            // Out of memory for one request: that connection ends, the kiosk goes on.
          }
          connections->Finish(id);
        });
  } catch (const std::exception&) {
    connections->live.erase(id);  // out of threads or memory: closed unanswered
  }
}

// True when woken.
bool WaitForWake(int wake_fd, int timeout_ms) {
  pollfd entry{wake_fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) > 0;
}

void AcceptLoop(int listen_fd, int wake_fd, std::shared_ptr<Connections> connections,
                std::function<bool()> hold_accepting) {
  pollfd entries[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    connections->JoinFinished();
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (WaitForWake(wake_fd, static_cast<int>(kAcceptRetryDelay.count()))) return;
      continue;
    }
    if (entries[1].revents != 0) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    // Asked only once a client waits, so the answer counts the requests served before it.
    if (hold_accepting && hold_accepting()) {
      if (WaitForWake(wake_fd, static_cast<int>(kHoldCheckInterval.count()))) return;
      continue;
    }

    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    UniqueFd socket(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (WaitForWake(wake_fd, static_cast<int>(kAcceptRetryDelay.count()))) return;
      }
      continue;
    }
    const int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char address[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    Start(connections, std::move(socket), address);
  }
}

}  // namespace

struct HttpServer::Impl {
  std::uint16_t port;
  CommandGetHandler handler;
  std::function<bool()> hold_accepting;
  UniqueFd listener;
  UniqueFd wake;
  std::thread accept_thread;
  std::shared_ptr<Connections> connections;
};

HttpServer::HttpServer(std::uint16_t port, CommandGetHandler on_command_get,
                       std::function<bool()> hold_accepting)
    : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->handler = std::move(on_command_get);
  impl_->hold_accepting = std::move(hold_accepting);
}

HttpServer::~HttpServer() {
  try {
    Deactivate();
  } catch (const Failure&) {
    // Threads still running were left detached with their own share of the state.
  }
}

void HttpServer::Activate() {
  if (Active()) return;
  UniqueFd listener = OpenListeningSocket(impl_->port, kListenBacklog);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) throw Failure("ESocketError", SocketErrorMessage(errno), errno);
  auto connections = std::make_shared<Connections>(impl_->handler, ConnectionLimits{});
  try {
    impl_->accept_thread = std::thread(AcceptLoop, listener.get(), wake.get(), connections,
                                        impl_->hold_accepting);
  } catch (const std::system_error& error) {
    throw Failure("EThreadError", error.what());
  }
  impl_->port = BoundPort(listener.get());
  impl_->listener = std::move(listener);
  impl_->wake = std::move(wake);
  impl_->connections = std::move(connections);
}

void HttpServer::Deactivate() {
  if (!Active()) return;
  ::eventfd_write(impl_->wake.get(), 1);
  impl_->accept_thread.join();
  impl_->listener.Reset();
  impl_->wake.Reset();
  const auto connections = std::move(impl_->connections);

  std::unique_lock lock(connections->mutex);
  connections->stopping = true;
  for (auto& [id, live] : connections->live) ::shutdown(live.socket.get(), SHUT_RDWR);
  const auto deadline = Clock::now() + kTerminateWaitTime;
  while (!connections->live.empty()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    connections->changed.wait_for(
        lock, std::min<Clock::duration>(kTerminateCheckInterval, deadline - now));
  }
  const bool timed_out = !connections->live.empty();
  // Each left-over thread closes its own socket when it ends.
  for (auto& [id, live] : connections->live) live.thread.detach();
  lock.unlock();
  connections->JoinFinished();
  if (timed_out) throw Failure("EThreadTimeout", "Terminate Thread Timeout");
}

bool HttpServer::Active() const { return impl_->accept_thread.joinable(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

}  // namespace corvent::command_server
