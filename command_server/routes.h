// The request handler's pure part: the four log texts and the route of one request.
#pragma once

#include <array>
#include <string>

#include "command_server/request_response.h"

namespace corvent::command_server {

// Which of the server's documents a request asked for.
enum class Route { kIndex, kRoomCard, kCleanScreen, kOther };

// The document that asks for a room card, in any letter case, also with a second leading "/".
inline constexpr char kRoomCardDocument[] = "/ROOMCARD";

struct HandledRequest {
  std::array<std::string, 4> log_lines;  // in the order they are added
  bool room_card = false;                // the room-card action is due
  Route route = Route::kOther;
};

// Builds the log texts, matches the route, and sets the response body for the page routes.
HandledRequest HandleCommandGet(const RequestInfo& request, ResponseInfo& response);

}  // namespace corvent::command_server
