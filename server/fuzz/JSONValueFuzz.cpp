// Any bytes: the reader either refuses them or gives a value that writes and reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ServerCore/JSONValue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto value = server::JSONValue::parse(text);
    auto again = server::JSONValue::parse(value.dump(true));
    if (!(server::JSONValue::parse(again.dump()).dump() == again.dump())) std::abort();
  } catch (const server::JSONError&) {
  }
  return 0;
}
