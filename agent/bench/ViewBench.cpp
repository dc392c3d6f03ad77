// Cost of reading a machine view and of deciding whether it changed, at a large known-file list.
#include <benchmark/benchmark.h>

#include "view.hpp"

using nlohmann::json;

namespace {

// Only `knownFiles` grows with `files`; the other fields stay fixed, so a change in cost between
// sizes comes from that list.
json big_view(int files) {
  json known = json::array();
  for (int i = 0; i < files; ++i) known.push_back("diffusion_models/family_" + std::to_string(i) + "/model.safetensors");
  return {{"machineId", "m1"}, {"name", "box"}, {"knownFiles", known}, {"claimable", 2},
          {"cancel", json::array()}, {"downloads", json::array()}};
}

void ParseView(benchmark::State& state) {
  // Converted once before the loop, so the timing leaves out building the JSON and turning it into
  // backend values.
  auto wire = agent::values::from_wire(big_view(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto view = agent::view::parse({agent::convex::FunctionResult::Kind::Value, wire, ""});
    benchmark::DoNotOptimize(view);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void PublishUnchangedView(benchmark::State& state) {
  auto view = agent::view::read_view(big_view(static_cast<int>(state.range(0))));
  // Starts from the same view the loop publishes, so no iteration offers it different content.
  agent::view::Sender sender(view);
  for (auto _ : state) benchmark::DoNotOptimize(agent::view::publish_view(sender, view));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Items are known files, so cost linear in the list keeps items per second about level from 1000
// to 10000.
BENCHMARK(ParseView)->Arg(1000)->Arg(10000);
BENCHMARK(PublishUnchangedView)->Arg(1000)->Arg(10000);
BENCHMARK_MAIN();
