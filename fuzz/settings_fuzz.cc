// Fuzzes the settings loader with arbitrary file contents: any bytes must give a status code
// and bounded, terminated values, never a crash or an overflow.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/settings.h"

namespace {

std::string SettingsPath() {
  static std::string path = [] {
    char pattern[] = "/tmp/bramblewick-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    return std::string(dir) + "/Bramblewick.setting";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bramblewick;
  const std::string path = SettingsPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  static Settings settings = InitialSettings();
  ResetSettings(&settings);
  ErrorText cause;
  HResult code = LoadSettings(path.c_str(), &settings, &cause);
  if (code >= 0 && code != kSOk) std::abort();
  // A failure always names its cause; a success names none.
  if ((code < 0) != (cause.text[0] != '\0')) std::abort();
  if (std::memchr(cause.text, '\0', sizeof cause.text) == nullptr) std::abort();
  for (const auto& server : settings.servers) {
    if (std::memchr(server, '\0', sizeof server) == nullptr) std::abort();
  }
  if (std::memchr(settings.spoolDirectory, '\0', kPathCapacity) == nullptr) std::abort();
  if (std::memchr(settings.logDirectory, '\0', kPathCapacity) == nullptr) std::abort();
  if (std::memchr(settings.statText, '\0', kStatCapacity) == nullptr) std::abort();
  ResetSettings(&settings);
  return 0;
}
