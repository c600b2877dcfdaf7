#include "command_server/routes.h"

#include <ctime>

#include "command_server/pages.h"
#include "common/ascii.h"

namespace corvent::command_server {
namespace {

std::string TestPageNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return std::string(TestPagePrefix);
  return TestPageText(local);
}

}  // namespace

HandledRequest HandleCommandGet(const RequestInfo& request, ResponseInfo& response) {
  HandledRequest handled;
  handled.log_lines[0] = "RawHTTPCommand: " + request.raw_http_command;
  handled.log_lines[1] = "UnparsedParams: " + request.unparsed_params;
  handled.log_lines[2] = "Command: " + request.command + ",  Document: " + request.document +
                         ",  RemoteIP: " + request.remote_ip;
  std::string params = "Params: ";
  for (std::size_t i = 0; i < request.params.size(); ++i) {
    params += 'p';
    params += std::to_string(i);
    params += ": ";
    params += request.params[i];
    params += ',';
  }
  handled.log_lines[3] = std::move(params);

  const std::string upper_document = AsciiUpperCopy(request.document);
  if (request.document == "/index.html") {
    handled.route = Route::kIndex;
    response.response_body = TestPageNow();
    response.EndSession();
  } else if (upper_document == kRoomCardDocument ||
             upper_document == std::string("/") + kRoomCardDocument) {
    handled.room_card = true;
    handled.route = Route::kRoomCard;
  } else if (request.document == "/CleanScreen.html") {
    handled.route = Route::kCleanScreen;
    response.response_body = std::string(TablePage);
    response.EndSession();
  }
  return handled;
}

}  // namespace corvent::command_server
