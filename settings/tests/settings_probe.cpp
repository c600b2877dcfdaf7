// settings_probe path          prints the default settings path
// settings_probe load <file>   loads <file>, reports, then shuts down (writes back)
// A failed Load prints "<class>: <message>" on standard error and exits with 1, as start-up does.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/failure.h"
#include "settings/ini_file_storage.h"

int main(int argc, char** argv) {
  using corvent::settings::IniFileStorage;
  if (argc == 2 && std::strcmp(argv[1], "path") == 0) {
    std::printf("%s\n", corvent::settings::DefaultSettingsPath().c_str());
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "load") != 0) {
    std::fprintf(stderr, "usage: %s path | load <file>\n", argv[0]);
    return 2;
  }
  try {
    IniFileStorage storage(argv[2]);
    storage.Load();
    std::printf("sections=%zu read_only=%d\n", storage.document().size(),
                storage.read_only() ? 1 : 0);
  } catch (const corvent::Failure& failure) {
    std::fprintf(stderr, "%s: %s\n", failure.class_name().c_str(), failure.what());
    return 1;
  }
  return 0;
}
