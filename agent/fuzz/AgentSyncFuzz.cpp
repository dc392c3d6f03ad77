// Any bytes as one message of the sync server: the reader refuses them or gives values that
// convert to the agent's JSON and write out.
#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "sync_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto m = agent::convex::read_server_message(text);
    (void)agent::values::to_json(m.result.value).dump();
    for (auto& change : m.changes) (void)agent::values::to_json(change.result.value).dump();
  } catch (const agent::Error&) {
  }
  return 0;
}
