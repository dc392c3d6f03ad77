#pragma once
// A runner on a private event loop, a data folder, a recording WebSocket client and fake worker
// programs: shell scripts that speak the worker's JSON lines.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <memory>

#include "../ServerCore/TempFolder.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "VelmoraServer/Runner.hpp"

namespace runnertest {

using server::JSONValue;
using server::Runner;

using fixtures::fakeWorkerScript;

struct Client {
  std::vector<JSONValue> messages;
  // The message types in arrival order, status messages left out.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      auto type = *m.get("type")->asString();
      if (type != "status") out.push_back(type);
    }
    return out;
  }
  std::vector<JSONValue> ofType(const std::string& type) const {
    std::vector<JSONValue> out;
    for (const auto& m : messages) {
      if (*m.get("type")->asString() == type) out.push_back(*m.get("data"));
    }
    return out;
  }
};

class RunnerTest : public testing::Test {
 public:
  RunnerTest() : hub(io.get_executor()) {
    hub.add([this](const std::string& text, std::function<void(bool)> done) {
      client.messages.push_back(JSONValue::parse(text));
      done(true);
    }, "watcher");
    folders.input = data.str() + "/input";
    folders.output = data.str() + "/output";
    std::filesystem::create_directories(folders.output);
    config.memFloorGB = 0;
    config.unloadAfter.reset();
    config.guardInterval = std::chrono::milliseconds(20);
    config.vanishGrace = std::chrono::milliseconds(100);
    config.freeWait = std::chrono::seconds(2);
  }
  ~RunnerTest() override {
    runner.reset();
    io.run_for(std::chrono::milliseconds(50));
  }

  std::string fakeWorker(const std::string& body) {
    auto path = data.path() / "bin" / "velmora";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << fakeWorkerScript(body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  Runner& make(const std::string& velmora) {
    config.velmora = velmora;
    runner = std::make_unique<Runner>(io.get_executor(), folders, config, hub, probes);
    return *runner;
  }

  // Runs the event loop until `done` holds, for at most `limit` (long: a fake worker is a shell
  // script, and a busy machine can take seconds to start each one).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(std::chrono::milliseconds(5));
    }
    // Lets the hub's writers deliver what the last step sent.
    io.run_for(std::chrono::milliseconds(5));
    return true;
  }

  bool jobEnded(const std::string& id) {
    const auto* entry = runner->entry(id);
    return entry && entry->job.status != "running" && !runner->running();
  }

  template <class T>
  T await(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    runUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return future.get();
  }

  // A one-node image graph and its plan.
  static server::Prompt imagePrompt() {
    server::PromptNode node;
    node.classType = "ZImage";
    node.inputs = {{"prompt", JSONValue("a fox")}, {"width", JSONValue(64)}};
    return {{"3", node}};
  }
  static server::H3Plan imagePlan() {
    server::H3Plan plan;
    plan.command = "zimage";
    plan.args = {"--prompt", "a fox"};
    plan.h3 = "3";
    plan.outputs = {{"9", "", "images"}};
    return plan;
  }
  server::JobRecord enqueueImage(std::optional<std::string> clientId = std::nullopt) {
    return runner->enqueue(imagePrompt(), imagePlan(), std::nullopt, std::nullopt, std::nullopt, clientId, false);
  }

  boost::asio::io_context io;
  // The loop never runs out of work between the steps of a test.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  TempFolder data;
  server::Hub hub;
  Client client;
  server::Folders folders;
  Runner::Config config;
  Runner::Probes probes;
  std::unique_ptr<Runner> runner;
};

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace runnertest
