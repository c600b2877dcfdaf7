// What the command server knows of one request and what it answers, shared by the pure
// reading and writing and by the server that runs them.
#pragma once

#include <functional>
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

}  // namespace corvent::command_server
