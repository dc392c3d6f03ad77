// What one request costs the bridge: its own largest answer, a relay round trip to an editor
// on the socket, and the UTF-8 repair every input line passes through.
#include "FakeEditor.hpp"
#include "mcp/LocalMCP/CommandLine.hpp"
#include "Support/Utf8Text.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace mcp;

// The request is parsed once, outside the loop, so the time covers building the reply alone. With
// no hosted tools passed in, the size depends only on the bridge's own catalogues.
void BM_ToolsListReply(benchmark::State& state) {
  const JsonRpcRequest request = *jsonrpc::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = TrevikTools::handle(request, "trevik-mac", {});
    bytes += reply->size();
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToolsListReply);

void BM_RelayRoundTrip(benchmark::State& state) {
  testing::TempDir dir;
  testing::FakeEditor editor(dir.file("s"), [](std::string_view) {
    return std::optional<std::string>(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });
  McpShim shim = makeBridge(dir.file("s"), "trevik-mac", {});
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vantric_get_outline"}})";
  for (auto _ : state) benchmark::DoNotOptimize(shim.handle(line));
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the bridge spends much of a round trip waiting on the socket, which
// CPU time would leave out.
BENCHMARK(BM_RelayRoundTrip)->UseRealTime();

// The text is valid UTF-8 with two- and three-byte characters, so this measures the scan when
// nothing needs repair. The phrase is 18 bytes, so a target of 1024 gives 57 copies, 1026 bytes;
// the byte count therefore uses the line's real size.
void BM_RepairUtf8(benchmark::State& state) {
  std::string line;
  while (line.size() < static_cast<size_t>(state.range(0))) line += "caption caf\xC3\xA9 \xE2\x8C\x98 ";
  for (auto _ : state) benchmark::DoNotOptimize(support::repairUtf8(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RepairUtf8)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
