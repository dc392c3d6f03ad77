/*
 * Turns JSON text into checked C++ values, throwing Error with the found and expected types when
 * something doesn't fit. parse_record refuses repeated keys while parsing; a Fields view over the
 * parsed value then finds each field by name or position, and the read functions check the type of
 * what it hands back. Fields keeps only a reference to the JSON, so the parsed value must outlive
 * it and the pointers it returns.
 */
#include "strict_json.hpp"

#include <set>

#include "error.hpp"
#include "values.hpp"

namespace agent::strict_json {

std::string type_of(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + quoted(j.get<std::string>());
    case json::value_t::number_integer: return "integer `" + j.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
    case json::value_t::number_float: return "floating point `" + j.dump() + "`";
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

void invalid(const json& j, const std::string& expected) {
  throw Error("invalid type: " + type_of(j) + ", expected " + expected);
}

std::string read_text(const json& j) {
  if (!j.is_string()) invalid(j, "a string");
  return j.get<std::string>();
}

bool read_bool(const json& j) {
  if (!j.is_boolean()) invalid(j, "a boolean");
  return j.get<bool>();
}

uint64_t read_unsigned(const json& j, uint64_t max, const char* name) {
  if (j.is_number_unsigned() && j.get<uint64_t>() <= max) return j.get<uint64_t>();
  // Covers integers stored as signed, as a value built in code may be: an int 5 passes, while -1
  // goes on to the range error below. The sign is tested before the cast, which would turn -1 into
  // a huge number.
  if (j.is_number_integer() && j.get<int64_t>() >= 0 && uint64_t(j.get<int64_t>()) <= max) return j.get<int64_t>();
  if (j.is_number_integer() || j.is_number_unsigned())
    throw Error("invalid value: integer `" + j.dump() + "`, expected " + name);
  invalid(j, name);
}

std::vector<std::string> read_texts(const json& j) { return read_list<std::string>(j, read_text); }

Fields::Fields(const json& j, std::string record, std::vector<std::string> names, Shape shape)
    : j_(j), record_(std::move(record)), names_(std::move(names)) {
  if (j.is_array() && shape == Shape::ObjectOrArray) {
    // Only a surplus is refused here; a shorter array passes, and required reports the gap if a
    // missing field is needed.
    if (j.size() > names_.size())
      throw Error("invalid length " + std::to_string(j.size()) + ", expected " + record_ + " with " +
                  std::to_string(names_.size()) + " elements");
  } else if (!j.is_object()) {
    invalid(j, record_);
  }
}

const json* Fields::get(size_t index) const {
  if (j_.is_array()) return index < j_.size() ? &j_[index] : nullptr;
  auto it = j_.find(names_[index]);
  return it == j_.end() ? nullptr : &*it;
}

const json& Fields::required(size_t index) const {
  auto* v = get(index);
  if (!v) {
    if (j_.is_array())
      throw Error("invalid length " + std::to_string(j_.size()) + ", expected " + record_ + " with " +
                  std::to_string(names_.size()) + " elements");
    throw Error("missing field `" + names_[index] + "`");
  }
  return *v;
}

json parse_record(std::string_view text) {
  values::parse_json(text);  // the depth limit, before the callback parser recurses into anything
  // One set of seen keys per object still open, innermost last, so {"a":{"a":1}} passes and
  // {"a":1,"a":2} throws.
  std::vector<std::set<std::string>> open;
  auto check = [&open](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    else if (event == json::parse_event_t::object_end) open.pop_back();
    else if (event == json::parse_event_t::key && !open.back().insert(parsed.get<std::string>()).second)
      throw Error("duplicate field `" + parsed.get<std::string>() + "`");
    return true;
  };
  return json::parse(text, check);
}

}  // namespace agent::strict_json
