/*
 * Turns settings text into sections of lines and back, without touching the file system. Parsing
 * walks the bytes once, with `pos` at the start of a line on each turn, and either drops the line,
 * opens a section or adds it to the latest one. Serializing writes one fixed layout that parses
 * back to the same sections.
 */
#include "settings/ini_document.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace corvent::settings {
namespace {

// The length check keeps a lone "[" from serving as both brackets; "[]" is a section with an empty
// name.
bool IsSectionLine(std::string_view line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

}  // namespace

IniDocument ParseIniDocument(std::string_view bytes) {
  // A zero byte ends the text; whatever follows it is not part of the document.
  if (const std::size_t zero = bytes.find('\0'); zero != std::string_view::npos) {
    bytes = bytes.substr(0, zero);
  }

  IniDocument document;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(pos, end - pos);
    pos = end;
    if (pos < bytes.size()) {
      const bool crlf = bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n';
      pos += crlf ? 2 : 1;
    }

    if (line.empty() || line.front() == ';') continue;
    if (IsSectionLine(line)) {
      // A repeated name opens a new section; nothing is merged.
      document.push_back(IniSection{std::string(line.substr(1, line.size() - 2)), {}});
    } else if (!document.empty()) {
      document.back().lines.emplace_back(line);
    }
  }
  return document;
}

std::string SerializeIniDocument(const IniDocument& document) {
  std::string bytes;
  for (const IniSection& section : document) {
    bytes.append("[").append(section.name).append("]\r\n");
    for (const std::string& line : section.lines) bytes.append(line).append("\r\n");
    bytes.append("\r\n");
  }
  return bytes;
}

}  // namespace corvent::settings
