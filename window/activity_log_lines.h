// What the activity log's lines show as: the toolkit must never see bytes it cannot draw, and
// a row is one line of text. (The lines themselves live in window/activity_log_model.)
#pragma once

#include <string>
#include <string_view>

namespace corvent::app {

// What a byte string shows as: cut at the first NUL, invalid UTF-8 replaced, so the toolkit
// never sees bytes it cannot draw.
std::string DisplayText(std::string_view bytes);

// What a log line shows in its one row: its display text with each CR and LF drawn as a mark
// ("␍", "␊"), and the Unicode line and paragraph separators as "␤", so a line break inside a
// line hides nothing after it.
std::string LogRowText(std::string_view bytes);

}  // namespace corvent::app
