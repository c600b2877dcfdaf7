/*
 * Turns raw log bytes into text the toolkit can draw. DisplayText makes them valid UTF-8, and
 * LogRowText starts from that text and walks it once, swapping line breaks for visible marks.
 */
#include "window/activity_log_lines.h"

#include <glib.h>

namespace corvent::app {

std::string DisplayText(std::string_view bytes) {
  const auto nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string LogRowText(std::string_view bytes) {
  const std::string text = DisplayText(bytes);
  // The toolkit also breaks rows at the Unicode line and paragraph separators.
  constexpr std::string_view kLineSeparator = "\u2028";
  constexpr std::string_view kParagraphSeparator = "\u2029";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = std::string_view(text).substr(i);
    if (text[i] == '\r') {
      out += "\u240D";
    } else if (text[i] == '\n') {
      out += "\u240A";
    } else if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
      out += "\u2424";
      // Both separators take three bytes in UTF-8, so one length serves for either; the loop's own
      // increment steps over the last of them.
      i += kLineSeparator.size() - 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace corvent::app
