/*
 * Serves HTTP on loopback from one background thread and keeps a log of what was asked for. The
 * constructor opens the listener and the eventfd before starting Serve, whose poll loop accepts
 * connections, gathers each request up to its blank line, records the request line, sends a
 * response and closes. The querying methods read the log under mutex_, which guards requests_ and
 * times_. The destructor wakes the loop through the eventfd and joins the thread.
 */
#include "testkit/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvent::testkit {
namespace {

using Clock = PageServer::Clock;

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Check-in</title></head>\n"
    "<body style=\"font-family: sans-serif\">\n"
    "<h1>Welcome</h1>\n"
    "<p>Please enter your reservation number.</p>\n"
    "<form><input name=\"resv\" size=\"12\"> <button type=\"button\">Check in</button></form>\n"
    // The second animation frame runs once the first has been painted: it reports the paint.
    "<script>requestAnimationFrame(() => requestAnimationFrame(() =>\n"
    "  fetch('/painted' + location.search)))</script>\n"
    "</body></html>\n";

// Browsers open spare connections that may never carry a request; they are dropped after this.
constexpr auto kIdleLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxClients = 64;
// Checked only while the end of the headers has not come. One read adds up to 4096 bytes, so a
// request can pass at 16384 and reach 20480 before it is dropped.
constexpr std::size_t kMaxRequestBytes = 16384;

// The target of a request line: "/home" of "GET /home HTTP/1.1".
std::string TargetOf(const std::string& line) {
  // In "GET /home HTTP/1.1" the spaces are at 3 and 9, so 9 - 3 - 1 = 5 characters from 4 give
  // "/home". Without a second space the rest of the line is the target; without any it is empty.
  const auto first_space = line.find(' ');
  if (first_space == std::string::npos) return {};
  const auto second_space = line.find(' ', first_space + 1);
  return line.substr(first_space + 1, second_space == std::string::npos
                                          ? std::string::npos
                                          : second_space - first_space - 1);
}

struct Client {
  UniqueFd fd;
  std::string request;
  // Set once on accept and not moved by later bytes, so a request trickling in slowly is dropped
  // too.
  Clock::time_point deadline;
};

}  // namespace

PageServer::PageServer(std::uint16_t port, Responder respond) : respond_(std::move(respond)) {
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 64) != 0) {
    throw std::runtime_error("page server cannot listen on 127.0.0.1:" + std::to_string(port) +
                             ": " + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Started last, because Serve uses the listener and the eventfd from its first pass.
  thread_ = std::thread([this] { Serve(); });
}

PageServer::~PageServer() {
  stopping_ = true;
  const std::uint64_t one = 1;
  // Ends a poll in progress at once; the flag alone would be noticed only when the timeout of up
  // to 200 ms ran out.
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

std::string PageServer::Url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::string PageServer::Page(const std::string& body, const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<std::string> PageServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Entry i belongs to entry i of Requests, but each call takes the lock by itself: a request
// recorded between the two calls leaves the later copy longer.
std::vector<Clock::time_point> PageServer::Times() const {
  std::lock_guard lock(mutex_);
  return times_;
}

std::size_t PageServer::Count(const std::string& target) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const std::string& line) { return TargetOf(line) == target; }));
}

std::optional<Clock::time_point> PageServer::First(const std::string& target) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < requests_.size(); ++i)
    if (TargetOf(requests_[i]) == target) return times_[i];
  return std::nullopt;
}

void PageServer::Record(const std::string& line) {
  // Browsers also ask for an icon; only documents and the page's own reports count.
  if (line.empty() || line.find("favicon") != std::string::npos) return;
  // Line and time are added under one lock, so both vectors keep equal lengths and First can use
  // one index for both.
  std::lock_guard lock(mutex_);
  requests_.push_back(line);
  times_.push_back(Clock::now());
}

void PageServer::Serve() {
  std::vector<Client> clients;
  while (!stopping_) {
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const Client& client : clients) fds.push_back({client.fd.get(), POLLIN, 0});
    // The 200 ms timeout lets the client deadlines below be checked even when no socket has an
    // event.
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;

    const auto now = Clock::now();
    // fds[i + 2] matches clients[i] only while the list stands as it was polled, so finished
    // clients are just reset here, erased after the loop, and new ones accepted last.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      if (fds[i + 2].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
          client.fd.Reset();
          continue;
        }
        client.request.append(buffer, static_cast<std::size_t>(n));
      }
      if (client.request.find("\r\n\r\n") != std::string::npos) {
        const std::string line = client.request.substr(0, client.request.find("\r\n"));
        Record(line);
        const std::string response = respond_ ? respond_(line) : Page(std::string(kPage));
        [[maybe_unused]] auto sent =
            ::send(client.fd.get(), response.data(), response.size(), MSG_NOSIGNAL);
        client.fd.Reset();
      } else if (now > client.deadline || client.request.size() > kMaxRequestBytes) {
        client.fd.Reset();
      }
    }
    std::erase_if(clients, [](const Client& client) { return !client.fd.valid(); });

    if (fds[1].revents != 0) {
      for (;;) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) break;
        // Past the limit the connection is still accepted, then dropped as fd goes out of scope;
        // left in the queue it would keep the listener readable and make every poll return at
        // once.
        if (clients.size() < kMaxClients) clients.push_back({std::move(fd), {}, now + kIdleLimit});
      }
    }
  }
}

}  // namespace corvent::testkit
