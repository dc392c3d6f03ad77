// Lines per second through the worker's event writer and its input parsing, so that the
// protocol never becomes the bottleneck of a render's step and preview events.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "velmora/Worker/EventWriter.hpp"
#include "velmora/Worker/WorkerInbox.hpp"
#include "velmora/Worker/WorkerInput.hpp"

namespace {

constexpr int kLines = 100'000;

void stepEvents(benchmark::State& state) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  velmora::EventWriter writer(sink);
  for (auto _ : state) {
    for (int step = 1; step <= kLines; ++step) {
      writer.emit({{"event", "step"}, {"id", "3f2b8c1e-5d4a-4e2b-9c7d-1a2b3c4d5e6f"},
                   {"phase", "base"}, {"step", step}, {"steps", kLines}, {"seconds", 0.734}});
    }
  }
  std::fclose(sink);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetLabel("step events");
}
BENCHMARK(stepEvents)->Unit(benchmark::kMillisecond);

// The input thread reads the lines from a stream while the main thread takes them from the
// inbox, as in the worker.
void jobLines(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < kLines; ++i) {
    input += R"({"type":"job","id":"job-)" + std::to_string(i) +
             R"(","args":["zimage","--prompt-file","/data/velmora/run/prompt.txt","--out",)"
             R"("/data/velmora/output/run-)" + std::to_string(i) +
             R"(","--width","1024","--height","1024","--seed","42","--batch","1"]})" "\n";
  }
  std::FILE* sink = std::fopen("/dev/null", "w");
  velmora::EventWriter writer(sink);
  for (auto _ : state) {
    std::FILE* in = fmemopen(input.data(), input.size(), "r");
    velmora::WorkerInbox inbox(writer, {[] {}, [] {}});
    std::thread reader([&] { velmora::readInput(in, inbox, writer); });
    std::size_t taken = 0;
    while (auto message = inbox.next()) {
      inbox.clearRunning();
      ++taken;
    }
    reader.join();
    std::fclose(in);
    if (taken != kLines) state.SkipWithError("lines lost");
  }
  std::fclose(sink);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetLabel("job lines read, parsed and taken");
}
BENCHMARK(jobLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
