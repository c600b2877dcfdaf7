// Threading model. Activate and Deactivate run on the caller's (main) thread. One accept
// thread waits on the listening socket and on a wake descriptor that Deactivate signals.
// Each accepted connection is served at once by a thread of its own: a thread whose
// connection has ended waits a while for the next one, and a new thread is started when no
// thread is waiting, so a connection never waits for another and thread start-up stays out of
// the common path. The worker records (thread and current socket) live in a state shared by
// shared_ptr with the threads, so a thread left running past the shutdown wait never touches
// freed memory. A socket is closed only under that state's mutex, so Deactivate can shut
// down every live socket without hitting a reused descriptor number. Threads that end put
// themselves on a finished list, which the accept thread and Deactivate join, so the records
// do not grow with the number of connections served.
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
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "command_server/connection.h"
#include "command_server/limits.h"
#include "command_server/listener.h"
#include "command_server/sized_thread.h"
#include "common/failure.h"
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
// Clients accepted one after another before the wake descriptor is looked at again.
constexpr int kMaxAcceptsPerWake = 64;
// A connection thread needs little stack; a small one keeps thread start-up and exit cheap
// and lets many simultaneous connections fit in memory.
constexpr std::size_t kConnectionStackBytes = 512 * 1024;

// How long a thread whose connection has ended waits for the next one, and how many wait.
constexpr std::chrono::milliseconds kWorkerIdleTime{500};
constexpr std::size_t kMaxIdleWorkers = 8;

struct Connections {
  Connections(CommandGetHandler on_command_get, ConnectionLimits connection_limits)
      : handler(std::move(on_command_get)), limits(connection_limits) {}

  struct Worker {
    SizedThread thread;
    UniqueFd socket;  // the connection being served; invalid while waiting
    std::string remote_ip;
    std::condition_variable wake;
  };

  const CommandGetHandler handler;
  const ConnectionLimits limits;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Worker> workers;
  std::vector<std::uint64_t> idle;  // waiting workers, the latest last
  std::vector<SizedThread> finished;
  std::uint64_t next_id = 0;

  void Serve(std::uint64_t id);
  // Called by a worker thread as its last step, with the mutex held.
  void Finish(std::uint64_t id) {
    const auto it = workers.find(id);
    if (it == workers.end()) return;
    if (it->second.thread.joinable()) finished.push_back(std::move(it->second.thread));
    workers.erase(it);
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

void Connections::Serve(std::uint64_t id) {
  std::unique_lock lock(mutex);
  Worker& worker = workers.at(id);
  // Kept for the thread's life: the same capacity serves every request line.
  std::string remote_ip;
  while (true) {
    const int fd = worker.socket.get();
    remote_ip = worker.remote_ip;
    lock.unlock();
    try {
      ServeConnection(fd, remote_ip, handler, limits, stopping);
    } catch (const std::exception&) {
      // Out of memory for one request: that connection ends, the kiosk goes on.
    }
    lock.lock();
    worker.socket.Reset();
    if (stopping || idle.size() >= kMaxIdleWorkers) break;
    idle.push_back(id);
    changed.notify_all();
    const bool work = worker.wake.wait_for(lock, kWorkerIdleTime,
                                           [&] { return worker.socket.valid() || stopping; });
    if (!work || stopping) {
      std::erase(idle, id);
      break;
    }
  }
  Finish(id);
}

void Start(const std::shared_ptr<Connections>& connections, UniqueFd socket,
           std::string remote_ip) {
  std::lock_guard lock(connections->mutex);
  if (!connections->idle.empty()) {
    const std::uint64_t id = connections->idle.back();
    connections->idle.pop_back();
    auto& worker = connections->workers.at(id);
    worker.socket = std::move(socket);
    worker.remote_ip = std::move(remote_ip);
    worker.wake.notify_one();
    return;
  }
  const std::uint64_t id = connections->next_id++;
  try {
    auto& worker = connections->workers[id];
    worker.socket = std::move(socket);
    worker.remote_ip = std::move(remote_ip);
    // The thread takes the mutex first, so it cannot run before `worker.thread` is set.
    worker.thread =
        SizedThread(kConnectionStackBytes, [connections, id] { connections->Serve(id); });
  } catch (const std::exception&) {
    connections->workers.erase(id);  // out of threads or memory: closed unanswered
  }
}

// The peer's address as four decimal numbers, without the formatting machinery of inet_ntop.
std::string DottedQuad(in_addr address) {
  const std::uint32_t host = ntohl(address.s_addr);
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, (host >> shift) & 0xFFu).ptr;
    text.append(digits, end);
    if (shift > 0) text += '.';
  }
  return text;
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

    // Every client already waiting is taken before polling again.
    for (int taken = 0; taken < kMaxAcceptsPerWake; ++taken) {
      if (taken > 0 && hold_accepting && hold_accepting()) break;
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      UniqueFd socket(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!socket.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (WaitForWake(wake_fd, static_cast<int>(kAcceptRetryDelay.count()))) return;
        }
        break;
      }
      const int on = 1;
      ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Start(connections, std::move(socket), DottedQuad(peer.sin_addr));
    }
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
    impl_->accept_thread =
        std::thread(AcceptLoop, listener.get(), wake.get(), connections, impl_->hold_accepting);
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
  for (auto& [id, worker] : connections->workers) {
    if (worker.socket.valid()) ::shutdown(worker.socket.get(), SHUT_RDWR);
    worker.wake.notify_one();
  }
  const auto deadline = Clock::now() + kTerminateWaitTime;
  while (!connections->workers.empty()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    connections->changed.wait_for(
        lock, std::min<Clock::duration>(kTerminateCheckInterval, deadline - now));
  }
  const bool timed_out = !connections->workers.empty();
  // Each left-over thread closes its own socket when it ends.
  for (auto& [id, worker] : connections->workers) worker.thread.detach();
  lock.unlock();
  connections->JoinFinished();
  if (timed_out) throw Failure("EThreadTimeout", "Terminate Thread Timeout");
}

bool HttpServer::Active() const { return impl_->accept_thread.joinable(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

}  // namespace corvent::command_server
