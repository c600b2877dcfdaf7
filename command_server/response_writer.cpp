#include "command_server/response_writer.h"

#include <algorithm>

namespace corvent::command_server {

void ResponseInfo::EndSession() {
  std::erase_if(cookies, [](const std::string& cookie) {
    return std::string_view(cookie).substr(0, cookie.find('=')) == kSessionCookieName;
  });
  cookies.push_back(std::string(kSessionCookieName) + "=");
}

void SetHandlerFailure(ResponseInfo& response, std::string_view message) {
  response.response_no = 500;
  response.response_text = "Internal Server Error";
  response.response_body = std::string(message);
}

ResponseBytes WriteResponse(const ResponseInfo& response, std::string_view command) {
  ResponseBytes bytes;
  std::string& header = bytes.header;
  header +=
      "HTTP/1.1 " + std::to_string(response.response_no) + " " + response.response_text + "\r\n";
  header += "Connection: close\r\n";
  header += "Content-Type: text/html\r\n";
  if (!response.response_body.empty()) {
    header += "Content-Length: " + std::to_string(response.response_body.size()) + "\r\n";
  }
  header += "Server: ";
  header += kServerSoftware;
  header += "\r\n";
  for (const auto& cookie : response.cookies) header += "Set-Cookie: " + cookie + "\r\n";
  header += "\r\n";
  if (command != "HEAD") bytes.body = response.response_body;
  return bytes;
}

}  // namespace corvent::command_server
