// The settings file: loaded once when the window is built, written back once at shutdown.
// No value is ever read from or put into it.
#pragma once

#include <filesystem>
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

// "Corvent.ini" in the folder of the running executable (its real path, not the current
// directory). Throws corvent::Failure when the executable's path cannot be found.
std::filesystem::path DefaultSettingsPath();

class IniFileStorage {
 public:
  explicit IniFileStorage(std::filesystem::path path);  // a relative path is made absolute here
  // Writes back after a successful Load unless read-only; failures go to standard error only.
  ~IniFileStorage();
  IniFileStorage(const IniFileStorage&) = delete;
  IniFileStorage& operator=(const IniFileStorage&) = delete;

  // No file gives an empty document. Throws corvent::Failure("Cannot open file <path>") when
  // the path exists but is not a regular file or cannot be read. A file whose mode grants
  // write access to no one is read-only: it is never written.
  void Load();
  // Replaces the file as a whole (temporary file, flush, rename), so a crash leaves either
  // the old or the new content; writes in place only when the folder refuses new files.
  // Does nothing before a successful Load or when read-only. Throws corvent::Failure.
  void WriteBack();

  const IniDocument& document() const { return document_; }
  bool read_only() const { return read_only_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  IniDocument document_;
  bool read_only_ = false;
  bool loaded_ = false;
};

}  // namespace corvent::settings
