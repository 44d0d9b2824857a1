// bench-deps: dovecask_ui
// The assistant's pure core: assembling one question (limit_excerpts, question_message, openai_body and the
// compact sorted write) against nlohmann-json dumping the same finished body alone; and the strict JSON reader
// on a settings-sized object against nlohmann::json::parse of the same bytes.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dovecask_ui/ai/bodies.hpp"
#include "dovecask_ui/ai/excerpts.hpp"
#include "dovecask_ui/json/read.hpp"
#include "dovecask_ui/json/write.hpp"
#include "report.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ai = dovecask::ui::ai;
namespace uj = dovecask::ui::json;

// Takes its own copy, so the caller's samples keep their order. The vector must not be empty. With
// an even count this is the upper of the two middle values; the nine rounds in main give index 4,
// the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double ops_per_second(F&& op, double seconds) {
  size_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    // The clock is read once per 32 calls, so its cost hardly weighs on a short operation. The
    // last batch may run past `seconds`, which does no harm because the rate divides by the time
    // really elapsed.
    for (int i = 0; i < 32; ++i) op();
    n += 32;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return n / elapsed;
}

// A document-like line of words: amounts, dates, names, some non-ASCII.
std::string excerpt_text(size_t words, unsigned seed) {
  static const char* vocab[] = {"Invoice", "total", "EUR", "1,284.50", "due", "2026-03-14", "Apex", "Plumbing",
                                "ref.", "#A-20931", "paid", "by", "transfer", "Müller", "GmbH", "warranty",
                                "until", "2029", "policy", "no.", "77-310-55", "deductible", "€250", "the"};
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    // A line break comes before words 17, 34 and so on, so 150 words span nine lines.
    if (i) out += (i % 17 == 0) ? "\n" : " ";
    // 7 shares no factor with the 24 words, so all of them appear before any repeats: seed 0 picks
    // entries 0, 7, 14, 21, then 28 % 24 = 4. Another seed starts elsewhere in the same cycle.
    out += vocab[(i * 7 + seed) % (sizeof vocab / sizeof *vocab)];
  }
  return out;
}

// About 4 KiB of settings-shaped JSON: a flat record with a few nested members.
std::string settings_text() {
  nlohmann::ordered_json o;
  o["provider"] = "local";
  o["local_url"] = "http://127.0.0.1:11434/v1/chat/completions";
  o["local_model"] = "llama3.2:3b-instruct-q4_K_M";
  o["openai_key"] = std::string(164, 'k');
  o["openai_model"] = "gpt-5-mini";
  o["anthropic_key"] = std::string(108, 'a');
  o["anthropic_model"] = "claude-sonnet-5-5";
  o["version"] = 3;
  // Entries are added until the dumped text reaches 4000 bytes, so the final size is slightly
  // above that. Dumping on each pass is slow but happens outside the timing.
  for (int i = 0; o.dump().size() < 4000; ++i) {
    nlohmann::ordered_json entry;
    entry["name"] = "model-" + std::to_string(i);
    entry["context"] = 8192 + i;
    entry["seen_ms"] = 1765780000000ull + i;
    entry["local"] = (i % 2) == 0;
    o["recent_models"].push_back(entry);
  }
  return o.dump();
}

}  // namespace

int main() {
  std::vector<ai::Excerpt> excerpts;
  for (unsigned i = 0; i < 4; ++i) excerpts.push_back({"Document " + std::to_string(i) + ".pdf", excerpt_text(150, i)});
  std::vector<ai::Turn> history;
  for (int i = 0; i < 3; ++i) {
    history.push_back({"user", "What did the plumber charge in March, and is it paid?"});
    history.push_back({"assistant", "EUR 1,284.50, paid by transfer on 2026-03-20 [Apex-Plumbing-Invoice.pdf]."});
  }
  const std::string question = "When does the warranty on the boiler end?";

  // Every timed operation adds its result size here and the sum is printed at the end, so the
  // compiler cannot drop the work.
  size_t sink = 0;
  auto assemble = [&] {
    auto kept = ai::limit_excerpts(excerpts);
    const auto message = ai::question_message(question, kept);
    const auto body = ai::openai_body("llama3.2", history, message);
    sink += uj::write_sorted(body).size();
  };
  // Built once from the same inputs as `assemble`, outside the timing, so `dump_only` pays for
  // serialising alone.
  const auto finished = ai::openai_body("llama3.2", history, ai::question_message(question, ai::limit_excerpts(excerpts)));
  auto dump_only = [&] { sink += finished.dump().size(); };

  const std::string settings = settings_text();
  auto strict = [&] {
    auto v = uj::read_strict(settings);
    // A rejected document would otherwise be timed as a very fast read.
    if (!v) std::exit(1);
    sink += v->size();
  };
  auto plain = [&] { sink += nlohmann::json::parse(settings).size(); };

  // Alternate short bursts so that both sides see the same machine load; report the medians.
  std::vector<double> a, d, s, p;
  for (int round = 0; round < 9; ++round) {
    a.push_back(ops_per_second(assemble, 0.2));
    d.push_back(ops_per_second(dump_only, 0.2));
    s.push_back(ops_per_second(strict, 0.2));
    p.push_back(ops_per_second(plain, 0.2));
  }
  const double body_bytes = static_cast<double>(uj::write_sorted(finished).size());
  std::fprintf(stderr, "question body %.0f bytes, settings %zu bytes (%zu)\n", body_bytes, settings.size(), sink % 10);
  // Operations per second become microseconds per operation: 50,000 a second gives 1e6 / 50,000 =
  // 20 us.
  bench::record("assemble one question (4x150 words, 6 turns)", "us/question", 1e6 / median(a),
                "nlohmann dump of the finished body", 1e6 / median(d), bench::Better::Lower);
  bench::record("strict JSON read (4 KiB settings)", "us/read", 1e6 / median(s), "nlohmann::json::parse",
                1e6 / median(p), bench::Better::Lower);
  return 0;
}
