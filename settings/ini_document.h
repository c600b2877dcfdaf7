// The settings file's text as sections of lines, and back. Pure: bytes in, document out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvent::settings {

struct IniSection {
  std::string name;
  std::vector<std::string> lines;  // entry lines, exactly as read
};
using IniDocument = std::vector<IniSection>;

// Total over any bytes: lines end at CR LF, CR or LF, a zero byte ends the text, empty and ";"
// lines are dropped, "[name]" starts a section, other lines before the first section are dropped.
IniDocument ParseIniDocument(std::string_view bytes);
// "[name]", the entry lines and one empty line per section, each line ended by CR LF.
std::string SerializeIniDocument(const IniDocument& document);

}  // namespace corvent::settings
