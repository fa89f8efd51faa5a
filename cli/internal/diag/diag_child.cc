// A child process for diag_test: logs COUNT events tagged TAG to the log
// SETTING names, the way the relay logs, so that several such processes can
// share one file. Usage: diag_child SETTING TAG COUNT [MAX_BYTES]
#include <cstdlib>
#include <string>

#include "diag/diag.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::uint64_t maxBytes =
      argc > 4 ? std::strtoull(argv[4], nullptr, 10) : quzel::diag::defaultMaxBytes;
  quzel::diag::log log(argv[1], maxBytes);
  const long count = std::strtol(argv[3], nullptr, 10);
  // A long value, so that lines are far from tiny and a torn write shows.
  const std::string pad(200, 'p');
  for (long i = 0; i < count; ++i) {
    log.event("line", {{"child", argv[2]}, {"n", i}, {"pad", pad}, {"end", "x"}});
  }
  return 0;
}
