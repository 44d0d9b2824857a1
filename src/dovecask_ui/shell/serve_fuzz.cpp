// Fuzz target: the request path of the asset serving, any bytes. The answer always exists (the page is the last
// fallback), is one of the store's files, decoded whole; the policy header comes only with ".html" keys, and
// a path that names a key byte for byte is answered with that key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dovecask_ui/shell/policy.hpp"
#include "dovecask_ui/shell/serve.hpp"

namespace {

namespace shell = dovecask::ui::shell;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const shell::FrontEndAssets assets = shell::FrontEndAssets::embedded();
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto served = shell::serve(assets, path, shell::kConfiguredPolicy);
  check(served.has_value());
  bool known = false;
  for (const shell::StoredFile& f : assets.entries()) known = known || f.key == served->key;
  check(known);
  check(served->policy.has_value() == served->key.ends_with(".html"));
  check(!served->content_type.empty());
  const auto body = assets.get(served->key);
  check(body.has_value() && *body == served->body);
  // A plain key (no "%", no trailing "/") is served as itself.
  if (path.find('%') == std::string_view::npos && !path.ends_with('/')) {
    for (const shell::StoredFile& f : assets.entries()) {
      if (path == f.key) check(served->key == f.key);
    }
  }
  return 0;
}
