#pragma once
// The job server started on an installed copy of the program, driven with curl: a graph posted
// to /prompt, its /history entry polled until it ends, its images fetched through /view.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <signal.h>
#include <string>
#include <thread>

#include "Support/Subprocess.hpp"
#include "velmora/Ideogram4Fixture.hpp"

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

// curl as the HTTP client, following /view's redirect: the body of the answer, or none when the
// request failed.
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

// The built server's path, or none when it is not built.
inline const char* serverProgram() {
#ifdef VELMORA_SERVER_BIN
  const char* bin = VELMORA_SERVER_BIN;
  return ::access(bin, X_OK) == 0 ? bin : nullptr;
#else
  return nullptr;
#endif
}

class ImageServer {
 public:
  ImageServer(const char* program, const InstalledIdeogram4& installed)
      : data_(installed.dir / "data"), port_(freePort()) {
    support::SpawnOptions options;
    options.argv = {program, "--host", "127.0.0.1", "--port", std::to_string(port_), "--data", data_.string(),
                    "--web", (data_ / "web").string(), "--latents", (data_ / "latents").string(), "--models",
                    installed.models.string(), "--velmora", installed.program.string(), "--mem-floor-gb", "0"};
    options.unsetEnvironment = {"VELMORA_SERVER_TOKEN", "VELMORA_PARENT_PID", "VELMORA_SERVER_PORT"};
    options.stdoutMode = support::StreamMode::null;
    options.stderrMode = support::StreamMode::null;
    options.newProcessGroup = true;
    server_ = support::Subprocess::spawn(options);
    for (int attempt = 0; attempt < 600 && !up_; ++attempt) {
      up_ = http(port_, "/prompt").has_value();
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ImageServer() {
    server_.signalGroup(SIGTERM);
    EXPECT_TRUE(server_.waitFor(std::chrono::seconds(20)).has_value());
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  const fs::path& data() const { return data_; }

  // The /history entry of a queued prompt once it has completed or failed.
  nlohmann::json finished(const std::string& id) const {
    for (int attempt = 0; attempt < 1200; ++attempt) {
      if (const auto history = http(port_, "/history/" + id)) {
        const nlohmann::json all = nlohmann::json::parse(*history);
        if (all.contains(id) && (all[id]["status"].value("completed", false) ||
                                 all[id]["status"].value("status_str", "") == "error")) {
          return all[id];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return {};
  }
  // The output images of a /history entry, in order.
  static std::vector<nlohmann::json> images(const nlohmann::json& entry) {
    std::vector<nlohmann::json> out;
    for (const auto& [node, output] : entry["outputs"].items())
      for (const auto& item : output.value("images", nlohmann::json::array())) out.push_back(item);
    return out;
  }

 private:
  fs::path data_;
  uint16_t port_;
  support::Subprocess server_;
  bool up_ = false;
};

}  // namespace velmora::test
