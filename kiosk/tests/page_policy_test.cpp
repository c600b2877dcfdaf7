#include "kiosk/page_policy.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "command_server/request_reader.h"
#include "command_server/routes.h"

namespace corvent::kiosk {
namespace {

using namespace std::chrono_literals;

TEST(OriginOf, GivesTheOriginAsTheEngineWritesIt) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://127.0.0.1:9922/resv_statuses/check_resv", "http://127.0.0.1:9922"},
      {"HTTP://Resv-Server:80/x", "http://resv-server"},
      {"https://pay.example:443", "https://pay.example"},
      {"https://pay.example:8443?step=2", "https://pay.example:8443"},
      {"http://pay.example:0443#top", "http://pay.example:443"},
      {"http://guest:secret@host:81/", "http://host:81"},
      {"http://[::1]:9922/", "http://[::1]:9922"},
      {"http://host:/", "http://host"},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/html,hello", std::nullopt},
      {"blob:http://127.0.0.1:9922/2f1c", std::nullopt},
      {"about:blank", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ws://127.0.0.1/ROOMCARD", std::nullopt},
      {"http:///path", std::nullopt},
      {"http:host/path", std::nullopt},
      {"http://host:0/", std::nullopt},
      {"http://host:65536/", std::nullopt},
      {"http://host:8a/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
}

TEST(ParseOriginList, TakesOriginsAloneAndRefusesTheWholeListForOneBadItem) {
  const OriginList good = ParseOriginList("http://Resv2.example.lan:9922,https://b.example/");
  EXPECT_EQ(good.problem, "");
  EXPECT_EQ(good.origins,
            (std::vector<std::string>{"http://resv2.example.lan:9922", "https://b.example"}));

  for (const char* bad : {"", "http://a.example/check", "http://a.example?x", "ftp://a.example",
                          "http://user@a.example", "http://a.example,", "a.example",
                          "http://a.example,,http://b.example"}) {
    const OriginList list = ParseOriginList(bad);
    EXPECT_NE(list.problem, "") << bad;
    EXPECT_TRUE(list.origins.empty()) << bad;
  }
  EXPECT_EQ(ParseOriginList("http://a.example,ftp://b").problem,
            "\"ftp://b\" is not an http or https origin (such as http://resv2.example.lan:9922)");
}

TEST(PagePolicy, AllowsTopPagesOfTheHomeOriginAndTheListedOnesOnly) {
  const PagePolicy policy("http://127.0.0.1:9922/resv_statuses/check_resv",
                          {"https://resv2.example.lan"}, {});
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:9922/resv_statuses/check_resv", true},
      {"http://127.0.0.1:9922/other/page?x=1", true},
      {"https://resv2.example.lan/login", true},
      {"about:blank", true},
      {"http://127.0.0.1:9923/resv_statuses/check_resv", false},  // another port
      {"https://127.0.0.1:9922/", false},                         // another scheme
      {"http://127.0.0.1/ROOMCARD", false},                       // the kiosk's own server
      {"https://www.example.com/", false},
      {"http://resv2.example.lan/", false},
      {"data:text/html,x", false},
      {"blob:http://127.0.0.1:9922/2f1c", false},
      {"file:///etc/passwd", false},
      {"about:config", false},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.AllowsTopPage(c.uri), c.allowed) << c.uri;
}

// Whatever path the kiosk's server would take as the room-card document, the browser's rule
// must catch: a path it misses would be a way around the refusal.
TEST(RoomCardPattern, MatchesEveryPathTheServerTakesForARoomCard) {
  const std::regex pattern(RoomCardPattern(), std::regex::ECMAScript | std::regex::icase);
  auto routed = [](const std::string& path) {
    command_server::RequestInfo request;
    request.document = command_server::PercentDecode(path);
    command_server::ResponseInfo response;
    return command_server::HandleCommandGet(request, response).room_card;
  };
  for (const std::string path : {"/ROOMCARD", "//roomcard", "/RoomCard", "/%52OOMCARD",
                                 "/%2froomcard", "/%2F%zzROOMCARD", "/%72%6f%6F%6d%63%61%72%64",
                                 "/R%zzOO%00MCARD", "/%/zROOMCARD", "/ROOMCARD%", "/%%%ROOMCARD",
                                 "/ROOM%4"
                                 "3ARD"}) {
    ASSERT_TRUE(routed(path)) << path << " is not a room card to the server; fix the table";
    for (const std::string origin :
         {"http://127.0.0.1", "http://kiosk.example:8080", "ws://localhost", "http://u@[::1]:80"}) {
      for (const std::string tail : {"", "?x=1", "#top"}) {
        const std::string url = origin + path + tail;
        EXPECT_TRUE(std::regex_search(url, pattern)) << url;
      }
    }
  }
  // A foreign frame still reaches ordinary pages, its own and the kiosk's test pages (though not
  // those whose path merely starts like the room-card document).
  for (const std::string url :
       {"https://pay.example/", "https://pay.example/checkout/card?room=12",
        "https://pay.example/room-card", "http://127.0.0.1/CleanScreen.html",
        "https://pay.example/a%20b/c.png"}) {
    EXPECT_FALSE(std::regex_search(url, pattern)) << url;
  }
}

TEST(PagePolicy, ContentRulesNameTheDispensingOriginsAndEveryAllowedPage) {
  const PagePolicy policy("http://127.0.0.1:9922/resv_statuses/check_resv",
                          {"https://resv2.example.lan"}, {"http://[::1]:9922"});
  const std::string rules = policy.ContentRules();
  EXPECT_NE(rules.find(R"("url-filter":"^http://127\\.0\\.0\\.1:9922[/?#]")"), std::string::npos);
  EXPECT_NE(rules.find(R"("^https://resv2\\.example\\.lan[/?#]")"), std::string::npos);
  EXPECT_NE(rules.find(R"("unless-frame-url":["^http://127\\.0\\.0\\.1:9922[/?#]",)"
                       R"("^http://\\[::1\\]:9922[/?#]"])"),
            std::string::npos);
  // A second host that only shows pages may not dispense.
  EXPECT_EQ(rules.find("resv2", rules.find("unless-frame-url")), std::string::npos);
}

TEST(PagePolicy, CountsEveryRefusalAndJournalsEachOriginOnceAMinute) {
  PagePolicy policy("http://127.0.0.1:9922/", {}, {});
  const auto t0 = PagePolicy::Clock::time_point{} + 1h;
  struct Step {
    const char* uri;
    std::chrono::seconds at;
    const char* line;  // empty: none due
  } steps[] = {
      {"https://www.example.com/booking?ref=AB12", 0s,
       "Page of https://www.example.com refused: guests see only the home address's origin and "
       "those of --allow-pages"},
      {"https://www.example.com/other", 30s, ""},
      {"https://maps.example.com/", 31s,
       "Page of https://maps.example.com refused: guests see only the home address's origin and "
       "those of --allow-pages"},
      {"blob:http://127.0.0.1:9922/2f1c", 32s,
       "Page of blob: refused: guests see only the home address's origin and those of "
       "--allow-pages"},
      {"https://www.example.com/", 59s, ""},
      {"https://www.example.com/", 60s,
       "Page of https://www.example.com refused: guests see only the home address's origin and "
       "those of --allow-pages"},
  };
  std::uint64_t count = 0;
  for (const Step& step : steps) {
    const auto line = policy.NoteRefusedPage(step.uri, t0 + step.at);
    EXPECT_EQ(line.value_or(""), step.line) << step.uri << " at " << step.at.count() << " s";
    EXPECT_EQ(policy.refused_pages(), ++count);
  }
}

}  // namespace
}  // namespace corvent::kiosk
