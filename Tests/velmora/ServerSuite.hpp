#pragma once
// A job-server test over one family's installed program: skipped when the server is not built,
// else the program installed and the server started on it, its data under <dir>/data.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/AtomicFile.hpp"
#include "velmora/ServerRun.hpp"

namespace velmora::test {

template <typename Installed>
struct ServerSuite : ::testing::Test {
  std::optional<Installed> installed;
  std::filesystem::path data;
  std::optional<RunningServer> server;

  // What the data folder holds before the server starts.
  virtual void beforeStart() {}
  void SetUp() override {
    if (!serverBinary()) GTEST_SKIP() << "velmora-server is not built";
    installed.emplace();
    data = installed->dir / "data";
    beforeStart();
    server.emplace(data, installed->models, installed->program);
    ASSERT_TRUE(server->up);
  }
  // Where an output item of a history entry lies in the data folder.
  std::filesystem::path output(const nlohmann::json& item) const {
    return data / "output" / item.value("subfolder", "") / item.value("filename", "");
  }
  // Renders `graph` to success and checks that /view serves each of its outputs of `kind` as the
  // file in the data folder; returns them in order, or none when the render failed.
  std::vector<nlohmann::json> renderServed(const nlohmann::json& graph, const std::string& kind = "images") {
    const auto entry = server->render(graph);
    if (!entry) {
      ADD_FAILURE() << "the server refused the graph";
      return {};
    }
    if ((*entry)["status"].value("status_str", "") != "success") {
      ADD_FAILURE() << entry->dump();
      return {};
    }
    const auto items = RunningServer::outputs(*entry, kind);
    for (const nlohmann::json& item : items) {
      const auto served = server->view(item);
      EXPECT_TRUE(served) << item.value("filename", "");
      if (served) {
        EXPECT_EQ(*served, support::readFile(output(item))) << item.value("filename", "");
      }
    }
    return items;
  }
};

}  // namespace velmora::test
