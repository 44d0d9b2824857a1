/*
 * Decides whether a command called by a page may run, and words the refusals. admit is the gate:
 * an unprefixed name from a local page goes to the caller's own predicate, and other names, apart
 * from the fetch-channel command, are looked up in a constant table of grants and then checked
 * against the page and the window label. The lookup goes through a hash index of the same table,
 * computed by the compiler. Nothing here changes at run time, so the functions can be called in
 * any order and from several threads.
 */
#include "dovecask_ui/shell/acl.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "dovecask_ui/shell/serve.hpp"

namespace dovecask::ui::shell {

namespace {

// The grants of the page, resolved: the core plugins' default sets, the dialog's open and save and the opener's
// open_path. Of these the page uses the event plugin's listen and unlisten and the dialog's open and save; the
// other commands this shell does not carry out (the opener's open_path has no scope and so opens nothing).
constexpr AllowedEntry kAllowed[] = {
    {"plugin:app|bundle_type", false},
    {"plugin:app|identifier", false},
    {"plugin:app|name", false},
    {"plugin:app|register_listener", false},
    {"plugin:app|remove_listener", false},
    {"plugin:app|shell_version", false},
    {"plugin:app|supports_multiple_windows", false},
    {"plugin:app|version", false},
    {"plugin:dialog|open", true},
    {"plugin:dialog|save", true},
    {"plugin:event|emit", false},
    {"plugin:event|emit_to", false},
    {"plugin:event|listen", true},
    {"plugin:event|unlisten", true},
    {"plugin:image|from_bytes", false},
    {"plugin:image|from_path", false},
    {"plugin:image|new", false},
    {"plugin:image|rgba", false},
    {"plugin:image|size", false},
    {"plugin:menu|append", false},
    {"plugin:menu|create_default", false},
    {"plugin:menu|get", false},
    {"plugin:menu|insert", false},
    {"plugin:menu|is_checked", false},
    {"plugin:menu|is_enabled", false},
    {"plugin:menu|items", false},
    {"plugin:menu|new", false},
    {"plugin:menu|popup", false},
    {"plugin:menu|prepend", false},
    {"plugin:menu|remove", false},
    {"plugin:menu|remove_at", false},
    {"plugin:menu|set_accelerator", false},
    {"plugin:menu|set_as_app_menu", false},
    {"plugin:menu|set_as_help_menu_for_nsapp", false},
    {"plugin:menu|set_as_window_menu", false},
    {"plugin:menu|set_as_windows_menu_for_nsapp", false},
    {"plugin:menu|set_checked", false},
    {"plugin:menu|set_enabled", false},
    {"plugin:menu|set_icon", false},
    {"plugin:menu|set_text", false},
    {"plugin:menu|text", false},
    {"plugin:opener|open_path", false},
    {"plugin:path|basename", false},
    {"plugin:path|dirname", false},
    {"plugin:path|extname", false},
    {"plugin:path|is_absolute", false},
    {"plugin:path|join", false},
    {"plugin:path|normalize", false},
    {"plugin:path|resolve", false},
    {"plugin:path|resolve_directory", false},
    {"plugin:resources|close", false},
    {"plugin:tray|get_by_id", false},
    {"plugin:tray|new", false},
    {"plugin:tray|remove_by_id", false},
    {"plugin:tray|set_icon", false},
    {"plugin:tray|set_icon_as_template", false},
    {"plugin:tray|set_icon_with_as_template", false},
    {"plugin:tray|set_menu", false},
    {"plugin:tray|set_show_menu_on_left_click", false},
    {"plugin:tray|set_temp_dir_path", false},
    {"plugin:tray|set_title", false},
    {"plugin:tray|set_tooltip", false},
    {"plugin:tray|set_visible", false},
    {"plugin:webview|get_all_webviews", false},
    {"plugin:webview|internal_toggle_devtools", false},
    {"plugin:webview|webview_position", false},
    {"plugin:webview|webview_size", false},
    {"plugin:window|activity_name", false},
    {"plugin:window|available_monitors", false},
    {"plugin:window|current_monitor", false},
    {"plugin:window|cursor_position", false},
    {"plugin:window|get_all_windows", false},
    {"plugin:window|inner_position", false},
    {"plugin:window|inner_size", false},
    {"plugin:window|internal_toggle_maximize", false},
    {"plugin:window|is_always_on_top", false},
    {"plugin:window|is_closable", false},
    {"plugin:window|is_decorated", false},
    {"plugin:window|is_enabled", false},
    {"plugin:window|is_focused", false},
    {"plugin:window|is_fullscreen", false},
    {"plugin:window|is_maximizable", false},
    {"plugin:window|is_maximized", false},
    {"plugin:window|is_minimizable", false},
    {"plugin:window|is_minimized", false},
    {"plugin:window|is_resizable", false},
    {"plugin:window|is_visible", false},
    {"plugin:window|monitor_from_point", false},
    {"plugin:window|outer_position", false},
    {"plugin:window|outer_size", false},
    {"plugin:window|primary_monitor", false},
    {"plugin:window|scale_factor", false},
    {"plugin:window|scene_identifier", false},
    {"plugin:window|theme", false},
    {"plugin:window|title", false},
};
// A deliberate tripwire: adding or dropping a grant fails to compile until this count is changed
// too.
static_assert(std::size(kAllowed) == 95);

// Strict order also rules out duplicates, since equal names are not less than each other.
// find_allowed does not need the order, but with a name listed twice it would only ever return the
// first entry.
constexpr bool sorted_and_unique() {
  for (size_t i = 1; i < std::size(kAllowed); ++i) {
    if (!(kAllowed[i - 1].bridge_name < kAllowed[i].bridge_name)) return false;
  }
  return true;
}
static_assert(sorted_and_unique());

// One probe, mostly, of an open-addressed table built at compile time (linear probing, under a fifth full). The
// hash takes the name eight bytes at a time; the byte-wise assembly of each word compiles to one load.
constexpr uint64_t word_at(std::string_view s, size_t at) {
  uint64_t w = 0;
  // Needs at < s.size(), or the subtraction wraps. A 12-byte name read at 8 gives n = 4, and the
  // upper four bytes of the word stay zero.
  const size_t n = std::min<size_t>(8, s.size() - at);
  // The cast to uint8_t comes first because a plain char may be signed, and a byte of 0x80 or more
  // would then not convert to its own value.
  for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<uint8_t>(s[at + i])} << (8 * i);
  return w;
}

constexpr uint64_t name_hash(std::string_view s) {
  // The length goes into the seed because the last word is padded with zeros: "a" and "a" followed
  // by a NUL byte give the same word and differ only here. An empty name hashes to 0.
  uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
  for (size_t at = 0; at < s.size(); at += 8) {
    h = (h ^ word_at(s, at)) * 0xBF58476D1CE4E5B9ull;
    // A product carries only upwards, so the low bits never see the later bytes of a word. The
    // slot is taken from the low nine bits (512 slots), and this shift brings high bits down into
    // them.
    h ^= h >> 31;
  }
  return h;
}

constexpr size_t kSlots = 512;
// Entry numbers run from 0 to 94, so 0xFF cannot be one of them. Past 255 entries it could, and
// the slots would need a wider type.
constexpr uint8_t kEmpty = 0xFF;

constexpr std::array<uint8_t, kSlots> make_slots() {
  std::array<uint8_t, kSlots> slots{};
  // Zero is the number of the first entry, so the zeroed array would read as full and the probing
  // below would never end.
  for (auto& s : slots) s = kEmpty;
  for (size_t i = 0; i < std::size(kAllowed); ++i) {
    size_t at = name_hash(kAllowed[i].bridge_name) % kSlots;
    while (slots[at] != kEmpty) at = (at + 1) % kSlots;
    slots[at] = static_cast<uint8_t>(i);
  }
  return slots;
}
constexpr std::array<uint8_t, kSlots> kSlotTable = make_slots();

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

std::span<const AllowedEntry> allowed_commands() { return kAllowed; }
std::span<const AllowedEntry> denied_commands() { return {}; }

// Returns a pointer into kAllowed, valid for the whole program, or null for an unknown name. The
// loop ends because 95 entries leave most of the 512 slots empty.
const AllowedEntry* find_allowed(std::string_view bridge_name) {
  size_t at = name_hash(bridge_name) % kSlots;
  for (;;) {
    const uint8_t i = kSlotTable[at];
    // Entries are placed in the first free slot from their hash and never removed, so a gap on the
    // way proves the name is absent.
    if (i == kEmpty) return nullptr;
    // Different names can share a slot, so only the full comparison decides.
    if (kAllowed[i].bridge_name == bridge_name) return &kAllowed[i];
    at = (at + 1) % kSlots;
  }
}

// The pattern must cover the whole label, byte by byte. With "ma*n" and "main", the star first
// takes nothing, "i" fails against "n", the star then takes "i", and "n" matches the end.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point, the last "*".
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star swallows one more byte and the rest of the pattern is tried
      // again from there.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_local_page(std::string_view page_url) {
  // The colon test keeps out a longer scheme that merely begins with the same letters, and the
  // strict size test makes the index valid.
  return page_url.size() > kAssetScheme.size() && page_url.starts_with(kAssetScheme) &&
         page_url[kAssetScheme.size()] == ':';
}

