// The settings record: read through the strict reader, whose document is wiped before it goes; written by hand
// into a secret buffer.
#include "dovecask_ui/ai/settings.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "dovecask_ui/json/read.hpp"
#include "dovecask_ui/json/write.hpp"
#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui::ai {

namespace {

namespace s = sentences;
using Json = nlohmann::json;

// The position is the enumerator's value: to_string indexes with it and provider_from casts it
// back. The order must match Provider, and the names are what stored records contain, so changing
// one makes existing records unreadable.
constexpr std::array<std::string_view, 4> kProviderNames = {"local", "openai", "anthropic", "off"};

// Overwrites every string of a document (keys stay: they are the record's field names).
void wipe(Json& value) {
  if (value.is_string()) {
    // get_ref reaches the document's own string; get would return a copy and leave the original
    // untouched.
    base::secure_clear(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) wipe(child);
  }
}

// A document that is wiped when it goes.
struct WipedJson {
  Json value;
  // Runs on every way out of parse_settings once the document is held, including refusals that
  // come after a key was parsed.
  ~WipedJson() { wipe(value); }
};

// A view only: the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A JSON string of `text` appended to `out`: quote, backslash and control characters escaped, the rest as it is.
void append_string(base::SecretVec& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(bytes_of("\""));
  for (const char c : text) {
    // Compared as unsigned, since where char is signed the bytes of a multibyte UTF-8 character
    // are negative and would be taken for control characters.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append(bytes_of("\\\"")); break;
      case '\\': out.append(bytes_of("\\\\")); break;
      case '\n': out.append(bytes_of("\\n")); break;
      case '\r': out.append(bytes_of("\\r")); break;
      case '\t': out.append(bytes_of("\\t")); break;
      case '\b': out.append(bytes_of("\\b")); break;
      case '\f': out.append(bytes_of("\\f")); break;
      default:
        if (u < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
          out.append(bytes_of({esc, 6}));
        } else {
          out.append(bytes_of({&c, 1}));
        }
    }
  }
  out.append(bytes_of("\""));
}

// `key` is raw JSON, including the leading comma, the quotes and the colon. An absent key is
// written as null, which parse_settings reads back as absent; an empty one is written as "" and
// stays present.
void append_key(base::SecretVec& out, std::string_view key, const std::optional<base::SecretString>& value) {
  out.append(bytes_of(key));
  if (value) append_string(out, value->view());
  else out.append(bytes_of("null"));
}

}  // namespace

std::string_view to_string(Provider provider) { return kProviderNames[static_cast<size_t>(provider)]; }

// An exact match, case included: "OpenAI" gives nothing, and parse_settings then refuses the
// record.
std::optional<Provider> provider_from(std::string_view text) {
  for (size_t i = 0; i < kProviderNames.size(); ++i)
    if (kProviderNames[i] == text) return static_cast<Provider>(i);
  return std::nullopt;
}

// All or nothing: version, provider and the four texts must be there with the right type, while
// the two keys may be absent or null. Members with other names are ignored.
std::optional<StoredSettings> parse_settings(std::string_view text) {
  // The strict reader refuses a key given twice and anything but white space after the value.
  auto read = json::read_strict(text);
  if (!read) return std::nullopt;
  // Moving hands over the strings without copying them, so the wiped document is the only one that
  // holds the keys.
  WipedJson doc{std::move(*read)};
  if (!doc.value.is_object()) return std::nullopt;
  const Json& o = doc.value;

  StoredSettings out;
  const auto version = o.find("version");
  if (version == o.end()) return std::nullopt;
  if (version->is_number_unsigned()) {
    const auto v = version->get<std::uint64_t>();
    // Checked before narrowing to eight bits, where 256 would turn into 0 and 257 would pass for
    // 1.
    if (v > 255) return std::nullopt;
    out.version = static_cast<std::uint8_t>(v);
  } else if (version->is_number_integer()) {
    // Negative numbers arrive here, because the reader keeps them as signed: -1 is refused.
    const auto v = version->get<std::int64_t>();
    if (v < 0 || v > 255) return std::nullopt;
    out.version = static_cast<std::uint8_t>(v);
  } else {
    return std::nullopt;  // a fraction, or not a number
  }

  const auto provider = o.find("provider");
  if (provider == o.end() || !provider->is_string()) return std::nullopt;
  const auto p = provider_from(provider->get_ref<const std::string&>());
  if (!p) return std::nullopt;
  out.provider = *p;

  const std::pair<std::string_view, std::string*> texts[] = {{"local_url", &out.local_url},
                                                             {"local_model", &out.local_model},
                                                             {"openai_model", &out.openai_model},
                                                             {"anthropic_model", &out.anthropic_model}};
  for (const auto& [key, field] : texts) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    *field = it->get_ref<const std::string&>();
  }

  const std::pair<std::string_view, std::optional<base::SecretString>*> keys[] = {
      {"openai_key", &out.openai_key}, {"anthropic_key", &out.anthropic_key}};
  for (const auto& [key, field] : keys) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    // Copies the key into secret storage; the copy in the document is wiped when doc goes.
    field->emplace(it->get_ref<const std::string&>());
  }
  return out;
}

