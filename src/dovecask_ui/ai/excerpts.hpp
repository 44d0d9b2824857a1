// What may leave the vault with a question: at most four excerpts and 600 words, names of at most 200
// characters; and the one user message built from them and the question.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovecask::ui::ai {

inline constexpr size_t kMaxExcerpts = 4;
inline constexpr size_t kMaxExcerptWords = 600;
inline constexpr size_t kMaxExcerptNameChars = 200;

// A piece of one document chosen for a question. JSON keys "name" and "text", in that order when written.
struct Excerpt {
  std::string name;
  std::string text;
  friend bool operator==(const Excerpt&, const Excerpt&) = default;
};

// Both keys required as strings; any other key is ignored. Nothing for anything else.
std::optional<Excerpt> excerpt_from_json(const nlohmann::json& value);
nlohmann::ordered_json excerpt_to_json(const Excerpt& excerpt);

// The first four excerpts, each rebuilt line by line from its words (single spaces, no blank lines), within 600
// words in all; an excerpt without a word is dropped but still counts as one of the four. Names cut to 200
// characters.
std::vector<Excerpt> limit_excerpts(std::vector<Excerpt> excerpts);

// "Excerpts from my files:", a block per excerpt, and "Question: " with the question, which is used unchanged.
std::string question_message(std::string_view question, std::span<const Excerpt> excerpts);

}  // namespace dovecask::ui::ai
