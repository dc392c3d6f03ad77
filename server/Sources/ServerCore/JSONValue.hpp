#pragma once
// The server's one JSON document type: bool, number (always a double), string, array, object,
// null. An immutable value: copies share their arrays and objects.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace server {

// A text that is not JSON, or a value that JSON cannot carry (NaN, an infinity).
struct JSONError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;
  enum class Kind { boolean, number, string, array, object, null };

  JSONValue() = default;
  JSONValue(std::nullptr_t) {}
  JSONValue(bool value) : value_(value) {}
  JSONValue(int value) : value_(static_cast<double>(value)) {}
  JSONValue(long value) : value_(static_cast<double>(value)) {}
  JSONValue(long long value) : value_(static_cast<double>(value)) {}
  JSONValue(unsigned value) : value_(static_cast<double>(value)) {}
  JSONValue(unsigned long value) : value_(static_cast<double>(value)) {}
  JSONValue(unsigned long long value) : value_(static_cast<double>(value)) {}
  JSONValue(double value) : value_(value) {}
  JSONValue(const char* text) : value_(std::string(text)) {}
  // Any other pointer would silently become a bool.
  JSONValue(const void*) = delete;
  JSONValue(std::string text) : value_(std::move(text)) {}
  JSONValue(std::string_view text) : value_(std::string(text)) {}
  JSONValue(Array items) : value_(std::make_shared<const Array>(std::move(items))) {}
  JSONValue(Object members) : value_(std::make_shared<const Object>(std::move(members))) {}

  static JSONValue array(std::initializer_list<JSONValue> items) { return JSONValue(Array(items)); }
  // A key given twice keeps its later value.
  static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members);
  template <typename T>
  static JSONValue arrayOf(const std::vector<T>& items) {
    Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(item);
    return JSONValue(std::move(out));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  // Read accessors: none converts between kinds.
  std::optional<bool> asBool() const;
  std::optional<double> asNumber() const;
  // A whole number in [-2^63, 2^63).
  std::optional<int64_t> asInt() const;
  // The pointers point into this value: temporaries may not hand them out.
  const std::string* asString() const&;
  const Array* asArray() const&;
  const Object* asObject() const&;
  // The member under `key` of an object (a null member is the null value); nullptr otherwise.
  const JSONValue* get(std::string_view key) const&;
  const std::string* asString() const&& = delete;
  const Array* asArray() const&& = delete;
  const Object* asObject() const&& = delete;
  const JSONValue* get(std::string_view key) const&& = delete;

  // Strings compare by canonical equivalence, numbers by IEEE comparison.
  friend bool operator==(const JSONValue& a, const JSONValue& b);

  // Throws JSONError on text that is not one JSON value, or nests deeper than kMaxDepth.
  static JSONValue parse(std::string_view text);
  // Compact, or indented by two spaces; object keys come out sorted. Throws JSONError on NaN or
  // an infinity anywhere in the value.
  std::string dump(bool pretty = false) const;
  // Pretty text as it reads nested `depth` levels deep (its inner lines indented to match).
  std::string dumpNested(int depth) const;

  static constexpr int kMaxDepth = 512;

 private:
  std::variant<bool, double, std::string, std::shared_ptr<const Array>,
               std::shared_ptr<const Object>, std::nullptr_t>
      value_{nullptr};
};

}  // namespace server
