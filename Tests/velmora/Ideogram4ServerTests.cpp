// The job server runs an Ideogram 4 graph on the real worker (the installed copy of the program):
// /history reports success with image_1.png and /view serves its bytes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include "Support/AtomicFile.hpp"
#include "Support/Subprocess.hpp"
#include "velmora/Ideogram4Fixture.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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

// curl as the HTTP client, following /view's redirect: the body of the answer, or none when the
// request failed.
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

TEST(Ideogram4Server, AGraphRendersOnTheRealWorkerAndItsImageIsServed) {
#ifdef VELMORA_SERVER_BIN
  const char* serverBin = VELMORA_SERVER_BIN;
#else
  const char* serverBin = nullptr;
#endif
  if (!serverBin || ::access(serverBin, X_OK) != 0) GTEST_SKIP() << "velmora-server is not built";
  test::InstalledIdeogram4 installed;
  const fs::path data = installed.dir / "data";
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

  auto graph = [](const std::string& prompt) {
    return json{{"prompt",
                 {{"1", {{"class_type", "Ideogram4"},
                         {"inputs", {{"prompt", prompt}, {"mode", "turbo"}, {"width", 256}, {"height", 256},
                                     {"seed", 7}, {"batch", 1}}}}},
                  {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
                {"client_id", "ideogram4-test"}}
        .dump();
  };
  // A plain-text prompt is refused at planning with the caption message.
  EXPECT_FALSE(http(port, "/prompt", graph("a red cube")).has_value());

  const auto queued = http(port, "/prompt", graph(R"({"caption": "a red cube"})"));
  ASSERT_TRUE(queued);
  const std::string id = json::parse(*queued)["prompt_id"];
  json entry;
  for (int attempt = 0; attempt < 1200; ++attempt) {
    const auto history = http(port, "/history/" + id);
    if (history) {
      const json all = json::parse(*history);
      if (all.contains(id) && all[id]["status"].value("completed", false)) {
        entry = all[id];
        break;
      }
      if (all.contains(id) && all[id]["status"].value("status_str", "") == "error") {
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
  EXPECT_EQ(*served, support::readFile(data / "output" / subfolder / "image_1.png"));
  server.signalGroup(SIGTERM);
  EXPECT_TRUE(server.waitFor(std::chrono::seconds(20)).has_value());
}

}  // namespace
}  // namespace velmora
