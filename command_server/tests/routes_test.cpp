/*
 * Calls HandleCommandGet with a request filled in by hand, so routing is tested without a socket
 * or a parser. The call returns the route and the log texts and writes the page and cookies into
 * the response it is given. EndSession, which leaves the emptied session cookie, is then tested
 * alone.
 */
#include "command_server/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_server/pages.h"

namespace corvent::command_server {
namespace {

using Cookies = std::vector<std::string>;

// kNone stands for an empty body, which both a room card request and an unknown path get.
enum class Page { kNone, kTest, kTable };

struct RouteCase {
  std::string document;
  bool room_card;
  Page page;
};

TEST(RoutesTest, MatchesTheRoutesInOrder) {
  // The room card path ignores letter case and allows one extra leading slash, but not two, and no
  // trailing slash. The two html paths must match in exact case.
  const RouteCase cases[] = {
      {"/index.html", false, Page::kTest},
      {"/INDEX.HTML", false, Page::kNone},
      {"/ROOMCARD", true, Page::kNone},
      {"/roomcard", true, Page::kNone},
      {"//RoomCard", true, Page::kNone},
      {"/ROOMCARD/", false, Page::kNone},
      {"/ROOMCARDS", false, Page::kNone},
      {"///ROOMCARD", false, Page::kNone},
      {"/CleanScreen.html", false, Page::kTable},
      {"/cleanscreen.html", false, Page::kNone},
      {"/", false, Page::kNone},
      {"", false, Page::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    RequestInfo request;
    request.command = "GET";
    request.document = c.document;
    ResponseInfo response;
    const HandledRequest handled = HandleCommandGet(request, response);
    EXPECT_EQ(handled.room_card, c.room_card);
    // The expected route follows from the other two columns, with room_card looked at first
    // because its page is kNone, like that of an unknown path.
    const Route route = c.room_card              ? Route::kRoomCard
                        : c.page == Page::kTest  ? Route::kIndex
                        : c.page == Page::kTable ? Route::kCleanScreen
                                                 : Route::kOther;
    EXPECT_EQ(handled.route, route);
    switch (c.page) {
      case Page::kNone:
        EXPECT_EQ(response.response_body, "");
        EXPECT_EQ(response.cookies, Cookies{});
        break;
      case Page::kTest:
        EXPECT_EQ(response.response_body.substr(0, TestPagePrefix.size()), TestPagePrefix);
        // The handler is given no time, so the test checks the length of the date and time, 19
        // characters, and not their value.
        EXPECT_EQ(response.response_body.size(), TestPagePrefix.size() + 19);
        EXPECT_EQ(response.cookies, Cookies{"IDHTTPSESSIONID="});
        break;
      case Page::kTable:
        EXPECT_EQ(response.response_body, TablePage);
        EXPECT_EQ(response.cookies, Cookies{"IDHTTPSESSIONID="});
        break;
    }
    // Holds for unknown paths too: they get 200 with an empty body.
    EXPECT_EQ(response.response_no, 200);
  }
}

TEST(RoutesTest, BuildsTheFourLogTexts) {
  RequestInfo request;
  request.raw_http_command = "get /ROOMCARD?a=1&b=2 HTTP/1.1";
  request.command = "GET";
  request.document = "/ROOMCARD";
  request.unparsed_params = "a=1&b=2";
  request.remote_ip = "127.0.0.1";
  request.params = {"a=1", "b=2"};
  ResponseInfo response;
  const HandledRequest handled = HandleCommandGet(request, response);
  // The raw line keeps the client's "get", while the Command text below takes the separate command
  // field.
  EXPECT_EQ(handled.log_lines[0], "RawHTTPCommand: get /ROOMCARD?a=1&b=2 HTTP/1.1");
  EXPECT_EQ(handled.log_lines[1], "UnparsedParams: a=1&b=2");
  EXPECT_EQ(handled.log_lines[2], "Command: GET,  Document: /ROOMCARD,  RemoteIP: 127.0.0.1");
  // Items are numbered from 0, and a comma follows the last one too.
  EXPECT_EQ(handled.log_lines[3], "Params: p0: a=1,p1: b=2,");
}

TEST(RoutesTest, EndSessionReplacesOnlyTheSessionCookie) {
  ResponseInfo response;
  // The third name merely begins like the session cookie's, so the match must cover the whole name
  // up to the equals sign.
  response.cookies = {"IDHTTPSESSIONID=abc", "a=1", "IDHTTPSESSIONIDX=2"};
  response.EndSession();
  EXPECT_EQ(response.cookies, (Cookies{"a=1", "IDHTTPSESSIONIDX=2", "IDHTTPSESSIONID="}));
  // A second call replaces the cookie left by the first instead of adding another.
  response.EndSession();
  EXPECT_EQ(response.cookies, (Cookies{"a=1", "IDHTTPSESSIONIDX=2", "IDHTTPSESSIONID="}));
}

}  // namespace
}  // namespace corvent::command_server
