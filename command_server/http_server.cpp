// Threading model. Activate and Deactivate run on the caller's (main) thread. One accepting
// thread takes every connection out of the listen backlog as fast as the kernel hands them
// over (all that wait, up to 64, before it wakes any thread), keeps each until the first bytes
// of its request are there (or its request time is up, or the server stops) and then gives it
// to a connection thread of its own: an idle one from an earlier connection (idle threads wait on
// their own condition variable, the most recently idle first, so the oldest end when not needed),
// else the connection waits in a queue for the next thread to come free or to be started. The
// accepting thread starts at most one thread at a time; a thread that takes a queued
// connection while more wait starts the next one, so starting threads (tens of microseconds
// each) never holds up accepting, and the threads grow with the connections served at once,
// without a limit. So a burst is drained at the kernel's pace instead of each connection
// waiting for a sleeping thread to come round to accept.
// Tuning: see bench/README.md, "One accepting thread".
// Deactivate shuts the listening socket down, closes the queued connections and wakes the
// accepting thread and every idle one.
// The thread records (thread and current socket) live in a state shared by shared_ptr with the
// threads, so a thread left running past the shutdown wait never touches freed memory. A
// connection socket is closed only under its thread's socket mutex, so Deactivate can shut
// down every live socket without hitting a reused descriptor number; the listening socket stays
// open as long as a thread may still use it. Threads that end put themselves on a finished
// list, which the next thread to end and Deactivate join, so the records do not grow with the
// number of connections served. Lock order: records, then hand-over, then a socket's.
#include "command_server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "command_server/connection.h"
#include "command_server/limits.h"
#include "command_server/listener.h"
#include "command_server/sized_thread.h"
#include "common/failure.h"
#include "common/journal_throttle.h"
#include "common/time_stamp.h"
#include "common/unique_fd.h"

namespace corvent::command_server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 15;
constexpr std::chrono::milliseconds kTerminateWaitTime{5000};
constexpr std::chrono::milliseconds kTerminateCheckInterval{250};
// Pause before accepting again when the process is out of descriptors or memory, and before
// trying again to start a thread for queued connections.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// Connections accepted in a row before their threads are woken; more than the backlog holds.
constexpr std::size_t kAcceptBatch = 64;
// How often a held accepting thread looks again.
constexpr std::chrono::milliseconds kHoldCheckInterval{5};
// Tuning: see bench/README.md, "Small connection thread stacks".
constexpr std::size_t kConnectionStackBytes = 512 * 1024;
// How long a thread whose connection has ended waits for the next one before it ends: long
// enough that the connections of a burst reuse the threads of those before them.
constexpr std::chrono::milliseconds kWorkerIdleTime{1000};
// What the readiness set tells of the two descriptors that are not connections.
constexpr std::uint64_t kListenerTag = ~std::uint64_t{0};
constexpr std::uint64_t kWakeTag = kListenerTag - 1;

struct Accepted {
  UniqueFd socket;
  sockaddr_in peer{};
  Clock::time_point when{};
};

// Accepted connections whose request has not begun to arrive, the oldest first, each found by
// its descriptor; only the accepting thread uses it. Indexed by descriptor number, so taking
// one out allocates nothing and costs the same however many wait.
class WaitingForBytes {
 public:
  void Add(Accepted connection) {
    const int fd = connection.socket.get();
    if (static_cast<std::size_t>(fd) >= entries_.size()) {
      entries_.resize(std::max<std::size_t>(static_cast<std::size_t>(fd) + 1, entries_.size() * 2));
    }
    Entry& entry = entries_[static_cast<std::size_t>(fd)];
    entry.connection = std::move(connection);
    entry.older = newest_;
    entry.newer = -1;
    if (newest_ >= 0) {
      entries_[static_cast<std::size_t>(newest_)].newer = fd;
    } else {
      oldest_ = fd;
    }
    newest_ = fd;
  }
  // An invalid socket when `fd` is not waiting.
  Accepted Take(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= entries_.size()) return {};
    Entry& entry = entries_[static_cast<std::size_t>(fd)];
    if (!entry.connection.socket.valid()) return {};
    (entry.older >= 0 ? entries_[static_cast<std::size_t>(entry.older)].newer : oldest_) =
        entry.newer;
    (entry.newer >= 0 ? entries_[static_cast<std::size_t>(entry.newer)].older : newest_) =
        entry.older;
    return std::move(entry.connection);
  }
  // The descriptor of the connection accepted first, -1 when none waits.
  int Oldest() const { return oldest_; }
  Clock::time_point AcceptedAt(int fd) const {
    return entries_[static_cast<std::size_t>(fd)].connection.when;
  }

 private:
  struct Entry {
    Accepted connection;
    int older = -1;
    int newer = -1;
  };
  std::vector<Entry> entries_;
  int oldest_ = -1;
  int newest_ = -1;
};

