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

// The response after a handler failure: 500 with the failure's message as the body; the
// cookies stay as the handler left them.
void SetHandlerFailure(ResponseInfo& response, std::string_view message);

// Replaces `out` with the whole response: status line, header and cookie lines, the empty
// line, then the body (none for HEAD), so that it goes out in one write. Writing into the
// caller's string lets a connection thread keep one buffer for all its responses.
void WriteResponse(const ResponseInfo& response, std::string_view command, std::string& out);

}  // namespace corvent::command_server
