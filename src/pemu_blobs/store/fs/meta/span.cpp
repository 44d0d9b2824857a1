// Logging spans.
#include "pemu_blobs/store/fs/meta/span.hpp"

#include <vector>

namespace pemu::blobs::store::fs::meta {

// Builds immutable, shared chains of named nodes and renders them as log text. Each new node holds
// its parent's node by shared pointer, so a child keeps its ancestors alive after the parent span
// is gone. Rendering walks that chain, and the log prefix only decorates the rendered path.
Span Span::make(std::string_view name, std::string fields, const Span& parent) {
  Span s;
  s.node_ = std::make_shared<const Node>(Node{std::string(name), std::move(fields), parent.node_});
  return s;
}

std::string_view Span::name() const { return node_ ? std::string_view(node_->name) : std::string_view(); }
std::string_view Span::fields() const { return node_ ? std::string_view(node_->fields) : std::string_view(); }

std::string Span::path() const {
  std::vector<const Node*> chain;
  // The links run from child to root, so the nodes are gathered first and then read backwards.
  for (const Node* n = node_.get(); n; n = n->parent.get()) chain.push_back(n);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += ':';
    out += (*it)->name;
    if (!(*it)->fields.empty()) out += "{" + (*it)->fields + "}";
  }
  return out;
}

std::string Span::prefix() const {
  std::string p = path();
  if (!p.empty()) p += ": ";
  return p;
}

}  // namespace pemu::blobs::store::fs::meta
