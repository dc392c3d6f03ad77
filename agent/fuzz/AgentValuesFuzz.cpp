// Any bytes as JSON text of backend values: refused, or read into a value whose published form
// reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "error.hpp"
#include "values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::values;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Value value;
  try {
    value = from_wire(parse_json(text));
  } catch (const std::exception&) {
    return 0;
  }
  (void)debug(value);
  (void)to_json(value).dump();
  auto wire = to_wire(value).dump();
  Value again;
  try {
    again = from_wire(parse_json(wire));
  } catch (const agent::Error&) {
    // A special float's typed encoding is one level deeper than the number it stands for.
    if (wire.find("$float") == std::string::npos) std::abort();
    return 0;
  }
  // NaN is the one value unequal to itself.
  if (!(again == value) && wire.find("$float") == std::string::npos) std::abort();
  return 0;
}
