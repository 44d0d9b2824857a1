// The JSON writers: nlohmann's serialiser with its replacing error handler, which writes U+FFFD where the
// default handler would throw.
#include "dovecask_ui/json/write.hpp"

#include <nlohmann/json.hpp>

namespace dovecask::ui::json {

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

}  // namespace

std::string write_sorted(const nlohmann::json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string write_ordered(const nlohmann::ordered_json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string write_string(std::string_view text) { return write_sorted(nlohmann::json(text)); }

}  // namespace dovecask::ui::json
