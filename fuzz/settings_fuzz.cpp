// Parses arbitrary bytes as a settings file: parsing never fails, and what is written back
// parses to the same document and writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/ini_document.h"

namespace {

using corvent::settings::IniDocument;
using corvent::settings::ParseIniDocument;
using corvent::settings::SerializeIniDocument;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SameDocument(const IniDocument& a, const IniDocument& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].lines != b[i].lines) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const IniDocument document = ParseIniDocument(input);
  for (const auto& section : document) {
    Check(section.name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    for (const auto& line : section.lines) {
      Check(!line.empty() && line.front() != ';');
      Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    }
  }

  const std::string written = SerializeIniDocument(document);
  const IniDocument reread = ParseIniDocument(written);
  Check(SameDocument(reread, document));
  Check(SerializeIniDocument(reread) == written);
  return 0;
}
