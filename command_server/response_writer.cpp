#include "command_server/response_writer.h"

#include <algorithm>
#include <charconv>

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

void WriteResponse(const ResponseInfo& response, std::string_view command, std::string& out) {
  const auto number = [&out](auto value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  };
  out.clear();
  out += "HTTP/1.1 ";
  number(response.response_no);
  out += ' ';
  out += response.response_text;
  out += "\r\nConnection: close\r\nContent-Type: text/html\r\n";
  if (!response.response_body.empty()) {
    out += "Content-Length: ";
    number(response.response_body.size());
    out += "\r\n";
  }
  out += "Server: ";
  out += kServerSoftware;
  out += "\r\n";
  for (const auto& cookie : response.cookies) {
    out += "Set-Cookie: ";
    out += cookie;
    out += "\r\n";
  }
  out += "\r\n";
  if (command != "HEAD") out += response.response_body;
}

}  // namespace corvent::command_server
