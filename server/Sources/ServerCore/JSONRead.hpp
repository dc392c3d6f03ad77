#pragma once
// Typed reading of stored records: each accessor throws JSONError naming the record and key
// when a required key is missing or holds the wrong kind. Optional keys read null as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ServerCore/JSONValue.hpp"

namespace server::json {

class Reader {
 public:
  // Throws unless `value` is an object.
  Reader(const JSONValue& value, std::string_view what);

  bool has(std::string_view key) const;  // present and not null
  const JSONValue& value(std::string_view key) const;
  std::string string(std::string_view key) const;
  std::optional<std::string> optionalString(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optionalBoolean(std::string_view key) const;
  const JSONValue::Array& array(std::string_view key) const;
  const JSONValue::Object& object(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;

 private:
  [[noreturn]] void fail(std::string_view key, std::string_view expected) const;
  const JSONValue::Object& members_;
  std::string what_;
};

}  // namespace server::json
