// record_json.h - the agent's records and JSON values as nlohmann::json, for
// reports: secure strings hidden, NaN and infinities as strings, and values
// nested too deeply cut short.
#ifndef HANDLER_INSPECT_RECORD_JSON_H
#define HANDLER_INSPECT_RECORD_JSON_H

#include <nlohmann/json.hpp>

#include "agent/instance/instance.h"
#include "json_spirit/json_spirit_value.h"

namespace handler_inspect {

/// JSON values nested deeper than this are shown as a note, not converted.
constexpr int max_record_depth = 64;

/// The value; secure strings as "********", NaN and infinities as "NaN",
/// "Infinity" and "-Infinity", and anything deeper than max_record_depth as
/// "(nested deeper than 64 levels)".
nlohmann::json to_json(const json_spirit::Value& value);

/// The record as the framework's own dump() maps it, converted as above.
nlohmann::json to_json(const Instance& record);

/// JSON as one compact line, with invalid UTF-8 replaced.
std::string compact(const nlohmann::json& value);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_RECORD_JSON_H
