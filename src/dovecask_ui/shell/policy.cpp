/*
 * Builds the policy text for a page in three passes: the configured text is parsed into an ordered
 * list of directives, the page's script and style hashes are added, and the list is written out as
 * text again. page_policy runs the passes in that order on one Policy. Each lookup by name scans
 * that list, so a directive keeps its first position and has a single entry.
 */
#include "dovecask_ui/shell/policy.hpp"

#include <algorithm>

namespace dovecask::ui::shell {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Finds the sources of a directive or appends an empty entry for it. The reference points into the
// vector, so it is good only until another directive is appended.
std::vector<std::string>& directive(Policy& policy, std::string_view name) {
  for (auto& [n, sources] : policy) {
    if (n == name) return sources;
  }
  return policy.emplace_back(std::string(name), std::vector<std::string>{}).second;
}

}  // namespace

Policy parse_policy(std::string_view text) {
  Policy policy;
  for (;;) {
    const size_t semi = text.find(';');
    const std::string_view piece = trim_ascii(text.substr(0, semi));
    if (!piece.empty()) {
      std::vector<std::string> words;
      std::string_view rest = piece;
      for (;;) {
        const size_t space = rest.find(' ');
        words.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
      }
      std::string name = std::move(words.front());
      words.erase(words.begin());
      // A name given twice: its last sources stand, as in a map.
      directive(policy, name) = std::move(words);
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return policy;
}

void add_hash_sources(Policy& policy, std::span<const HashSource> hashes) {
  for (const auto& [kind, name] : {std::pair{HashKind::Script, std::string_view("script-src")},
                                   std::pair{HashKind::Style, std::string_view("style-src")}}) {
    const bool any = std::ranges::any_of(hashes, [&](const HashSource& h) { return h.kind == kind; });
    if (!any) continue;
    std::vector<std::string>& sources = directive(policy, name);
    // Once "script-src" or "style-src" exists, browsers no longer consult "default-src" for that
    // kind. A directive created here for a hash alone would therefore block the page's own files,
    // which 'self' lets in.
    if (std::ranges::find(sources, "'self'") == sources.end()) sources.emplace_back("'self'");
    for (const HashSource& h : hashes) {
      if (h.kind == kind) sources.emplace_back(h.source);
    }
  }
}

std::string write_policy(const Policy& policy) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const std::string& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string page_policy(std::span<const HashSource> hashes, std::string_view configured) {
  Policy policy = parse_policy(configured);
  add_hash_sources(policy, hashes);
  return write_policy(policy);
}

}  // namespace dovecask::ui::shell
