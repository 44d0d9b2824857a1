// Excerpt limits and the question message.
#include "dovecask_ui/ai/excerpts.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"

namespace dovecask::ui::ai {

std::optional<Excerpt> excerpt_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto name = value.find("name");
  const auto text = value.find("text");
  if (name == value.end() || text == value.end() || !name->is_string() || !text->is_string()) return std::nullopt;
  return Excerpt{name->get_ref<const std::string&>(), text->get_ref<const std::string&>()};
}

nlohmann::ordered_json excerpt_to_json(const Excerpt& excerpt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = excerpt.name;
  out["text"] = excerpt.text;
  return out;
}

namespace {

// Rebuilds `text` from at most `budget` of its words, line by line; returns the number of words taken.
size_t rebuild(std::string_view text, size_t budget, std::string& out) {
  size_t taken = 0;
  while (taken < budget && !text.empty()) {
    // One line: up to the next line feed. A carriage return before it is white space, like the line's others.
    const size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    base::unicode::WordCursor words(line);
    bool first_in_line = true;
    while (taken < budget) {
      const auto word = words.next();
      if (word.empty()) break;
      if (first_in_line) {
        if (!out.empty()) out += '\n';
        first_in_line = false;
      } else {
        out += ' ';
      }
      out += word;
      ++taken;
    }
  }
  return taken;
}

}  // namespace

std::vector<Excerpt> limit_excerpts(std::vector<Excerpt> excerpts) {
  std::vector<Excerpt> kept;
  size_t budget = kMaxExcerptWords;
  const size_t considered = std::min(excerpts.size(), kMaxExcerpts);
  for (size_t i = 0; i < considered; ++i) {
    if (budget == 0) break;
    Excerpt& e = excerpts[i];
    std::string text;
    text.reserve(std::min(e.text.size(), size_t{16} * 1024));
    const size_t taken = rebuild(e.text, budget, text);
    if (taken == 0) continue;
    budget -= taken;
    e.name.resize(base::unicode::cut_chars(e.name, kMaxExcerptNameChars).size());
    kept.push_back(Excerpt{std::move(e.name), std::move(text)});
  }
  return kept;
}

namespace {

constexpr std::string_view kHeader = "Excerpts from my files:\n\n";
constexpr std::string_view kClose = "</excerpt>";

void append_clean_name(std::string& out, std::string_view name) {
  for (char c : name)
    if (c != '"' && c != '<' && c != '>') out += c;
}

// A closing tag inside the text gets a space after its slash, so that the text cannot end its block.
void append_clean_text(std::string& out, std::string_view text) {
  for (size_t at = text.find(kClose); at != std::string_view::npos; at = text.find(kClose)) {
    out.append(text.substr(0, at + 2));  // up to and including "</"
    out += ' ';
    text.remove_prefix(at + 2);
  }
  out.append(text);
}

}  // namespace

std::string question_message(std::string_view question, std::span<const Excerpt> excerpts) {
  size_t size = kHeader.size() + 10 + question.size();
  for (const auto& e : excerpts) size += e.name.size() + e.text.size() + 40;
  std::string out;
  out.reserve(size);
  out += kHeader;
  for (const auto& e : excerpts) {
    out += "<excerpt file=\"";
    append_clean_name(out, e.name);
    out += "\">\n";
    append_clean_text(out, e.text);
    out += "\n</excerpt>\n\n";
  }
  out += "Question: ";
  out += question;
  return out;
}

}  // namespace dovecask::ui::ai
