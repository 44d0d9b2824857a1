// Showing and saving the settings.
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/unicode.hpp"
#include "dovecask_ui/ai/assistant.hpp"
#include "dovecask_ui/ai/local.hpp"
#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui::ai {

namespace {

namespace s = sentences;

constexpr std::array<std::pair<std::string_view, Provider>, 4> kProviders = {{{"local", Provider::Local},
                                                                             {"openai", Provider::Openai},
                                                                             {"anthropic", Provider::Anthropic},
                                                                             {"off", Provider::Off}}};

// One save at a time, from the read of the record to its write: two saves that overlap would otherwise each
// write back what they read, and the later one would undo a key the earlier one set.
std::mutex g_save_mutex;

std::string trimmed(std::string_view text) { return std::string(base::unicode::trim(text)); }

// A key of the form: absent or null keeps the stored key (nothing); the text otherwise, in a secret buffer.
std::expected<std::optional<base::SecretString>, commands::ArgError> key_of(const commands::Args& inner,
                                                                            std::string_view name) {
  auto text = inner.optional_string(name);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<base::SecretString>();
  std::optional<base::SecretString> out{base::SecretString(**text)};
  base::secure_clear(**text);
  return out;
}

// Replaces or removes `key` by the form's text; the old key and the form's text are wiped when they go.
void merge_key(std::optional<base::SecretString>& key, std::optional<base::SecretString> input) {
  if (!input) return;
  const std::string_view t = base::unicode::trim(input->view());
  if (t.empty()) key.reset();
  else key.emplace(t);
}

}  // namespace

std::string_view mode_of(Provider provider) {
  switch (provider) {
    case Provider::Local: return "local";
    case Provider::Openai:
    case Provider::Anthropic: return "external";
    case Provider::Off: break;
  }
  return "off";
}

std::expected<SettingsInput, commands::ArgError> settings_input(const commands::Args& args) {
  auto object = args.object("settings");
  if (!object) return std::unexpected(object.error());
  const commands::Args inner("ai_save_settings", object->get());
  const auto wrap = [&](const commands::ArgError& e) {
    return std::unexpected(args.error("settings", "key `" + e.argument + "`: " + e.problem));
  };
  SettingsInput in;
  auto provider = inner.one_of<Provider>("provider", kProviders);
  if (!provider) return wrap(provider.error());
  in.provider = *provider;
  const std::pair<std::string_view, std::string*> texts[] = {{"localUrl", &in.local_url},
                                                             {"localModel", &in.local_model},
                                                             {"openaiModel", &in.openai_model},
                                                             {"anthropicModel", &in.anthropic_model}};
  for (const auto& [name, field] : texts) {
    auto text = inner.string(name);
    if (!text) return wrap(text.error());
    *field = std::move(*text);
  }
  auto openai = key_of(inner, "openaiKey");
  if (!openai) return wrap(openai.error());
  auto anthropic = key_of(inner, "anthropicKey");
  if (!anthropic) return wrap(anthropic.error());
  in.openai_key = std::move(*openai);
  in.anthropic_key = std::move(*anthropic);
  return in;
}

std::expected<SettingsView, UiError> show_settings(Host& host) {
  auto settings = load_settings(host);
  if (!settings) return std::unexpected(std::move(settings.error().error));
  return view_of(*settings);
}

std::expected<SettingsView, UiError> save_settings_input(Host& host, SettingsInput in) {
  std::lock_guard lock(g_save_mutex);
  StoredSettings st;
  auto loaded = load_settings(host);
  if (loaded) st = std::move(*loaded);
  else if (!loaded.error().damaged) return std::unexpected(std::move(loaded.error().error));

  const std::string url = trimmed(in.local_url);
  if (url.empty()) {
    st.local_url.clear();
  } else {
    auto base = local_base_url(url);
    if (!base) return std::unexpected(std::move(base.error()));
    st.local_url = std::move(*base);
  }
  st.provider = in.provider;
  st.local_model = trimmed(in.local_model);
  st.openai_model = trimmed(in.openai_model);
  st.anthropic_model = trimmed(in.anthropic_model);
  merge_key(st.openai_key, std::move(in.openai_key));
  merge_key(st.anthropic_key, std::move(in.anthropic_key));
  if (st.provider == Provider::Openai && !st.openai_key) return std::unexpected(UiError(s::kPasteOpenaiKey));
  if (st.provider == Provider::Anthropic && !st.anthropic_key) return std::unexpected(UiError(s::kPasteAnthropicKey));
  if (st.anthropic_model.empty()) st.anthropic_model = kDefaultAnthropicModel;
  if (st.openai_model.empty()) st.openai_model = kDefaultOpenaiModel;
  st.version = 1;
  auto saved = save_settings(host, st);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return view_of(st);
}

}  // namespace dovecask::ui::ai
