// An open-addressing set of page numbers (linear probing, backward-shift removal): one probe sequence in one
// flat array per lookup, for the sets the write path asks on every page it visits.
//
// Not synchronised.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn/tree_store/page_store/page_number.hpp"

namespace vorn::tree_store::page_store {

class FlatPageSet {
 public:
  // False when the page was there already.
  bool insert(PageNumber page) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = home(page);
    for (;; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{page.region, page.page_index, page.page_order, true};
        ++size_;
        return true;
      }
      if (s.holds(page)) return false;
    }
  }

  bool contains(PageNumber page) const {
    if (size_ == 0) return false;
    for (size_t i = home(page);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.used) return false;
      if (s.holds(page)) return true;
    }
  }

  // False when the page was not there.
  bool erase(PageNumber page) {
    if (size_ == 0) return false;
    size_t i = home(page);
    for (;; i = (i + 1) & mask()) {
      if (!slots_[i].used) return false;
      if (slots_[i].holds(page)) break;
    }
    // Backward shift: move later members of the cluster into the hole when their home allows it.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
      const size_t h = home(slots_[j].page());
      // j's member may fill the hole when its home is not cyclically inside (hole, j].
      if (((j - h) & mask()) >= ((j - hole) & mask())) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    return true;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.used) f(s.page());
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
    shift_ = 64;
  }

 private:
  struct Slot {
    uint32_t region = 0;
    uint32_t page_index = 0;
    uint8_t page_order = 0;
    bool used = false;
    bool holds(PageNumber p) const {
      return page_index == p.page_index && region == p.region && page_order == p.page_order;
    }
    PageNumber page() const { return PageNumber{region, page_index, page_order}; }
  };

  size_t mask() const { return slots_.size() - 1; }
  // Multiplicative hash of every field, top bits.
  size_t home(PageNumber p) const {
    const uint64_t k = (uint64_t{p.region} << 32 | p.page_index) ^ (uint64_t{p.page_order} << 58) ^
                       (uint64_t{p.region} >> 6);
    return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t cap = old.empty() ? 16 : old.size() * 2;
    slots_.assign(cap, Slot{});
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
    size_ = 0;
    for (const Slot& s : old)
      if (s.used) insert(s.page());
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace vorn::tree_store::page_store
