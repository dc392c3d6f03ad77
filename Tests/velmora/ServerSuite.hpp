#pragma once
// A job-server test over one family's installed program: skipped when the server is not built,
// else the program installed and the server started on it, its data under <dir>/data.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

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
};

}  // namespace velmora::test