std::string not_allowed_message(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}
std::string not_found_message(std::string_view name) { return "Command " + std::string(name) + " not found"; }
std::string unavailable_message(std::string_view name) {
  return "Command " + std::string(name) + " is not available in DoveCask";
}

Admission admit(std::string_view name, const Caller& caller, bool (*has_app_command)(std::string_view)) {
  if (!name.starts_with(kPluginPrefix) && caller.local_page) {
    // A null predicate counts as having no application commands.
    if (has_app_command != nullptr && has_app_command(name)) return {Verdict::Application, {}, nullptr};
    return {Verdict::Refused, not_found_message(name), nullptr};
  }
  // Admitted ahead of the table with a null entry, so code acting on Verdict::Plugin cannot rely
  // on the entry being set.
  if (name == kFetchChannelCommand) return {Verdict::Plugin, {}, nullptr};
  // The denied table is empty. Every allowed entry is for local pages in the window "main" and names no web view
  // pattern, so the calling web view's own label plays no part.
  const AllowedEntry* entry = find_allowed(name);
  // An unprefixed name from a page that is not local also ends here, with the same message whether
  // or not such a command exists.
  if (entry == nullptr || !caller.local_page || !label_matches(kMainWindow, caller.window_label)) {
    return {Verdict::Refused, not_allowed_message(name), nullptr};
  }
  // Granted but not carried out by this shell: the message stays empty and the entry is passed
  // along, unlike a refusal.
  if (!entry->handled) return {Verdict::Unavailable, {}, entry};
  return {Verdict::Plugin, {}, entry};
}

}  // namespace dovecask::ui::shell
