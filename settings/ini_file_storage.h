// The settings file: loaded once when the window is built, written back once at shutdown.
// No value is ever read from or put into it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "settings/ini_document.h"

namespace corvent::settings {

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
