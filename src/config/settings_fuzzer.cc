// The settings of the environment, as a user's shell may hold them: the input is lines of
// NAME=value (the last one of a name wins, as in an environment). Reading them must give the
// settings or an error with a message; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string, std::less<>> env;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) env[std::string(line.substr(0, eq))] = line.substr(eq + 1);
    start = end + 1;
  }
  const config::EnvLookup lookup = [&env](std::string_view name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  base::Result<config::Client> c = config::FromLookup(lookup);
  if (!c && c.error().message().empty()) std::abort();
  (void)config::floorEpochFromEnv(lookup);
  (void)config::defaultStateDir(lookup);
  return 0;
}
