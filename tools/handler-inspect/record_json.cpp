/*
 * Converts json_spirit values into nlohmann::json, one level at a time, so that reports can dump
 * the agent's records. A record is first filled into a json_spirit Object by its own dump(), then
 * goes through the same conversion. Depth starts at 0 and grows by one for each object or array
 * level. A subtree past max_record_depth becomes a note string.
 */
#include "record_json.h"

#include <cmath>
#include <string>
#include <utility>

namespace handler_inspect {

namespace {

nlohmann::json convert(const json_spirit::Value& value, int depth)
{
    // The top value is depth 0, so a value inside 65 nested containers has depth 65 and becomes
    // the note, while its containers at depths 0 to 64 are kept.
    if (depth > max_record_depth) {
        return "(nested deeper than " + std::to_string(max_record_depth) + " levels)";
    }
    switch (value.type()) {
    case json_spirit::obj_type: {
        auto object = nlohmann::json::object();
        for (const auto& [key, member] : value.get_obj()) {
            object[key] = convert(member, depth + 1);
        }
        return object;
    }
    case json_spirit::array_type: {
        auto array = nlohmann::json::array();
        for (const auto& element : value.get_array()) {
            array.push_back(convert(element, depth + 1));
        }
        return array;
    }
    case json_spirit::str_type: return value.get_str();
    // The same fixed stars stand for every secret, so neither its content nor its length shows.
    case json_spirit::secure_str_type: return "********"; // never show a secret
    case json_spirit::bool_type: return value.get_bool();
    case json_spirit::int_type: return value.get_int64();
    case json_spirit::real_type: {
        const double number = value.get_real();
        // JSON has no literal for these, and nlohmann would dump them as null, so they become
        // words.
        if (std::isnan(number)) {
            return "NaN";
        }
        if (std::isinf(number)) {
            return number > 0 ? "Infinity" : "-Infinity";
        }
        return number;
    }
    case json_spirit::null_type: return nullptr;
    }
    return nullptr;
}

} // namespace

nlohmann::json to_json(const json_spirit::Value& value)
{
    return convert(value, 0);
}

nlohmann::json to_json(const Instance& record)
{
    json_spirit::Object object;
    record.dump(object);
    return convert(json_spirit::Value(std::move(object)), 0);
}

std::string compact(const nlohmann::json& value)
{
    // An indent of -1 gives one line, and replace puts U+FFFD in place of invalid UTF-8 instead of
    // throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace handler_inspect
