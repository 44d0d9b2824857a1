// One row of the benchmark table: a figure of ours next to the same figure of a named peer, measured in the
// same run. Rows go to the file named by DC_BENCH_OUT (build/bench/results.tsv under `make bench`).
#pragma once

#include <string_view>

namespace bench {

enum class Better { Higher, Lower };

// ratio = ours / peer when higher is better, peer / ours when lower is better: above 1 means we are better.
void record(std::string_view figure, std::string_view unit, double ours, std::string_view peer, double peer_value,
            Better better = Better::Higher);

}  // namespace bench