base::SecretString write_settings(const StoredSettings& st) {
  base::SecretVec out;
  out.reserve(256 + st.local_url.size() + st.local_model.size() + st.openai_model.size() +
              st.anthropic_model.size() + (st.openai_key ? st.openai_key->size() * 6 : 0) +
              (st.anthropic_key ? st.anthropic_key->size() * 6 : 0));
  // Holds no key, so an ordinary string will do. The keys must not be added here: append_key
  // writes them straight into the secret buffer.
  const std::string head = "{\"version\":" + std::to_string(st.version) +
                           ",\"provider\":" + json::write_string(to_string(st.provider)) +
                           ",\"local_url\":" + json::write_string(st.local_url) +
                           ",\"local_model\":" + json::write_string(st.local_model) +
                           ",\"openai_model\":" + json::write_string(st.openai_model) +
                           ",\"anthropic_model\":" + json::write_string(st.anthropic_model);
  out.append(bytes_of(head));
  append_key(out, ",\"openai_key\":", st.openai_key);
  append_key(out, ",\"anthropic_key\":", st.anthropic_key);
  out.append(bytes_of("}"));
  return base::SecretString(std::move(out));
}

// The flag in LoadError is true only when a record was loaded but could not be read; a locked
// vault or a node error leaves it false.
std::expected<StoredSettings, LoadError> load_settings(Host& host) {
  auto node = host.open_node();
  if (!node) return std::unexpected(LoadError{node.error(), false});
  auto bytes = (*node)->load_app_secret(kSettingsSecret);
  if (!bytes) return std::unexpected(LoadError{to_ui_error(std::move(bytes.error())), false});
  // Nothing stored yet is not an error: the caller gets the defaults.
  if (!*bytes) return StoredSettings{};
  // Takes over the loaded bytes and must live until parse_settings returns, which reads them
  // through a view.
  const base::SecretString text(std::move(**bytes));
  auto parsed = parse_settings(text.view());
  if (!parsed) return std::unexpected(LoadError{UiError(s::kSettingsDamaged), true});
  return std::move(*parsed);
}

// Opens the node first, so with a locked vault the keys are never written out as text. `text` has
// to stay alive during the save, which gets only a view of its bytes.
std::expected<void, UiError> save_settings(Host& host, const StoredSettings& settings) {
  auto node = host.open_node();
  if (!node) return std::unexpected(node.error());
  const base::SecretString text = write_settings(settings);
  auto saved = (*node)->save_app_secret(kSettingsSecret, text.bytes());
  if (!saved) return std::unexpected(to_ui_error(std::move(saved.error())));
  return {};
}

// Tells only whether a key exists, never the key itself. An empty stored key counts as none.
SettingsView view_of(const StoredSettings& st) {
  return SettingsView{st.provider,
                      st.local_url,
                      st.local_model,
                      st.openai_model,
                      st.anthropic_model,
                      st.openai_key.has_value() && !st.openai_key->empty(),
                      st.anthropic_key.has_value() && !st.anthropic_key->empty()};
}

// The names differ from those of the stored record: localUrl here, local_url there. A change to
// one does not carry over to the other.
nlohmann::ordered_json to_json(const SettingsView& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["provider"] = to_string(v.provider);
  o["localUrl"] = v.local_url;
  o["localModel"] = v.local_model;
  o["openaiModel"] = v.openai_model;
  o["anthropicModel"] = v.anthropic_model;
  o["hasOpenaiKey"] = v.has_openai_key;
  o["hasAnthropicKey"] = v.has_anthropic_key;
  return o;
}

}  // namespace dovecask::ui::ai
