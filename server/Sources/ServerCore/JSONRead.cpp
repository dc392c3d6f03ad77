/*
 * Reads typed members out of one JSON object and turns every mismatch into a JSONError. The
 * required accessors go through value(), which settles presence, and then test the kind; the
 * optional ones ask has() first and hand over to the required accessor.
 */
#include "ServerCore/JSONRead.hpp"

namespace server::json {

// The throw sits inside the conditional so that members_ binds straight to the object without a
// copy. The reader therefore must not outlive the value it was made from.
Reader::Reader(const JSONValue& value, std::string_view what)
    : members_(value.asObject() ? *value.asObject()
                                : throw JSONError(std::string(what) + " must be an object")),
      what_(what) {}

void Reader::fail(std::string_view key, std::string_view expected) const {
  // With the record name "job" and the key "seed", integer() reports: job: "seed" must be a whole
  // number.
  throw JSONError(what_ + ": \"" + std::string(key) + "\" must be " + std::string(expected));
}

bool Reader::has(std::string_view key) const {
  auto it = members_.find(key);
  return it != members_.end() && !it->second.isNull();
}

const JSONValue& Reader::value(std::string_view key) const {
  auto it = members_.find(key);
  // A null member counts as present here, so a required string holding null fails as "a string",
  // not as "present".
  if (it == members_.end()) fail(key, "present");
  return it->second;
}

std::string Reader::string(std::string_view key) const {
  auto text = value(key).asString();
  if (!text) fail(key, "a string");
  return *text;
}

std::optional<std::string> Reader::optionalString(std::string_view key) const {
  // Only absence and null give nullopt; a number under the key still throws.
  if (!has(key)) return std::nullopt;
  return string(key);
}

int64_t Reader::integer(std::string_view key) const {
  // asInt accepts 3.0 but not 3.5, nor a whole number outside the int64 range.
  auto number = value(key).asInt();
  if (!number) fail(key, "a whole number");
  return *number;
}

bool Reader::boolean(std::string_view key) const {
  auto flag = value(key).asBool();
  if (!flag) fail(key, "a boolean");
  return *flag;
}

std::optional<bool> Reader::optionalBoolean(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return boolean(key);
}

const JSONValue::Array& Reader::array(std::string_view key) const {
  auto items = value(key).asArray();
  if (!items) fail(key, "an array");
  // Returned by reference into the record, so it lives only as long as the record does.
  return *items;
}

const JSONValue::Object& Reader::object(std::string_view key) const {
  auto members = value(key).asObject();
  if (!members) fail(key, "an object");
  return *members;
}

std::vector<std::string> Reader::strings(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& item : array(key)) {
    auto text = item.asString();
    // One item of another kind rejects the whole array; an empty array gives an empty list.
    if (!text) fail(key, "an array of strings");
    out.push_back(*text);
  }
  return out;
}

}  // namespace server::json
