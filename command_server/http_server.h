// The kiosk's own HTTP server: one accepting thread, one thread per connection, one request
// per connection.
//
// Threading: the handler runs on the connection's thread and must touch nothing of the
// window; it hands its effects to the main thread itself. Activate/Deactivate are called on
// the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvent::command_server {

struct RequestInfo {
  std::string raw_http_command;  // request line as received, without its line end
  std::string command;           // GET, POST or HEAD
  std::string document;
  std::string unparsed_params;
  std::string remote_ip;
  std::vector<std::string> params;
  // Header fields the server itself needs; not used by the handler.
  std::string content_type;
  std::string query;
  std::string body;
};

struct ResponseInfo {
  int response_no = 200;
  std::string response_text = "OK";
  std::string response_body;
  std::vector<std::string> cookies;  // each as its cookie text, "name=value"
  void EndSession();
};

// Called once per request that reaches it. A throw becomes a 500 response whose body is the
// exception's message.
using CommandGetHandler = std::function<void(const RequestInfo&, ResponseInfo&)>;

class HttpServer {
 public:
  // While hold_accepting() is true (asked from the accepting thread), new connections wait in
  // the listen backlog; the owner uses it to bound the work its handler hands on.
  HttpServer(std::uint16_t port, CommandGetHandler on_command_get,
             std::function<bool()> hold_accepting = {});
  ~HttpServer();  // deactivates
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds every local IPv4 address on the port (backlog 15) and starts accepting. Throws
  // corvent::Failure with the user-facing message when the port cannot be bound.
  void Activate();
  // Stops accepting, closes every connection, waits at most 5000 ms for the connection
  // threads; throws corvent::Failure("Terminate Thread Timeout") past that.
  void Deactivate();
  bool Active() const;
  // The bound port (useful when constructed with port 0).
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvent::command_server
