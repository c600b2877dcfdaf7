// The TCP channel runs on the default GLib main context like the serial one: watches on the
// socket for connecting, reading and draining, and a 50 ms check in any case. The Telnet filter
// sits between the socket and the buffers.
#include "dispenser/tcp_channel.h"

#include <arpa/inet.h>
#include <glibmm/main.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/failure.h"
#include "common/unique_fd.h"
#include "dispenser/link_buffers.h"
#include "dispenser/telnet_filter.h"

namespace corvent::dispenser {

namespace {

constexpr const char* kErrorClass = "ETcpPortError";
constexpr unsigned kFloorCheckMs = 50;

[[noreturn]] void Fail(const std::string& message, int error = 0) {
  throw Failure(kErrorClass, message, error);
}
[[noreturn]] void FailWithErrno(int error) { Fail(std::strerror(error), error); }

// A dotted IPv4 address is taken as it stands; anything else goes to getaddrinfo, which blocks the
// main loop until the lookup ends.
in_addr ResolveAddress(const std::string& address) {
  if (address.empty()) Fail("The destination address is required for this operation");
  in_addr result{};
  if (::inet_pton(AF_INET, address.c_str(), &result) == 1) return result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    Fail("Cannot resolve destination address");
  }
  result = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return result;
}

// A decimal number, else a service name; 0 when neither gives a usable port.
std::uint16_t ResolvePort(const std::string& port) {
  if (!port.empty() &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (const char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked at each digit, so a long string cannot overflow value: 65535 passes, 65536 gives 0
      // at its last digit.
      if (value > 0xFFFF) return 0;
    }
    return static_cast<std::uint16_t>(value);
  }
  const servent* service = port.empty() ? nullptr : ::getservbyname(port.c_str(), "tcp");
  // s_port is in network byte order; OpenLink applies htons itself.
  return service == nullptr ? 0 : ntohs(static_cast<std::uint16_t>(service->s_port));
}

bool EndsConnection(int error) {
  return error == ECONNREFUSED || error == ECONNRESET || error == ECONNABORTED || error == EPIPE;
}

}  // namespace

// link is valid from the moment a connect is under way, connected only once it has succeeded, so
// connected never holds without a valid link. The watches and the timeout capture this and must be
// disconnected before an Impl goes away.
struct TcpChannel::Impl {
  Impl(TcpChannel& channel, std::string device_address, std::string device_port)
      : owner(channel),
        address(std::move(device_address)),
        port(std::move(device_port)),
        input(
            [this](std::uint16_t count) {
              const TriggerAvailEvent handler = owner.on_trigger_avail();
              if (handler) handler(owner, count);
            },
            [this] {
              if (connected) Pump();
            }) {}

  ~Impl() { Close(); }

