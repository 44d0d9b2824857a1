// The JSON writers. Both write compact UTF-8 and never throw on the text they are given: a string holding invalid
// UTF-8 (which only a fault upstream can produce) is written with U+FFFD in place of each bad sequence.
//
// Which writer for which output:
//  - write_sorted (nlohmann::json: object members in ascending byte order of their keys): the provider request
//    bodies, and nothing else.
//  - write_ordered (nlohmann::ordered_json: members in the order they were added): everything else that is
//    written, each in its own key order: the assistant's views and answer, the stored settings record, the
//    command results.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace dovecask::ui::json {

std::string write_sorted(const nlohmann::json& value);
std::string write_ordered(const nlohmann::ordered_json& value);
// A JSON string holding `text`.
std::string write_string(std::string_view text);

}  // namespace dovecask::ui::json
