// The Qwen-Image render end to end on tiny model files: the command and its options, edits of
// pictures, worker jobs in process and through the real worker program, and the job server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "Fixtures/Model/TinyQwenImage.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/QwenImageFixture.hpp"
#include "velmora/QwenImageModels.hpp"
#include "velmora/QwenImageRender.hpp"
#include "velmora/SmokeError.hpp"
#include "velmora/WorkerProcess.hpp"
#include "velmora/WorkerRig.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

struct QwenImageFiles : ::testing::Test {
  static fixtures::ScratchDir* dir;
  static void SetUpTestSuite() {
    dir = new fixtures::ScratchDir;
    fixtures::writeQwenImageModels(dir->path() / "models");
    fixtures::installTokenizerBesideProgram();
    std::ofstream(dir->path() / "p.txt") << "a red cube\n";
    test::writePicture(dir->path() / "a.png", 300, 200);
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string path(const std::string& name) { return (dir->path() / name).string(); }
  Args args(const std::string& out, Args more) const {
    Args all{"--prompt-file", path("p.txt"), "--out", out, "--models", path("models")};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  std::string render(const std::string& out, Args more) const {
    testing::internal::CaptureStdout();
    QwenImageRender::run(args(out, std::move(more)));
    return testing::internal::GetCapturedStdout();
  }
};
fixtures::ScratchDir* QwenImageFiles::dir = nullptr;

std::string bytes(const fs::path& file) { return support::readFile(file); }

TEST_F(QwenImageFiles, TextToImageWritesRGBAImagesAndTheThirteenKeyRecord) {
  fixtures::ScratchDir out;
  const std::string printed =
      render((out / "a").string(), {"--width", "256", "--height", "256", "--seed", "3", "--batch", "2"});
  for (const char* name : {"a/image_1.png", "a/image_2.png"}) {
    EXPECT_EQ(core::RGBImage::loadRGBA((out / name).string()).size(), 256u * 256 * 4) << name;
  }
  const json record = json::parse(bytes(out / "a/run.json"));
  EXPECT_EQ(record.size(), 13u);
  EXPECT_EQ(record["model"], "qwen-image");
  EXPECT_EQ(record["mode"], "turbo");
  EXPECT_EQ(record["storage"], "int8");
  EXPECT_EQ(record["width"], 256);
  EXPECT_EQ(record["images_in"], json::array());
  EXPECT_EQ(record["edit_size"], json::array());
  EXPECT_EQ(record["steps"], 8);
  ASSERT_EQ(record["sigmas"].size(), 9u);
  EXPECT_NEAR(record["sigmas"][7].get<double>(), 0.414568, 1e-6);
  EXPECT_EQ(record["images"], json({"image_1.png", "image_2.png"}));
  EXPECT_NE(printed.find("text encoder: "), std::string::npos);
  EXPECT_NE(printed.find(" kept) in "), std::string::npos);
  EXPECT_EQ(printed.find("VAE encode"), std::string::npos);
  EXPECT_NE(printed.find("  step 16/16 "), std::string::npos);
  EXPECT_NE(printed.find("qwen-image: " + (out / "a").string() + " in "), std::string::npos);

  render((out / "b").string(), {"--width", "256", "--height", "256", "--seed", "3"});
  EXPECT_EQ(bytes(out / "a/image_1.png"), bytes(out / "b/image_1.png"));
  EXPECT_NE(bytes(out / "a/image_1.png"), bytes(out / "a/image_2.png"));
}

TEST_F(QwenImageFiles, BaseModeTakesTwentyFiveStepsOnTheDiTWithoutTheTurboWord) {
  fixtures::ScratchDir out;
  auto options = QwenImageRender::parse(args((out / "a").string(), {"--mode", "base", "--width", "256", "--height", "256"}));
  EXPECT_EQ(options.unet(), path("models") + "/diffusion_models/qwen21/qwen_image_2.1_int8_convrot.safetensors");
  QwenImageModels cache;
  testing::internal::CaptureStdout();
  QwenImageRender::render(options, cache, [](const H3Render::Progress&) {});
  testing::internal::GetCapturedStdout();
  const json record = json::parse(bytes(out / "a/run.json"));
  EXPECT_EQ(record["mode"], "base");
  EXPECT_EQ(record["steps"], 25);
  ASSERT_EQ(record["sigmas"].size(), 26u);
  EXPECT_EQ(record["sigmas"][0].get<double>(), 1.0);
  EXPECT_EQ(record["sigmas"][25].get<double>(), 0.0);
  EXPECT_EQ(cache.describe()["loaded"][0]["file"], "qwen_image_2.1_int8_convrot.safetensors");
}

TEST_F(QwenImageFiles, AnEditEncodesThePictureBeforeTheDiT) {
  fixtures::ScratchDir out;
  const std::string printed =
      render((out / "e").string(), {"--image", path("a.png"), "--width", "256", "--height", "256", "--seed", "3"});
  const json record = json::parse(bytes(out / "e/run.json"));
  EXPECT_EQ(record["edit_size"], json({256, 256}));
  EXPECT_EQ(record["images_in"], json({path("a.png")}));
  EXPECT_EQ(record["width"], 256);
  EXPECT_EQ(core::RGBImage::loadRGBA((out / "e/image_1.png").string()).size(), 256u * 256 * 4);
  const size_t text = printed.find("text encoder: "), vae = printed.find("VAE encode: 1 image(s) in ");
  ASSERT_NE(text, std::string::npos);
  ASSERT_NE(vae, std::string::npos) << printed;
  EXPECT_LT(text, vae);
  // The edit's context lacks the picture's rows: fewer kept than tokens minus the system turn.
  EXPECT_NE(printed.find(" kept) in "), std::string::npos);
}

TEST(QwenImageOptions, BadOptionsFailWithTheirMessages) {
  const Args base{"--prompt", "p", "--out", "o"};
  struct Case {
    Args more;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--mode", "Turbo"}, "--mode turbo|base"},
      {{"--vae-dtype", "f64"}, "--vae-dtype bf16|f32|f16"},
      {{"--storage", "packed"}, "--storage int8|w8a8"},
      {{"--image", "a", "--image", "b", "--image", "c", "--image", "d"}, "--image: 1 to 3 images"},
      {{"--image", "a", "--image", "b", "--batch", "2"}, "--batch: edit renders one image"},
      {{"--image", "a", "--width", "0"}, "--width and --height: both 0, or both set"},
      {{"--width", "0"}, "--width must be a multiple of 16 from 256 to 2048, got 0"},
      {{"--image", "a", "--width", "1030", "--height", "1040"}, "--width must be a multiple of 16 from 256 to 2048, got 1030"},
  };
  for (const auto& c : cases) {
    Args all = base;
    all.insert(all.end(), c.more.begin(), c.more.end());
    try {
      QwenImageRender::parse(all);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const SmokeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  Args edit = base;
  for (const char* s : {"--image", "a", "--width", "512"}) edit.push_back(s);
  const auto options = QwenImageRender::parse(edit);
  EXPECT_EQ(options.width, 512);
  EXPECT_EQ(options.height, 1024);
  edit = base;
  for (const char* s : {"--image", "a", "--vae-dtype", "f16"}) edit.push_back(s);
  const auto kept = QwenImageRender::parse(edit);
  EXPECT_EQ(kept.width, 0);
  EXPECT_EQ(kept.height, 0);
  EXPECT_EQ(kept.vaeDtype, at::kHalf);
}

TEST_F(QwenImageFiles, WorkerEditJobsReportTheirStagesAndReuseTheirModels) {
  test::WorkerRig rig;
  fixtures::ScratchDir out;
  Args job{"qwen-image"};
  for (auto& s : args((out / "a").string(), {"--image", path("a.png"), "--width", "256", "--height", "256"})) job.push_back(s);
  rig.run("a", job);
  auto events = rig.captured.events();
  ASSERT_EQ(events.size(), 1u + 4 + 8 + 1);
  EXPECT_EQ(events[0]["event"], "started");
  EXPECT_EQ(events[1]["name"], "text encoder");
  EXPECT_EQ(events[2]["name"], "VAE encode");
  EXPECT_EQ(events[3]["name"], "DiT");
  EXPECT_EQ(events[11]["step"], 8);
  EXPECT_EQ(events[12]["name"], "decode");
  EXPECT_EQ(events[13]["event"], "finished");
  EXPECT_EQ(events[13]["memory"]["loaded"],
            json::parse(R"([{"model":"Qwen-Image DiT","file":"qwen_image_2.1_turbo_int8_convrot.safetensors"},
                            {"model":"Qwen-Image VAE"},{"model":"Qwen-Image VAE encoder"}])"));
  const int64_t before = core::Checkpoint::openCount();
  rig.run("b", job);
  EXPECT_EQ(rig.captured.events().back()["event"], "finished");
  EXPECT_EQ(core::Checkpoint::openCount() - before, 2);  // the text tower and its vision tower

  // An undecodable picture fails before the text encoder.
  std::ofstream(path("bad.png")) << "not a picture";
  Args bad = job;
  bad[bad.size() - 5] = path("bad.png");
  rig.run("c", bad);
  events = rig.captured.events();
  EXPECT_EQ(events.back()["event"], "failed");
  EXPECT_EQ(std::string(events.back()["error"]).rfind("cannot decode " + path("bad.png") + ": ", 0), 0u)
      << events.back().dump();
  EXPECT_EQ(events[events.size() - 2]["event"], "started");
}

json jobLine(const std::string& id, Args args) { return {{"type", "job"}, {"id", id}, {"args", std::move(args)}}; }

std::vector<json> untilFinal(test::WorkerProcess& worker, const std::string& id) {
  std::vector<json> events;
  while (auto event = worker.nextEvent(std::chrono::seconds(240))) {
    events.push_back(*event);
    const std::string name = (*event)["event"];
    if (event->value("id", "") == id && (name == "finished" || name == "failed" || name == "cancelled")) break;
  }
  return events;
}

TEST(QwenImageWorker, ASecondEditNeedsNoDiTOrVAEFileAndACancelEndsCancelled) {
  test::InstalledQwenImage installed;
  const std::string picture = test::writePicture(installed.dir / "a.png", 320, 240);
  test::WorkerProcess worker({installed.program.string(), "worker", "--floor-gb", "0"}, installed.environment());
  EXPECT_EQ((*worker.nextEvent())["event"], "ready");
  auto edit = [&](const std::string& id) {
    return Args{"qwen-image", "--prompt", "swap", "--out", (installed.dir / "out" / id).string(), "--image", picture,
                "--width", "256", "--height", "256"};
  };
  worker.send(jobLine("a", edit("a")).dump());
  EXPECT_EQ(untilFinal(worker, "a").back()["event"], "finished");
  fs::rename(installed.models / "diffusion_models", installed.dir / "moved-dits");
  fs::rename(installed.models / "vae", installed.dir / "moved-vae");
  worker.send(jobLine("b", edit("b")).dump());
  const json second = untilFinal(worker, "b").back();
  EXPECT_EQ(second["event"], "finished") << second.dump();
  EXPECT_TRUE(fs::exists(installed.dir / "out/b/image_1.png"));

  fs::rename(installed.dir / "moved-dits", installed.models / "diffusion_models");
  fs::rename(installed.dir / "moved-vae", installed.models / "vae");
  worker.send(jobLine("c", {"qwen-image", "--prompt", "x", "--out", (installed.dir / "out/c").string(), "--mode", "base",
                            "--width", "256", "--height", "256", "--batch", "8"})
                  .dump());
  while (auto event = worker.nextEvent(std::chrono::seconds(240))) {
    if ((*event)["event"] == "step" || (*event)["event"] == "failed") break;
  }
  worker.send(R"({"type":"cancel","id":"c"})");
  EXPECT_EQ(untilFinal(worker, "c").back()["event"], "cancelled");
  worker.closeInput();
  EXPECT_TRUE(worker.wait().success());
}

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::optional<std::string> http(uint16_t port, const std::string& path, const std::string& body = "") {
  support::SpawnOptions options;
  options.argv = {"curl", "-sfL", "http://127.0.0.1:" + std::to_string(port) + path};
  if (!body.empty()) {
    for (const char* a : {"-H", "Content-Type: application/json", "--data-binary"}) options.argv.push_back(a);
    options.argv.push_back(body);
  }
  const auto r = support::runProcess(options, {}, std::chrono::seconds(60));
  if (!r.status.success()) return std::nullopt;
  return r.out;
}

TEST(QwenImageServer, AnEditGraphRendersOnTheRealWorkerAndItsRGBAImageIsServed) {
#ifdef VELMORA_SERVER_BIN
  const char* serverBin = VELMORA_SERVER_BIN;
#else
  const char* serverBin = nullptr;
#endif
  if (!serverBin || ::access(serverBin, X_OK) != 0) GTEST_SKIP() << "velmora-server is not built";
  test::InstalledQwenImage installed;
  const fs::path data = installed.dir / "data";
  fs::create_directories(data / "input");
  test::writePicture(data / "input/cat.png", 300, 260);
  const uint16_t port = freePort();
  support::SpawnOptions options;
  options.argv = {serverBin, "--host", "127.0.0.1", "--port", std::to_string(port), "--data", data.string(),
                  "--web", (data / "web").string(), "--latents", (data / "latents").string(), "--models",
                  installed.models.string(), "--velmora", installed.program.string(), "--mem-floor-gb", "0"};
  options.unsetEnvironment = {"VELMORA_SERVER_TOKEN", "VELMORA_PARENT_PID", "VELMORA_SERVER_PORT"};
  options.stdoutMode = support::StreamMode::null;
  options.stderrMode = support::StreamMode::null;
  options.newProcessGroup = true;
  support::Subprocess server = support::Subprocess::spawn(options);
  bool up = false;
  for (int attempt = 0; attempt < 600 && !up; ++attempt) {
    up = http(port, "/prompt").has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  const json graph{{"prompt",
                    {{"1", {{"class_type", "ReferenceImage"}, {"inputs", {{"image", "cat.png"}}}}},
                     {"2", {{"class_type", "QwenImage"},
                            {"inputs", {{"prompt", "make <image1> blue"}, {"mode", "turbo"}, {"width", 256},
                                        {"height", 256}, {"seed", 7}, {"batch", 1}, {"image_1", {"1", 0}}}}}},
                     {"3", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"2", 0}}}}}}}},
                   {"client_id", "qwen-image-test"}};
  const auto queued = http(port, "/prompt", graph.dump());
  ASSERT_TRUE(queued);
  const std::string id = json::parse(*queued)["prompt_id"];
  json entry;
  for (int attempt = 0; attempt < 1200; ++attempt) {
    const auto history = http(port, "/history/" + id);
    if (history) {
      const json all = json::parse(*history);
      if (all.contains(id) && (all[id]["status"].value("completed", false) ||
                               all[id]["status"].value("status_str", "") == "error")) {
        entry = all[id];
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(entry["status"].value("status_str", ""), "success") << entry.dump();
  json image;
  for (const auto& [node, output] : entry["outputs"].items())
    for (const auto& item : output.value("images", json::array())) image = item;
  ASSERT_EQ(image.value("filename", ""), "image_1.png") << entry["outputs"].dump();
  const std::string subfolder = image.value("subfolder", "");
  const auto served = http(port, "/view?filename=image_1.png&type=output&subfolder=" + subfolder);
  ASSERT_TRUE(served);
  const fs::path file = data / "output" / subfolder / "image_1.png";
  EXPECT_EQ(*served, support::readFile(file));
  EXPECT_EQ(core::RGBImage::loadRGBA(file.string()).size(), 256u * 256 * 4);
  server.signalGroup(SIGTERM);
  EXPECT_TRUE(server.waitFor(std::chrono::seconds(20)).has_value());
}

}  // namespace
}  // namespace velmora
