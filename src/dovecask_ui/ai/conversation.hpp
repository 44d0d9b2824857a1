// The assistant's conversation: the last questions and answers, oldest first, kept only in memory and sent ahead
// of the next question. Entries come in pairs (a "user" question, then its "assistant" answer) and leave from the
// front.
//
// Forgetting starts a new generation. A question takes its copy of the history together with the generation it
// saw; when its answer comes back after a forget (the user started over, or the vault was locked), its pair
// belongs to the conversation that was forgotten and is not added to the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dovecask_ui/ai/bodies.hpp"

namespace dovecask::ui::ai {

inline constexpr std::size_t kHistoryKept = 6;  // three questions and their answers

class Conversation {
 public:
  struct Copy {
    std::vector<Turn> turns;      // oldest first
    std::uint64_t generation = 0;
  };

  // The history as it stands, with its generation.
  Copy copy() const;
  // Appends the "user" entry with `question` and the "assistant" entry with `answer`, then removes entries from
  // the front until at most `keep` remain. Nothing happens when the conversation was forgotten after `seen` was
  // taken; false then.
  bool remember(std::string question, std::string answer, std::size_t keep, std::uint64_t seen);
  // Empties the history and starts a new generation.
  void forget();

 private:
  mutable std::mutex mu_;
  std::vector<Turn> turns_;
  std::uint64_t generation_ = 0;
};

}  // namespace dovecask::ui::ai
