/*
 * Supplies the bytes of two pages: one is a constant, the other is a constant prefix with a
 * formatted time after it. The constants hold raw Big5 bytes as escapes, so the source file's own
 * encoding cannot change them.
 */
#include "command_server/pages.h"

#include <cstdio>

namespace corvent::command_server {
namespace {

// Every row and cell is spelled out: the page is compared byte for byte by its clients.
constexpr std::string_view kTablePage =
    R"(<Table Border="1" CellPadding="5">)"
    R"(<TR><TD HEIGHT="30" WIDTH="30">Black</TD><TD HEIGHT="30" WIDTH="30">Navy</TD></TR>)"
    R"(<TR><TD HEIGHT="30" WIDTH="30">#000000</TD><TD HEIGHT="30" WIDTH="30">#000080</TD></TR>)"
    "<TR>"
    R"(<TD HEIGHT="30" WIDTH="14%" FGCOLOR="WHITE" BGCOLOR="#000000"><FONT COLOR="WHITE">)"
    "\xA6\xC7\xA6\xE2</TD>"
    R"(<TD HEIGHT="30" WIDTH="14%" BGCOLOR="#000080"><FONT COLOR="WHITE">201</FONT></TD>)"
    R"(<TD HEIGHT="30" WIDTH="14%" FGCOLOR="WHITE" BGCOLOR="#000000"><FONT COLOR="WHITE">)"
    "\xA6\xC7\xA6\xE2</TD>"
    R"(<TD HEIGHT="30" WIDTH="14%" BGCOLOR="#000080"><FONT COLOR="WHITE">201</FONT></TD>)"
    R"(<TD HEIGHT="30" WIDTH="14%" FGCOLOR="WHITE" BGCOLOR="#000000"><FONT COLOR="WHITE">)"
    "\xA6\xC7\xA6\xE2</TD>"
    R"(<TD HEIGHT="30" WIDTH="14%" BGCOLOR="#000080"><FONT COLOR="WHITE">201</FONT></TD>)"
    R"(<TD HEIGHT="30" WIDTH="14%" FGCOLOR="WHITE" BGCOLOR="#000000"><FONT COLOR="WHITE">)"
    "\xA6\xC7\xA6\xE2</TD>"
    "</TR>"
    "</TABLE>";

// An edit that changes the length of either constant stops the build; one that keeps the length
// passes.
static_assert(kTablePage.size() == 827);
static_assert(TestPagePrefix.size() == 42);

}  // namespace

const std::string_view TablePage = kTablePage;

std::string DateTimeText(const std::tm& time) {
  // Wide enough for any int in every field, so odd values are written, never cut.
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0: 124, 0 and 5 print as 2024/01/05. Widening before
  // the addition keeps the largest int from overflowing.
  const int length = std::snprintf(text, sizeof text, "%04lld/%02lld/%02d %02d:%02d:%02d",
                                   static_cast<long long>(time.tm_year) + 1900,
                                   static_cast<long long>(time.tm_mon) + 1, time.tm_mday,
                                   time.tm_hour, time.tm_min, time.tm_sec);
  // Six fields of at most 11 characters and five separators make 71, so length never exceeds what
  // was written. A negative length is a formatting error and gives an empty string.
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

std::string TestPageText(const std::tm& time) {
  std::string text(TestPagePrefix);
  text += DateTimeText(time);
  return text;
}

}  // namespace corvent::command_server
