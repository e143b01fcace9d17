// The pack settings file, any bytes, read as YAML or JSON (the first byte picks which), filled
// into the pack settings record and printed with its secrets masked, as at start-up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "lib/record/print.h"

#include "config/settings.h"
#include "pkg/watchconf/watchconf.h"

namespace {

std::string& dir() {
  static std::string d = [] {
    char tmpl[] = "/tmp/pack_file_fuzz.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return d;
}

std::FILE* devNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kExtensions[] = {"yaml", "yml", "json"};
  const std::string ext = kExtensions[data[0] % 3];
  for (const char* e : kExtensions) ::unlink((dir() + "/getui_fuzz." + e).c_str());
  const std::string path = dir() + "/getui_fuzz." + ext;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));

  config::Settings settings;
  watchconf::Options options;
  options.dir = dir();
  options.out = devNull();
  options.err = devNull();
  options.exit = [](int) {};  // a file that does not read ends nothing here
  auto watcher = watchconf::Register(
      "getui_fuzz", [&settings](const nlohmann::json& tree) { return settings.FillPack(tree); },
      options);
  if (watcher) {
    (void)record::ToString(settings.Take().GetuiConf(), record::Verb::kPlusV);
  }
  return 0;
}
