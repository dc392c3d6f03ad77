// One standard-input line from any bytes, as the bridge handles it: repaired, parsed, answered
// locally or relayed (to a socket that is never there), and every reply is one line of JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Support/Utf8Text.hpp"
#include "mcp/LocalMCP/CommandLine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mcp::McpShim shim = mcp::makeBridge("/nonexistent/velmora-fuzz/agent.sock", "trevik-mac", {});
  const std::string line = support::repairUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  if (line.find('\n') != std::string::npos) return 0;
  auto reply = shim.handle(line);
  if (reply && reply->find('\n') != std::string::npos) std::abort();
  if (reply && !nlohmann::json::accept(*reply)) std::abort();
  return 0;
}
