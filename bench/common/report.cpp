// Appends benchmark rows to the results file.
#include "report.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Turns one pair of measurements into a tab-separated row appended to the results file, or printed
// on stdout without one, and echoes it on stderr. The ratio stays 0 when its divisor is not
// positive.
void record(std::string_view figure, std::string_view unit, double ours, std::string_view peer, double peer_value,
            Better better) {
  double ratio = 0;
  if (better == Better::Higher && peer_value > 0) ratio = ours / peer_value;
  if (better == Better::Lower && ours > 0) ratio = peer_value / ours;
  const char* path = std::getenv("DC_BENCH_OUT");
  std::FILE* out = path ? std::fopen(path, "a") : stdout;
  // A file that cannot be opened falls back to stdout, so the row is still printed.
  if (!out) out = stdout;
  std::fprintf(out, "%.*s\t%.*s\t%.6g\t%.*s\t%.6g\t%.3f\n", int(figure.size()), figure.data(), int(unit.size()),
               unit.data(), ours, int(peer.size()), peer.data(), peer_value, ratio);
  if (out != stdout) std::fclose(out);
  std::fprintf(stderr, "  %.*s: %.6g %.*s vs %.*s %.6g (ratio %.3f)\n", int(figure.size()), figure.data(), ours,
               int(unit.size()), unit.data(), int(peer.size()), peer.data(), peer_value, ratio);
}

}  // namespace bench
