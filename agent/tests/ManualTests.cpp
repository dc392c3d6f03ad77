#include <gtest/gtest.h>

#include "Support/Subprocess.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "manual.hpp"

using namespace agent;
using nlohmann::json;

TEST(Manual, FamilyNamesAndPlans) {
  EXPECT_EQ(manual::family_names(std::string(" a, ,b ,a")), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(manual::family_names(std::nullopt).empty());
  auto velmora = manual::plan(manual::Mode::Velmora, "/m", "/workspace/velmora");
  EXPECT_EQ(velmora.program, "/opt/velmora/bin/velmora-start");
  EXPECT_EQ(velmora.env.at("VELMORA_MODELS"), "/m");
  EXPECT_EQ(velmora.env.at("VELMORA_DOWNLOAD_MODELS"), "off");
  auto comfy = manual::plan(manual::Mode::ComfyUI, "/m", "/workspace/comfyui");
  EXPECT_EQ(comfy.args.at(7), "/workspace/comfyui/extra_model_paths.yaml");
}

TEST(Manual, CatalogQueriesTheHttpEndpointWithoutTheMachineKey) {
  fakes::FakeBackend backend;
  backend.on_function([](const fakes::Call& c) {
    if (c.path == "trevik/catalog:families")
      return fakes::Reply::of(json::array({{{"name", "h3"}, {"files", json::array()}}}));
    return fakes::Reply::error("no such query");
  });
  auto families = manual::catalog(backend.url() + "//");
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "h3");
  auto call = backend.calls_to("trevik/catalog:families").at(0);
  EXPECT_EQ(call.type, "HttpQuery");
  EXPECT_EQ(call.args, json::object());
  backend.on_function([](const fakes::Call&) { return fakes::Reply::error("down"); });
  try {
    manual::catalog(backend.url());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "trevik's catalog answered error: down");
  }
  try {
    manual::catalog("http://127.0.0.1:1");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "asking http://127.0.0.1:1/api/query for trevik's families");
  }
}

TEST(Manual, VelmoraModePreparesAndHandsOverWithoutTheBackend) {
  fakes::TempDir dir;
  support::SpawnOptions o;
  o.argv = {getenv("TREVIK_AGENT_BIN"), "velmora"};
  o.setEnvironment = {{"TREVIK_MODELS_DIR", (dir.path / "models").string()},
                      {"TREVIK_TEST_WORKSPACE", (dir.path / "workspace").string()},
                      {"TREVIK_TEST_VELMORA_START", "/opt/velmora/bin/velmora-start"}};
  auto r = support::runProcess(o, {}, std::chrono::seconds(20));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "workspace/velmora"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "models"));
  EXPECT_NE(r.err.find("trevik-agent: manual Velmora, models in " + (dir.path / "models").string() +
                       ", no trevik connection; running /opt/velmora/bin/velmora-start \n"),
            std::string::npos)
      << r.err;
  if (!std::filesystem::exists("/opt/velmora/bin/velmora-start")) {
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("Error: running /opt/velmora/bin/velmora-start"), std::string::npos);
  }
}
