// Threading model. Activate and Deactivate run on the caller's (main) thread. Connection
// threads take turns at the listening socket: each waits in a blocking accept, where the kernel
// hands every new connection to exactly one of them, and serves the connection it got itself,
// so no hand-over between threads sits on a request's path. A thread that accepts while no
// other waits first starts a successor, so there is always a thread accepting and a
// connection never waits for another; a thread whose connection has ended waits a while for
// the next one (the listening socket's receive timeout) and ends when enough others wait.
// Deactivate shuts the listening socket down, which wakes every thread waiting in accept.
// The worker records (thread and current socket) live in a state shared by shared_ptr with the
// threads, so a thread left running past the shutdown wait never touches freed memory. A
// connection socket is closed only under its worker's mutex, so Deactivate can shut down every
// live socket without hitting a reused descriptor number; the listening socket stays open as
// long as a thread may still use it. Threads that end put themselves on a finished list, which
// the next thread to end and Deactivate join, so the records do not grow with the number of
// connections served.
#include "command_server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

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
// A connection thread needs little stack; a small one keeps thread start-up and exit cheap
// and lets many simultaneous connections fit in memory.
constexpr std::size_t kConnectionStackBytes = 512 * 1024;

// How long a thread whose connection has ended waits for the next one, and how many wait
// beside the one that is always there.
constexpr std::chrono::milliseconds kWorkerIdleTime{500};
constexpr std::size_t kMaxIdleWorkers = 8;
constexpr std::size_t kMaxWaitingThreads = kMaxIdleWorkers + 1;

struct Connections {
  Connections(UniqueFd listening_socket, UniqueFd wake_fd, CommandGetHandler on_command_get,
              std::function<bool()> hold, ConnectionLimits connection_limits)
      : listener(std::move(listening_socket)),
        wake(std::move(wake_fd)),
        handler(std::move(on_command_get)),
        hold_accepting(std::move(hold)),
        limits(connection_limits) {}

  struct Worker {
    SizedThread thread;
    std::mutex mutex;  // held to change `socket`, and by Deactivate to shut it down
    UniqueFd socket;   // the connection being served; invalid while waiting
  };

  UniqueFd listener;    // closed by Deactivate once no thread is left to use it
  const UniqueFd wake;  // signalled by Deactivate; ends every pause
  const CommandGetHandler handler;
  const std::function<bool()> hold_accepting;
  const ConnectionLimits limits;
  HttpServer::PeerCheck admit;  // set before the first thread starts
  bool inherited = false;       // the service manager's socket: never shut down
  std::atomic<bool> stopping{false};
  // Threads waiting in accept, counting those started to join them.
  std::atomic<std::size_t> waiting{0};

  std::mutex mutex;  // guards the records below
  std::condition_variable changed;
  std::map<std::uint64_t, Worker> workers;
  std::vector<SizedThread> finished;
  std::uint64_t next_id = 0;

  UniqueFd AcceptNext(sockaddr_in& peer);
  bool WaitWhileHeld();

