/*
 * Keeps log lines in a deque that grows at the front and sheds from the back, and turns raw bytes
 * into text.
 */
#include "app/activity_log_lines.h"

#include <glib.h>

namespace corvent::app {

bool ActivityLogLines::AddOnTop(std::string line) {
  lines_.push_front(std::move(line));
  // With a cap of zero the line just added is dropped again.
  if (lines_.size() > cap_) {
    lines_.pop_back();
    return true;
  }
  return false;
}

std::string DisplayText(std::string_view bytes) {
  const auto nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace corvent::app
