#pragma once
// The job server as the render tests drive it: a free loopback port, curl as the HTTP client
// (following /view's redirect), and the server program started on a data folder.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Support/Subprocess.hpp"

namespace velmora::test {

inline uint16_t freePort() {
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

// The body of the answer, or none when the request failed.
inline std::optional<std::string> http(uint16_t port, const std::string& path, const std::string& body = "") {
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

// Polls /history until the prompt succeeds or fails; its entry, empty on time-out.
inline nlohmann::json waitForHistory(uint16_t port, const std::string& id, int attempts = 1200) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (const auto history = http(port, "/history/" + id)) {
      const nlohmann::json all = nlohmann::json::parse(*history);
      if (all.contains(id) && (all[id]["status"].value("completed", false) ||
                               all[id]["status"].value("status_str", "") == "error"))
        return all[id];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return {};
}

// velmora-server on a free port with the given folders and worker program, waiting until
// /prompt answers; none when it does not come up.
struct RunningServer {
  support::Subprocess process;
  uint16_t port = 0;
  ~RunningServer() {
    if (process.valid() && !process.reaped()) {
      process.signalGroup(SIGTERM);
      process.waitFor(std::chrono::seconds(20));
    }
  }
};

inline std::unique_ptr<RunningServer> startServer(const char* serverBin, const std::filesystem::path& data,
                                                  const std::filesystem::path& models,
                                                  const std::filesystem::path& program) {
  auto server = std::make_unique<RunningServer>();
  server->port = freePort();
  support::SpawnOptions options;
  options.argv = {serverBin, "--host", "127.0.0.1", "--port", std::to_string(server->port), "--data", data.string(),
                  "--web", (data / "web").string(), "--latents", (data / "latents").string(), "--models",
                  models.string(), "--velmora", program.string(), "--mem-floor-gb", "0"};
  options.unsetEnvironment = {"VELMORA_SERVER_TOKEN", "VELMORA_PARENT_PID", "VELMORA_SERVER_PORT"};
  options.stdoutMode = support::StreamMode::null;
  options.stderrMode = support::StreamMode::null;
  options.newProcessGroup = true;
  server->process = support::Subprocess::spawn(options);
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (http(server->port, "/prompt")) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

}  // namespace velmora::test