struct Connections : std::enable_shared_from_this<Connections> {
  Connections(UniqueFd listening_socket, UniqueFd wake_fd, UniqueFd readiness_set,
              CommandGetHandler on_command_get, std::function<bool()> hold,
              ConnectionLimits connection_limits)
      : listener(std::move(listening_socket)),
        wake(std::move(wake_fd)),
        readiness(std::move(readiness_set)),
        handler(std::move(on_command_get)),
        hold_accepting(std::move(hold)),
        limits(connection_limits) {}

  struct Worker {
    SizedThread thread;
    std::condition_variable handed;  // a connection was handed over, or the server stops
    std::atomic<int> waking{0};      // HandOver is still to wake `handed`
    std::mutex socket_mutex;         // held to change `socket`, and by Deactivate to shut it down
    // The connection being served, given under the hand-over lock; invalid while idle.
    UniqueFd socket;
    sockaddr_in peer{};
    Clock::time_point accepted{};
  };

  UniqueFd listener;    // closed by Deactivate once no thread is left to use it
  const UniqueFd wake;  // signalled by Deactivate; ends every pause
  // The accepting thread's epoll set: the listener, `wake` and the connections waiting for
  // their first bytes.
  const UniqueFd readiness;
  const CommandGetHandler handler;
  const std::function<bool()> hold_accepting;
  const ConnectionLimits limits;
  HttpServer::PeerCheck admit;  // set before the first thread starts
  bool inherited = false;       // the service manager's socket: never shut down
  std::atomic<bool> stopping{false};

  std::mutex records_mutex;         // guards the records below
  std::condition_variable changed;  // a thread left its record
  // Every thread of the server, the accepting one included.
  std::map<std::uint64_t, Worker> workers;
  std::vector<SizedThread> finished;
  std::uint64_t next_id = 0;

  // A failure that ends a connection or a thread's start is the technician's to know of, but
  // one that repeats (out of threads under a flood) must not flood the journal.
  void Journal(const std::string& text) {
    {
      std::lock_guard lock(journal_mutex);
      if (!journal_throttle.Due(text, JournalThrottle::Clock::now())) return;
    }
    WriteJournalLine(text);
  }
  std::mutex journal_mutex;  // guards journal_throttle
  JournalThrottle journal_throttle{std::chrono::minutes(1), 64};

  std::mutex mutex;             // the hand-over lock: guards the three below and the sockets given
  std::vector<Worker*> idle;    // the most recently idle last
  std::deque<Accepted> queued;  // only while no thread is idle
  bool starting = false;        // a thread is being started for the queued connections

  // Throws std::system_error (or std::bad_alloc) when the thread cannot be started; starts
  // none once the server stops.
  void StartThread(bool accepting);
  // Called by whoever set `starting`, without the hand-over lock.
  void StartForQueued();
  void Run(std::uint64_t id, bool accepting);
  void Accept();
  bool Held() const { return hold_accepting && hold_accepting(); }
  bool HandOver(Accepted connection);
  bool StartingFailed();
  void Serve(Worker& worker);

