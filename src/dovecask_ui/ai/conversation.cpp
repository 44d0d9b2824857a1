/*
 * Keeps the turns and a generation number under one mutex, so a copy's generation always belongs
 * to its turns.
 */
#include "dovecask_ui/ai/conversation.hpp"

#include <algorithm>
#include <iterator>

namespace dovecask::ui::ai {

Conversation::Copy Conversation::copy() const {
  std::lock_guard l(mu_);
  return Copy{turns_, generation_};
}

bool Conversation::remember(std::string question, std::string answer, std::size_t keep, std::uint64_t seen) {
  std::lock_guard l(mu_);
  if (seen != generation_) return false;
  turns_.push_back(Turn{"user", std::move(question)});
  turns_.push_back(Turn{"assistant", std::move(answer)});
  // With 8 entries and a `keep` of 6, the first 2 go. The size check keeps the unsigned
  // subtraction from wrapping.
  if (turns_.size() > keep) turns_.erase(turns_.begin(), turns_.begin() + static_cast<std::ptrdiff_t>(turns_.size() - keep));
  return true;
}

void Conversation::forget() {
  std::lock_guard l(mu_);
  turns_.clear();
  ++generation_;
}

}  // namespace dovecask::ui::ai
