#pragma once
// Runs external programs: found on the search path, with arguments passed as they are (no shell
// ever sees them), standard input from /dev/null, standard output and standard error collected
// together, and a deadline after which the program (and anything it started in its process
// group) is killed.
// Thread-safe: calls share no state.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::process {

using Clock = std::chrono::steady_clock;

// The path of `name` as the program search path ($PATH) finds it: a name containing "/" is taken
// as it stands; otherwise each absolute directory of $PATH is tried in order (empty and relative
// entries are skipped, so the working directory is never searched). nullopt when there is no
// executable regular file of that name.
std::optional<std::string> LookPath(std::string_view name);

struct Output {
  std::string output;  // standard output and standard error, interleaved as written
  // Fails with "exec: "NAME": executable file not found in $PATH", "exit status N",
  // "signal: killed" (or another signal's name), or "timed out after ...".
  base::Result<> status;
};

// Runs `program` with `args` until it exits or `deadline` passes.
Output Run(std::string_view program, const std::vector<std::string>& args,
           Clock::time_point deadline);

}  // namespace platform::process
