#pragma once
// The backend's value model and its conversions to and from JSON: the wire's published JSON
// format (typed "$integer", "$float", "$bytes" encodings) and the agent's plain JSON.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent::values {

using json = nlohmann::json;

// The one nesting limit of every JSON text and backend value the agent reads: deeper input is
// refused before anything recurses over it.
constexpr int kMaxDepth = 512;

// JSON text nested at most kMaxDepth levels; throws agent::Error when deeper, or the parser's
// error for text that is not JSON.
json parse_json(std::string_view text);
// The same, keeping the members of every object in the order of the text.
nlohmann::ordered_json parse_ordered(std::string_view text);
// The same JSON as the other kind (members by key, or in their order), through its text: the
// parser is compiled here once rather than in every file that converts.
json to_plain(const nlohmann::ordered_json& j);
nlohmann::ordered_json to_ordered(const json& j);

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;
struct Bytes {
  std::vector<uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

struct Value {
  std::variant<std::nullptr_t, int64_t, double, bool, std::string, Bytes, Array, Object> v;
  Value() : v(nullptr) {}
  template <class T>
  Value(T x) : v(std::move(x)) {}
  bool operator==(const Value& o) const;
  bool is_object() const { return std::holds_alternative<Object>(v); }
};

// The client's standard conversion from JSON: every number becomes a 64-bit float; objects
// with one "$integer", "$float" or "$bytes" key are typed values. Throws on "$set"/"$map",
// malformed encodings and nesting deeper than kMaxDepth.
Value from_wire(const json& j);
// The published JSON form of a value.
json to_wire(const Value& v);
// JSON arguments to a backend object, or throws.
Object to_args(const json& j);
// A backend value as the agent reads it: whole floats up to 2^53 - 1 become integers.
json to_json(const Value& v);
// Short debug form for messages.
std::string debug(const Value& v);

std::string base64_encode(const std::vector<uint8_t>& data);
std::vector<uint8_t> base64_decode(const std::string& text);

}  // namespace agent::values