  // Starts a connect without waiting for it. Whatever throws here does so before a member changes,
  // so received bytes not yet taken survive a failed call.
  void OpenLink() {
    const in_addr host = ResolveAddress(address);
    const std::uint16_t port_number = ResolvePort(port);
    if (port_number == 0) Fail("Specified port is not valid");

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) FailWithErrno(errno);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port_number);
    peer.sin_addr = host;
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    const int error = rc == 0 ? 0 : errno;
    if (error != 0 && error != EINPROGRESS) {
      if (EndsConnection(error)) return;  // opened and at once closed by the device's refusal
      Fail(std::strerror(error), error);
    }

    // EndConnection keeps received bytes, so leftovers of the last connection are dropped here; a
    // new filter also forgets a half-read command and binary mode.
    input.Clear();
    output.Clear("the link was opened again");
    telnet = TelnetFilter{};
    link = std::move(fd);
    // Pump does nothing until connected, so this may start during the connect. Later it resumes
    // reading when a full buffer has cost the read watch and there is room again.
    floor_check = Glib::signal_timeout().connect(
        [this] {
          Pump();
          return true;
        },
        kFloorCheckMs);
    if (error == 0) {
      Connected();
    } else {
      connect_watch = Glib::signal_io().connect(
          [this](Glib::IOCondition) {
            // Readiness only says that the connect has finished; SO_ERROR tells whether it worked.
            // A failure closes the channel without a throw, since no caller is waiting.
            int so_error = 0;
            socklen_t size = sizeof so_error;
            if (::getsockopt(link.get(), SOL_SOCKET, SO_ERROR, &so_error, &size) != 0) {
              so_error = errno;
            }
            if (so_error == EINPROGRESS || so_error == EALREADY) return true;
            if (so_error != 0) {
              EndConnection();
            } else {
              Connected();
            }
            return false;
          },
          link.get(),
          Glib::IOCondition::IO_OUT | Glib::IOCondition::IO_HUP | Glib::IOCondition::IO_ERR);
    }
  }

  void Connected() {
    // Set first, because Drain and Pump do nothing without it. Drain then sends the blocks that
    // were put while the connect was under way.
    connected = true;
    Drain();
    Pump();
  }

  // The device ended the connection: the channel closes, but bytes already received are still
  // offered to the handler.
  void EndConnection() {
    // The watches hold the bare descriptor number, so they go before the link is closed and the
    // number can be used again. Blocks not wholly sent hear the reason from output.Clear.
    connect_watch.disconnect();
    read_watch.disconnect();
    write_watch.disconnect();
    floor_check.disconnect();
    link.Reset();
    connected = false;
    output.Clear("the link was closed");
  }

  void Close() {
    EndConnection();
    input.Clear();
  }

  void Pump() {
    if (!connected) return;
    std::array<std::uint8_t, 1024> chunk{};
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> answers;
    bool ended = false;
    while (!input.full()) {
      // The filter never turns raw bytes into more data bytes, so reading room() bytes fits.
      const ssize_t n = ::recv(link.get(), chunk.data(), std::min(chunk.size(), input.room()), 0);
      if (n > 0) {
        data.clear();
        telnet.Receive(std::span(chunk.data(), static_cast<std::size_t>(n)), data, answers);
        input.Append(data);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // recv gives 0 when the device has closed its side. A full buffer leaves the loop with ended
      // still false, so an end behind unread bytes is noticed by a later Pump.
      ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    if (ended) {
      EndConnection();
    } else {
      // Answers are owed, not asked for: when the transmit buffer cannot take them whole they
      // are left out rather than failing an event nobody called.
      if (!answers.empty() && answers.size() <= output.room()) output.Put(answers);
      // The answers went in without Transmit, which would double the kIac that starts each
      // command. Drain may itself end the connection; UpdateReadWatch then finds connected false
      // and adds no watch.
      Drain();
      UpdateReadWatch();
    }
    input.MaybeRaise();
  }

  void UpdateReadWatch() {
    // A socket with unread bytes stays ready, so a watch kept on a full buffer would wake the loop
    // again and again without reading.
    const bool wanted = connected && !input.full();
    if (wanted && !read_watch.connected()) {
      read_watch = Glib::signal_io().connect(
          [this](Glib::IOCondition) {
            Pump();
            return read_watch.connected();
          },
          link.get(),
          Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP | Glib::IOCondition::IO_ERR);
    } else if (!wanted && read_watch.connected()) {
      read_watch.disconnect();
    }
  }

  void Drain() {
    std::array<std::uint8_t, 1024> chunk{};
    while (connected && !output.empty()) {
      const std::size_t n = output.Peek(chunk);
      // Without MSG_NOSIGNAL, sending on a broken connection would raise SIGPIPE, which by default
      // ends the process. send may take only a part: with 1024 bytes peeked and 300 sent, the next
      // Peek starts at the 301st.
      const ssize_t sent = ::send(link.get(), chunk.data(), n, MSG_NOSIGNAL);
      if (sent > 0) {
        output.Consume(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      EndConnection();
      input.MaybeRaise();
      return;
    }
    // Reached with bytes left only when the socket would take no more. The callback returns false
    // once the buffer is empty, as a writable socket would otherwise wake the loop without end.
    if (connected && !output.empty() && !write_watch.connected()) {
      write_watch = Glib::signal_io().connect(
          [this](Glib::IOCondition) {
            Drain();
            return connected && !output.empty();
          },
          link.get(), Glib::IOCondition::IO_OUT | Glib::IOCondition::IO_ERR);
    }
  }

  TcpChannel& owner;
  const std::string address;
  const std::string port;
  UniqueFd link;
  bool connected = false;
  TelnetFilter telnet;
  ReceiveBuffer input;
  TransmitBuffer output;
  sigc::connection connect_watch;
  sigc::connection read_watch;
  sigc::connection write_watch;
  sigc::connection floor_check;
};

TcpChannel::TcpChannel(std::string address, std::string port)
    : impl_(std::make_unique<Impl>(*this, std::move(address), std::move(port))) {}

TcpChannel::~TcpChannel() = default;

bool TcpChannel::Open() const { return impl_->link.valid(); }

void TcpChannel::SetOpen(bool open) {
  if (!open) {
    impl_->Close();
  } else if (!Open()) {
    impl_->OpenLink();
  }
}

void TcpChannel::PutBytes(std::span<const std::uint8_t> block) { PutBytesThen(block, {}); }

void TcpChannel::PutBytesThen(std::span<const std::uint8_t> block, BlockDone done) {
  if (!Open()) Fail("Port not open");
  // Room is checked after escaping: 3000 kIac bytes become 6000, do not fit the 4096 of the
  // buffer, and Put throws.
  impl_->output.Put(impl_->telnet.Transmit(block), std::move(done));
  impl_->Drain();
}

// Asks for no open link, so bytes left from an ended connection can still be taken.
std::uint8_t TcpChannel::GetByte() { return impl_->input.Take(); }

}  // namespace corvent::dispenser
