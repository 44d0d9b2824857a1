// Logging spans of the metadata actor: a named context with fields and a parent, carried by each command from
// its sender and entered (as a child "tx" span) while the actor handles it. Cheap to copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pemu::blobs::store::fs::meta {

class Span {
 public:
  Span() = default;
  // A root span, or a child of `parent` when that is not empty. `fields` as "name=value" pairs.
  static Span make(std::string_view name, std::string fields = {}, const Span& parent = {});

  bool empty() const { return node_ == nullptr; }
  std::string_view name() const;
  std::string_view fields() const;
  // The chain from the root down: "request{id=4}:tx{op=w2}"; empty for an empty span.
  std::string path() const;
  // The log prefix of events inside the span: path() + ": ", or nothing.
  std::string prefix() const;

 private:
  struct Node {
    std::string name;
    std::string fields;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> node_;
};

}  // namespace pemu::blobs::store::fs::meta
