// Query iterators over an owned read snapshot: the query iterator with offset, limit and latest-per-key
// selection, and the content-hash listing of every entry.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "pemu_docs/store/fs/store.hpp"

namespace pemu::docs::store::fs {

// Picks the newest entry of each key from a by-key walk, which delivers all authors' rows of one key together.
// On equal timestamps the entry met first is kept.
class LatestPerKeySelector {
 public:
  struct More {};
  struct Done {};
  using Outcome = std::variant<More, Done, SignedEntry>;
  // An entry, or none at the end of the range.
  Outcome push(std::optional<SignedEntry> item);

 private:
  std::optional<SignedEntry> pending_;
};

class QueryIterator {
 public:
  // Opens the range the query's index gives over the snapshot; the snapshot lives as long as the iterator.
  static Result<QueryIterator> create(std::shared_ptr<const ReadOnlyTables> snapshot, const NamespaceId& ns,
                                      Query query);
  QueryIterator(QueryIterator&&) noexcept;
  QueryIterator& operator=(QueryIterator&&) noexcept;
  ~QueryIterator();

  // The next entry, an error (counted by the limit, never skipped by the offset), or none when exhausted.
  std::optional<Result<SignedEntry>> next();

  struct Impl;

 private:
  explicit QueryIterator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Content hashes of every entry of every namespace in key order, once per entry.
class ContentHashesIterator {
 public:
  static Result<ContentHashesIterator> create(std::shared_ptr<const ReadOnlyTables> snapshot);
  ContentHashesIterator(ContentHashesIterator&&) noexcept;
  ContentHashesIterator& operator=(ContentHashesIterator&&) noexcept;
  ~ContentHashesIterator();

  std::optional<Result<Hash>> next();

  struct Impl;

 private:
  explicit ContentHashesIterator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pemu::docs::store::fs
