// The bytes of a response. Pure: a response and the request's method in, bytes out.
#pragma once

#include <string>
#include <string_view>

#include "command_server/request_response.h"

namespace corvent::command_server {

// The server identification of every response.
inline constexpr std::string_view kServerSoftware = "Corvent/1.0";

// The name of the cookie that ResponseInfo::EndSession sets, with an empty value.
inline constexpr std::string_view kSessionCookieName = "IDHTTPSESSIONID";

struct ResponseBytes {
  std::string header;  // status line, header and cookie lines, empty line: sent in one piece
  std::string body;    // sent right after; empty for HEAD and for an empty ResponseBody
};

// The response after a handler failure: 500 with the failure's message as the body; the
// cookies stay as the handler left them.
void SetHandlerFailure(ResponseInfo& response, std::string_view message);

ResponseBytes WriteResponse(const ResponseInfo& response, std::string_view command);

}  // namespace corvent::command_server