  // True when woken by Deactivate.
  bool Pause(std::chrono::milliseconds time) const {
    pollfd entry{wake.get(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(time.count())) > 0;
  }

  bool TryLeaveWaiting() {
    std::size_t count = waiting.load();
    while (count > 1) {
      if (waiting.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
  }
  bool TryRejoinWaiting() {
    std::size_t count = waiting.load();
    while (count < kMaxWaitingThreads) {
      if (waiting.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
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

// The peer's address as four decimal numbers, without the formatting machinery of inet_ntop.
void FormatDottedQuad(in_addr address, std::string& text) {
  const std::uint32_t host = ntohl(address.s_addr);
  text.clear();
  for (int shift = 24; shift >= 0; shift -= 8) {
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, (host >> shift) & 0xFFu).ptr;
    text.append(digits, end);
    if (shift > 0) text += '.';
  }
}

// Throws std::system_error (or std::bad_alloc) when no thread can be started; starts none once
// the server stops. The caller has counted the new thread in `waiting`.
void StartThread(const std::shared_ptr<Connections>& connections);

// Every connection is taken out of the backlog by a thread that then serves it; an invalid
// socket means this thread is to end.
UniqueFd Connections::AcceptNext(sockaddr_in& peer) {
  while (!stopping) {
    socklen_t peer_length = sizeof peer;
    UniqueFd socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (socket.valid()) return socket;
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // The idle time passed without a client.
      if (TryLeaveWaiting()) return {};
      // The one thread that always waits does so without waking until a client or
      // Deactivate comes, so an idle kiosk spends nothing here.
      pollfd entries[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      ::poll(entries, 2, -1);
    } else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      Pause(kAcceptRetryDelay);
    } else if (error == EINVAL || error == EBADF || error == ENOTSOCK) {
      return {};  // the listening socket was shut down
    }
    // Anything else concerns only the client that was being accepted.
  }
  return {};
}

// Asked only once a client waits, so the answer counts the requests served before it. The
// client's connection is neither served nor counted as waiting meanwhile, so while the hold
// lasts and every thread holds a client, new connections wait in the listen backlog. False
// when the server stops.
bool Connections::WaitWhileHeld() {
  while (hold_accepting && hold_accepting()) {
    if (Pause(kHoldCheckInterval)) return false;
  }
  return !stopping;
}

void Run(const std::shared_ptr<Connections>& connections, std::uint64_t id) {
  Connections& self = *connections;
  Connections::Worker* worker = nullptr;
  {
    // Taken first by the starting thread too, so `worker->thread` is set by now.
    std::lock_guard lock(self.mutex);
    worker = &self.workers.at(id);
  }
  // Kept for the thread's life: the same capacity serves every request.
  std::string remote_ip;
  while (true) {
    sockaddr_in peer{};
    UniqueFd socket = self.AcceptNext(peer);
    if (!socket.valid()) break;
    // Still counted as waiting: a refused peer is closed unread and this thread accepts on.
    if (self.admit &&
        !self.admit(socket.get(), reinterpret_cast<const sockaddr&>(peer), sizeof peer)) {
      continue;
    }
    self.waiting.fetch_sub(1);
    const int fd = socket.get();
    {
      std::lock_guard lock(worker->mutex);
      worker->socket = std::move(socket);
    }
    // Checked after the socket is on record: either Deactivate shuts it down or this sees it.
    bool serve = !self.stopping && self.WaitWhileHeld();
    if (serve) {
      std::size_t none = 0;
      if (self.waiting.compare_exchange_strong(none, 1)) {
        try {
          StartThread(connections);
        } catch (const std::exception&) {
          // Out of threads or memory: clients wait in the backlog until this one is done.
          self.waiting.fetch_sub(1);
        }
      }
      try {
        FormatDottedQuad(peer.sin_addr, remote_ip);
        ServeConnection(fd, remote_ip, self.handler, self.limits, self.stopping);
      } catch (const std::exception&) {
        // Out of memory for one request: that connection ends, the kiosk goes on.
      }
    }
    {
      std::lock_guard lock(worker->mutex);
      worker->socket.Reset();
    }
    if (!serve || self.stopping || !self.TryRejoinWaiting()) break;
  }

  std::vector<SizedThread> done;
  {
    std::lock_guard lock(self.mutex);
    done.swap(self.finished);
    const auto it = self.workers.find(id);
    if (it->second.thread.joinable()) self.finished.push_back(std::move(it->second.thread));
    self.workers.erase(it);
    self.changed.notify_all();
  }
  // They have left their records and only have their exit to finish.
  for (auto& thread : done) thread.join();
}

void StartThread(const std::shared_ptr<Connections>& connections) {
  std::lock_guard lock(connections->mutex);
  // Past this, Deactivate may have detached what it found; a thread started now would end
  // unjoined.
  if (connections->stopping) return;
  const std::uint64_t id = connections->next_id++;
  auto& worker = connections->workers[id];
  try {
    worker.thread = SizedThread(kConnectionStackBytes, [connections, id] { Run(connections, id); });
  } catch (...) {
    connections->workers.erase(id);
    throw;
  }
}

}  // namespace

struct HttpServer::Impl {
  std::uint16_t port;
  CommandGetHandler handler;
  std::function<bool()> hold_accepting;
  PeerCheck admit;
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
  ListeningSocket listening = ListeningSocketFor(impl_->port, kListenBacklog);
  UniqueFd listener = std::move(listening.fd);
  // The receive timeout bounds a blocking accept: it is how long a spare thread waits.
  const timeval idle{0, static_cast<suseconds_t>(kWorkerIdleTime.count() * 1000)};
  // Accepted sockets take these over from the listening one, which saves calls per client. No
  // Nagle delay; and corked, so a response's last piece waits for the shutdown that follows
  // every response and leaves with its FIN: one packet fewer per connection.
  const int on = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
      ::setsockopt(listener.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::setsockopt(listener.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) {
    throw Failure("ESocketError", SocketErrorMessage(errno), errno);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) throw Failure("ESocketError", SocketErrorMessage(errno), errno);
  const std::uint16_t port = BoundPort(listener.get());
  auto connections =
      std::make_shared<Connections>(std::move(listener), std::move(wake), impl_->handler,
                                    impl_->hold_accepting, ConnectionLimits{});
  connections->admit = impl_->admit;
  connections->inherited = listening.inherited;
  connections->waiting = 1;
  try {
    StartThread(connections);
  } catch (const std::system_error& error) {
    throw Failure("EThreadError", error.what());
  }
  impl_->port = port;
  impl_->connections = std::move(connections);
}

void HttpServer::Deactivate() {
  if (!Active()) return;
  const auto connections = std::move(impl_->connections);

  std::unique_lock lock(connections->mutex);
  connections->stopping = true;
  // Stops accepting: threads waiting in accept fail at once, and clients still in the
  // backlog are turned away. The service manager's socket goes on listening for the next
  // kiosk, its clients waiting in the queue: there the threads leave at their next look, within
  // the idle time.
  if (!connections->inherited) ::shutdown(connections->listener.get(), SHUT_RDWR);
  ::eventfd_write(connections->wake.get(), 1);
  for (auto& [id, worker] : connections->workers) {
    std::lock_guard socket_lock(worker.mutex);
    if (worker.socket.valid()) ::shutdown(worker.socket.get(), SHUT_RDWR);
  }
  const auto deadline = Clock::now() + kTerminateWaitTime;
  while (!connections->workers.empty()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    connections->changed.wait_for(
        lock, std::min<Clock::duration>(kTerminateCheckInterval, deadline - now));
  }
  const bool timed_out = !connections->workers.empty();
  // Each left-over thread closes its own socket when it ends, and the last one to let go of
  // the state closes the listening socket.
  for (auto& [id, worker] : connections->workers) worker.thread.detach();
  if (!timed_out) connections->listener.Reset();
  lock.unlock();
  connections->JoinFinished();
  if (timed_out) throw Failure("EThreadTimeout", "Terminate Thread Timeout");
}

void HttpServer::SetPeerCheck(PeerCheck check) { impl_->admit = std::move(check); }

bool HttpServer::Active() const { return impl_->connections != nullptr; }

std::uint16_t HttpServer::port() const { return impl_->port; }

}  // namespace corvent::command_server
