// The worker-event path: output bytes through the line splitter, event parsing and the hub's
// fan-out to 50 WebSocket clients, in process and through a real worker pipe.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "Support/Uuid.hpp"
#include "VelmoraServer/Hub.hpp"
#include "VelmoraServer/LineSplitter.hpp"
#include "VelmoraServer/Runner.hpp"

namespace {

namespace fs = std::filesystem;
using server::JSONValue;

constexpr int kClients = 50;

void addClients(server::Hub& hub, size_t& written) {
  for (int i = 0; i < kClients; ++i) {
    hub.add([&written](const std::string& text, std::function<void(bool)> done) {
      written += text.size();
      done(true);
    }, "client-" + std::to_string(i));
  }
}

// Per line: split, parse the event, send one message to every client and let the writers run.
void BM_EventLineToFiftyClients(benchmark::State& state) {
  boost::asio::io_context io;
  server::Hub hub(io.get_executor());
  size_t written = 0;
  addClients(hub, written);
  const std::string line =
      "@velmora {\"event\":\"step\",\"id\":\"3f2a9c1e-0000-4000-8000-000000000000\",\"phase\":\"base\","
      "\"step\":3,\"steps\":8,\"seconds\":0.52}\n";
  server::LineSplitter splitter([&](std::string text) {
    auto event = JSONValue::parse(std::string_view(text).substr(9));
    hub.send("progress", JSONValue::object({{"node", "3"}, {"value", *event.get("step")}, {"max", *event.get("steps")},
                                            {"prompt_id", *event.get("id")}}));
  });
  for (auto _ : state) {
    splitter.append(line);
    io.poll();
    io.restart();
  }
  benchmark::DoNotOptimize(written);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLineToFiftyClients);

// A fake worker writes `lines` log lines for one job; the runner reads them from the pipe, keeps
// them in the job's log and relays each to 50 clients.
void BM_WorkerPipeToFiftyClients(benchmark::State& state) {
  const auto lines = state.range(0);
  auto root = fs::temp_directory_path() / ("runner-bench-" + support::uuidV4());
  fs::create_directories(root / "output");
  auto program = root / "velmora";
  std::ofstream(program) << "#!/bin/sh\n"
                            "printf '@velmora {\"event\":\"ready\"}\\n'\n"
                            "while read -r line; do\n"
                            "  id=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\"\\([^\"]*\\)\".*/\\1/p')\n"
                            "  yes 'step 1/2' | head -n " << lines << "\n"
                            "  printf '@velmora {\"event\":\"failed\",\"id\":\"%s\"}\\n' \"$id\"\n"
                            "done\n";
  fs::permissions(program, fs::perms::owner_all);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  server::Hub hub(io.get_executor());
  size_t written = 0;
  addClients(hub, written);
  server::Runner::Config config;
  config.velmora = program.string();
  config.memFloorGB = 0;
  config.unloadAfter.reset();
  server::Runner runner(io.get_executor(), {root / "input", (root / "output").string(), std::nullopt}, config, hub);
  server::H3Plan plan;
  plan.command = "zimage";
  plan.h3 = "3";
  for (auto _ : state) {
    auto job = runner.enqueue({}, plan, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    while (!(runner.entry(job.id) && runner.entry(job.id)->job.status != "running" && !runner.running())) {
      io.run_one();
    }
  }
  state.SetItemsProcessed(state.iterations() * lines);
  benchmark::DoNotOptimize(written);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_WorkerPipeToFiftyClients)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
