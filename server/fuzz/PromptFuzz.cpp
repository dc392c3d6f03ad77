// Graph prompts from any bytes: unreadable ones are refused; readable ones plan-side accessors
// (titles, links) never fail and write back readable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ServerCore/Prompt.hpp"
#include "ServerCore/PromptError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto prompt = server::promptFromJSON(server::JSONValue::parse(text));
    for (const auto& [id, node] : prompt) {
      (void)node.title();
      for (const auto& [name, value] : node.inputs) (void)server::Link::from(value);
    }
    if (!(server::promptFromJSON(server::JSONValue::parse(server::promptJSON(prompt).dump())) == prompt)) std::abort();
    (void)server::PromptError::node(prompt.empty() ? "1" : prompt.begin()->first, "x").json(prompt).dump();
  } catch (const server::JSONError&) {
  }
  return 0;
}
