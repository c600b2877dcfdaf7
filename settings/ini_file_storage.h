// The settings file: loaded once when the window is built, written back once at shutdown.
// No value is ever read from or put into it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvent::settings {

struct IniSection {
  std::string name;
  std::vector<std::string> lines;  // entry lines, exactly as read
};
using IniDocument = std::vector<IniSection>;

IniDocument ParseIniDocument(std::string_view bytes);
std::string SerializeIniDocument(const IniDocument& document);

// "Corvent.ini" in the folder of the running executable.
std::filesystem::path DefaultSettingsPath();

class IniFileStorage {
 public:
  explicit IniFileStorage(std::filesystem::path path);
  ~IniFileStorage();  // writes back unless read-only; failures go to standard error only
  IniFileStorage(const IniFileStorage&) = delete;
  IniFileStorage& operator=(const IniFileStorage&) = delete;

  // Throws corvent::Failure("Cannot open file <path>") when the file exists but cannot be read.
  void Load();
  void WriteBack();  // throws corvent::Failure on failure; the destructor swallows it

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
