// The node catalogue over a populated models folder, the job store's start-up load, and the
// multipart split of a large upload whose body keeps almost matching its boundary.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "SafetensorsFixture.hpp"
#include "ServerCore/JobStore.hpp"
#include "ServerCore/NodeDefs.hpp"
#include "ServerCore/Upload.hpp"
#include "TempFolder.hpp"

using namespace server;

namespace {

// 2,000 model files: 1,500 LoRAs in 30 folders, 400 H3 DiT headers, 100 other checkpoints;
// and 500 input pictures.
struct ModelsFixture {
  TempFolder temp;
  Folders folders{temp.str() + "/in", temp.str() + "/out", temp.str() + "/models"};
  ModelsFixture() {
    for (int i = 0; i < 1500; ++i) temp.write("models/loras/set" + std::to_string(i % 30) + "/l" + std::to_string(i) + ".safetensors");
    std::filesystem::create_directories(temp.str() + "/models/diffusion_models/h3");
    for (int i = 0; i < 400; ++i) {
      writeSafetensors(temp.str() + "/models/diffusion_models/h3/dit" + std::to_string(i) + ".safetensors",
                       {{"adaln_t_table", "F32", {2}, ""}, {"blocks.0.attn.weight", "BF16", {4, 4}, ""}});
    }
    for (int i = 0; i < 100; ++i) temp.write("models/checkpoints/other" + std::to_string(i) + ".safetensors", std::string(16, '\0'));
    for (int i = 0; i < 500; ++i) temp.write("in/p" + std::to_string(i) + ".png");
  }
};

void ObjectInfo(benchmark::State& state) {
  static ModelsFixture fixture;
  size_t bytes = 0;
  for (auto _ : state) {
    auto info = NodeDefs::objectInfo(fixture.folders);
    bytes = info.dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ObjectInfo)->Unit(benchmark::kMillisecond);

std::string uuid(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

// 5,000 finished run folders with realistic records, and a queue of 20.
struct StoreFixture {
  TempFolder temp;
  JobStore store{temp.str()};
  StoreFixture() {
    H3Plan plan;
    plan.command = "zimage";
    plan.args = {"--prompt", std::string(400, 'p'), "--width", "1024", "--height", "1024", "--seed", "7"};
    plan.outputs = {{"9", "", "images"}};
    plan.h3 = "3";
    Prompt prompt = {{"3", PromptNode{"ZImage", {{"prompt", std::string(400, 'p')}, {"width", 1024}, {"seed", 7}}, std::nullopt}},
                     {"9", PromptNode{"SaveImage", {{"images", JSONValue::array({"3", 0})}}, std::nullopt}}};
    std::vector<JobRecord> queue;
    for (int i = 0; i < 5020; ++i) {
      auto record = JobRecord::make(uuid(i), i, Clock::now(), prompt, plan);
      if (i >= 5000) {
        queue.push_back(record);
        continue;
      }
      record.name = "20260101-000000-" + uuid(i).substr(28);
      record.status = "success";
      record.started = record.finished = Clock::now();
      record.outputs["9"] = JSONValue::parse(R"({"images": [{"filename": "image_1.png", "subfolder": "r", "type": "output"}]})");
      std::filesystem::create_directories(store.dir(record));
      store.save(record);
    }
    store.saveQueue(queue);
  }
};

void JobStoreLoad(benchmark::State& state) {
  static StoreFixture fixture;
  for (auto _ : state) {
    auto loaded = fixture.store.load();
    benchmark::DoNotOptimize(loaded.history.size());
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(JobStoreLoad)->Unit(benchmark::kMillisecond);

}  // namespace

// A 32 MiB file part made of near-delimiters: CR LF, "--" and all of the longest boundary but
// its last character, over and over, so that every search keeps almost finding its end.
void MultipartNearMisses(benchmark::State& state) {
  const std::string boundary = std::string(69, 'a') + "b";
  std::string nearMiss = "\r\n--" + boundary.substr(0, 69);
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.png\"\r\n\r\n";
  while (body.size() < (32u << 20)) body += nearMiss;
  body += "\r\n--" + boundary + "--\r\n";
  const std::string type = "multipart/form-data; boundary=" + boundary;
  for (auto _ : state) {
    auto part = Upload::multipartFile(body, type);
    benchmark::DoNotOptimize(part);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(MultipartNearMisses)->Unit(benchmark::kMillisecond);