  // True when woken by Deactivate.
  bool Pause(std::chrono::milliseconds time) const {
    pollfd entry{wake.get(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(time.count())) > 0;
  }

  void JoinFinished() {
    std::vector<SizedThread> done;
    {
      std::lock_guard lock(records_mutex);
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

void Connections::Accept() {
  WaitingForBytes waiting;
  std::vector<Accepted> accepted;
  accepted.reserve(kAcceptBatch);
  std::vector<int> readable;
  readable.reserve(kAcceptBatch);
  epoll_event events[kAcceptBatch];
  // False while a hold keeps new connections in the backlog: the listener is then left out of
  // the readiness set, and the hold is asked again now and then.
  bool listening = true;
  const auto listen = [&](bool on) {
    epoll_event entry{};
    entry.events = on ? std::uint32_t{EPOLLIN} : 0;
    entry.data.u64 = kListenerTag;
    ::epoll_ctl(readiness.get(), EPOLL_CTL_MOD, listener.get(), &entry);
    listening = on;
  };
  while (!stopping) {
    // An idle kiosk waits here without waking until a client or Deactivate comes; connections
    // queued while no thread could be started are looked at again now and then, and the
    // oldest one still without a request is closed once its time is up.
    Clock::duration wait = Clock::duration::max();
    if (!listening) wait = kHoldCheckInterval;
    if (StartingFailed()) wait = std::min<Clock::duration>(wait, kAcceptRetryDelay);
    if (const int oldest = waiting.Oldest(); oldest >= 0) {
      wait = std::min<Clock::duration>(
          wait, waiting.AcceptedAt(oldest) + limits.request_time - Clock::now());
    }
    const int timeout = wait == Clock::duration::max()
                            ? -1
                            : static_cast<int>(std::max<std::int64_t>(
                                  std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 0));
    const int count = ::epoll_wait(readiness.get(), events, kAcceptBatch, timeout);
    if (count < 0 && errno != EINTR && Pause(kAcceptRetryDelay)) return;
    bool client_waits = !listening;
    readable.clear();
    for (int i = 0; i < count; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) return;
      if (tag == kListenerTag) {
        client_waits = true;
      } else {
        readable.push_back(static_cast<int>(tag));
      }
    }
    // Empties the backlog before looking again, so a burst is taken at the kernel's pace, and
    // only then wakes the connections' threads, which would otherwise take the core from the
    // accepting thread after each connection while the backlog fills up again. The hold is
    // asked only once a client waits, so its answer counts the requests handed on before it;
    // connections already accepted are still served while it lasts.
    bool shut_down = false;
    accepted.clear();
    while (client_waits && accepted.size() < kAcceptBatch && !stopping) {
      if (Held()) {
        if (listening) listen(false);
        break;
      }
      if (!listening) listen(true);
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      UniqueFd socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (socket.valid()) {
        accepted.push_back({std::move(socket), peer, Clock::now()});
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        Pause(kAcceptRetryDelay);
        break;
      }
      if (error == EINVAL || error == EBADF || error == ENOTSOCK) {
        shut_down = true;
        break;
      }
      // Anything else concerns only the client that was being accepted.
    }
    // A connection's thread then wakes once, with its request there to read, rather than once
    // for the hand-over and again for the request's bytes.
    // Tuning: see bench/README.md, "Handed over once the request arrives".
    for (auto& connection : accepted) {
      epoll_event entry{};
      entry.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      entry.data.u64 = static_cast<std::uint64_t>(connection.socket.get());
      if (::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, connection.socket.get(), &entry) == 0) {
        waiting.Add(std::move(connection));
      } else if (!HandOver(std::move(connection))) {  // its thread waits for the bytes instead
        return;
      }
    }
    for (const int fd : readable) {
      Accepted connection = waiting.Take(fd);
      if (connection.socket.valid() && !HandOver(std::move(connection))) return;
    }
    if (shut_down) return;
    // Closed unanswered, as a connection thread closes a request that takes too long. Closing
    // also takes it out of the readiness set.
    const auto now = Clock::now();
    for (int oldest = waiting.Oldest();
         oldest >= 0 && waiting.AcceptedAt(oldest) + limits.request_time <= now;
         oldest = waiting.Oldest()) {
      waiting.Take(oldest);
    }
  }
}

// Every accepted connection passes here, on the accepting thread. False once the server
// stops (the connection is closed unserved).
bool Connections::HandOver(Accepted connection) {
  std::unique_lock lock(mutex);
  if (stopping) return false;
  if (!idle.empty()) {
    Worker& worker = *idle.back();
    idle.pop_back();
    {
      std::lock_guard socket_lock(worker.socket_mutex);
      worker.socket = std::move(connection.socket);
    }
    worker.peer = connection.peer;
    worker.accepted = connection.when;
    // The worker is woken once the hand-over lock is let go, or it would wake only to wait for
    // that lock; `waking` keeps it from leaving its record meanwhile (it may serve this
    // connection and more before the call below returns).
    // Tuning: see bench/README.md, "Connection thread woken outside the lock".
    worker.waking.fetch_add(1);
    lock.unlock();
    worker.handed.notify_one();
    worker.waking.fetch_sub(1);
    return true;
  }
  queued.push_back(std::move(connection));
  if (starting) return true;
  starting = true;
  lock.unlock();
  StartForQueued();
  return true;
}

void Connections::StartForQueued() {
  try {
    StartThread(false);
  } catch (const std::exception& failure) {
    // Out of threads or memory: the queued connections wait for a thread to come free, and
    // the accepting thread tries again.
    {
      std::lock_guard lock(mutex);
      starting = false;
    }
    Journal(std::string("HTTP server: no thread could be started for waiting connections (") +
            failure.what() + "); they wait for one to come free");
  }
}

// Starts a thread again for connections left queued when starting one failed and no other
// thread took them since; true while some still wait.
bool Connections::StartingFailed() {
  std::unique_lock lock(mutex);
  if (queued.empty()) return false;
  if (!starting && idle.empty()) {
    starting = true;
    lock.unlock();
    StartForQueued();
  }
  return true;
}

void Connections::Serve(Worker& worker) {
  // Kept for the thread's life: the same capacity serves every request.
  std::string remote_ip;
  std::unique_lock lock(mutex);
  // This thread was started for the queued connections.
  starting = false;
  while (true) {
    bool start_next = false;
    if (!queued.empty() && !stopping) {
      Accepted next = std::move(queued.front());
      queued.pop_front();
      {
        std::lock_guard socket_lock(worker.socket_mutex);
        worker.socket = std::move(next.socket);
      }
      worker.peer = next.peer;
      worker.accepted = next.when;
      // More wait and no thread is idle: the next one starts here, not on the accepting
      // thread.
      if (!queued.empty() && !starting) start_next = starting = true;
    } else {
      if (stopping) break;
      idle.push_back(&worker);
      worker.handed.wait_for(lock, kWorkerIdleTime,
                             [&] { return worker.socket.valid() || stopping.load(); });
      if (!worker.socket.valid()) {
        std::erase(idle, &worker);
        break;
      }
    }
    const int fd = worker.socket.get();
    const sockaddr_in peer = worker.peer;
    const in_addr address = peer.sin_addr;
    const Clock::time_point accepted = worker.accepted;
    lock.unlock();
    if (start_next) StartForQueued();
    try {
      // A refused peer is closed unread.
      if (!admit || admit(fd, reinterpret_cast<const sockaddr&>(peer), sizeof peer)) {
        FormatDottedQuad(address, remote_ip);
        ServeConnection(fd, remote_ip, handler, limits, stopping, accepted);
      }
    } catch (const std::exception& failure) {
      // Out of memory for one request: that connection ends, the kiosk goes on.
      Journal(std::string("HTTP server: a connection ended early: ") + failure.what());
    }
    {
      std::lock_guard socket_lock(worker.socket_mutex);
      worker.socket.Reset();
    }
    lock.lock();
  }
}

void Connections::Run(std::uint64_t id, bool accepting) {
  Worker* worker = nullptr;
  {
    // Taken first by the starting thread too, so `worker->thread` is set by now.
    std::lock_guard lock(records_mutex);
    worker = &workers.at(id);
  }
  if (accepting) {
    Accept();
  } else {
    Serve(*worker);
  }
  // Its last hand-over may still be waking it.
  while (worker->waking.load() != 0) std::this_thread::yield();

  std::vector<SizedThread> done;
  {
    std::lock_guard lock(records_mutex);
    done.swap(finished);
    const auto it = workers.find(id);
    if (it->second.thread.joinable()) finished.push_back(std::move(it->second.thread));
    workers.erase(it);
    changed.notify_all();
  }
  // They have left their records and only have their exit to finish.
  for (auto& thread : done) thread.join();
}

void Connections::StartThread(bool accepting) {
  std::lock_guard lock(records_mutex);
  // Past this, Deactivate may have detached what it found; a thread started now would end
  // unjoined.
  if (stopping) return;
  const std::uint64_t id = next_id++;
  auto& worker = workers[id];
  try {
    worker.thread = SizedThread(kConnectionStackBytes, [self = shared_from_this(), id, accepting] {
      self->Run(id, accepting);
    });
  } catch (...) {
    workers.erase(id);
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
  // Non-blocking, so the accepting thread learns from accept itself that the backlog is
  // empty. Accepted sockets take the options over from the listening one, which saves calls
  // per client: no Nagle delay; and corked, so a response's last piece waits for the shutdown
  // that follows every response and leaves with its FIN: one packet fewer per connection.
  // Tuning: see bench/README.md, "No delay, corked".
  const int on = 1;
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::setsockopt(listener.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::setsockopt(listener.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) {
    throw Failure("ESocketError", SocketErrorMessage(errno), errno);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) throw Failure("ESocketError", SocketErrorMessage(errno), errno);
  UniqueFd readiness(::epoll_create1(EPOLL_CLOEXEC));
  for (const auto& [fd, tag] : {std::pair{listener.get(), kListenerTag}, {wake.get(), kWakeTag}}) {
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.u64 = tag;
    if (!readiness.valid() || ::epoll_ctl(readiness.get(), EPOLL_CTL_ADD, fd, &entry) != 0) {
      throw Failure("ESocketError", SocketErrorMessage(errno), errno);
    }
  }
  const std::uint16_t port = BoundPort(listener.get());
  auto connections =
      std::make_shared<Connections>(std::move(listener), std::move(wake), std::move(readiness),
                                    impl_->handler, impl_->hold_accepting, ConnectionLimits{});
  connections->admit = impl_->admit;
  connections->inherited = listening.inherited;
  try {
    connections->StartThread(true);
  } catch (const std::system_error& error) {
    throw Failure("EThreadError", error.what());
  }
  impl_->port = port;
  impl_->connections = std::move(connections);
}

void HttpServer::Deactivate() {
  if (!Active()) return;
  const auto connections = std::move(impl_->connections);

  std::unique_lock lock(connections->records_mutex);
  {
    std::lock_guard hand_over_lock(connections->mutex);
    connections->stopping = true;
    // Accepted but never given a thread: closed unanswered, as the backlog's clients are.
    connections->queued.clear();
    for (auto* worker : connections->idle) worker->handed.notify_one();
  }
  // Stops accepting: the accepting thread is woken, and clients still in the backlog are
  // turned away. The service manager's socket goes on listening for the next kiosk, its
  // clients waiting in the queue.
  if (!connections->inherited) ::shutdown(connections->listener.get(), SHUT_RDWR);
  ::eventfd_write(connections->wake.get(), 1);
  for (auto& [id, worker] : connections->workers) {
    std::lock_guard socket_lock(worker.socket_mutex);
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
