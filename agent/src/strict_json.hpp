#pragma once
// Strict readers of JSON records: a required field is present, a number field holds an integer
// in its range, and a record reads from an object by key or from an array by position. Their
// messages name the field or the found and expected types.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::strict_json {

using json = nlohmann::json;

constexpr uint64_t kU64 = UINT64_MAX;
constexpr uint64_t kU32 = UINT32_MAX;

// "null", "string \"x\"", "floating point `1.5`", ...
std::string type_of(const json& j);
[[noreturn]] void invalid(const json& j, const std::string& expected);

std::string read_text(const json& j);
bool read_bool(const json& j);
// Integers only (600.0 read from text is a float and refused); `name` is "u64" or "u32".
uint64_t read_unsigned(const json& j, uint64_t max, const char* name);
std::vector<std::string> read_texts(const json& j);

template <class T>
std::vector<T> read_list(const json& j, const std::function<T(const json&)>& item) {
  if (!j.is_array()) invalid(j, "a sequence");
  std::vector<T> out;
  for (auto& e : j) out.push_back(item(e));
  return out;
}

template <class T>
std::optional<T> read_nullable(const json& j, const std::function<T(const json&)>& item) {
  if (j.is_null()) return std::nullopt;
  return item(j);
}

// Whether a record may also arrive as an array of its fields in order.
enum class Shape { ObjectOrArray, ObjectOnly };
constexpr Shape kObjectOnly = Shape::ObjectOnly;

// Reads a record's fields from an object by key or, unless it is `kObjectOnly`, from an array by
// position.
class Fields {
 public:
  Fields(const json& j, std::string record, std::vector<std::string> names, Shape shape = Shape::ObjectOrArray);
  // Nullptr when absent.
  const json* get(size_t index) const;
  // Throws "missing field `x`" when absent.
  const json& required(size_t index) const;

 private:
  const json& j_;
  std::string record_;
  std::vector<std::string> names_;
};

// JSON text as a record reader wants it: nested at most values::kMaxDepth deep, and no object
// with a key given twice ("duplicate field `x`"), which a parsed value can no longer show.
json parse_record(std::string_view text);

}  // namespace agent::strict_json
