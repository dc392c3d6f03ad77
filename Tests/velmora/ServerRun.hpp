#pragma once
// The job server started on the installed program for end-to-end graph renders: a free port,
// curl as the HTTP client (following /view's redirect), and the wait for a prompt's history.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "Support/Subprocess.hpp"

namespace velmora::test {

// The graph of one render node `classType` with `inputs` whose first output a SaveImage node saves.
inline nlohmann::json savedImagesGraph(const std::string& classType, nlohmann::json inputs, const std::string& client) {
  return {{"prompt",
           {{"1", {{"class_type", classType}, {"inputs", std::move(inputs)}}},
            {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}}}}}}},
          {"client_id", client}};
}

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

// The server binary of this build, or none when it was not built.
inline const char* serverBinary() {
#ifdef VELMORA_SERVER_BIN
  const char* bin = VELMORA_SERVER_BIN;
  return ::access(bin, X_OK) == 0 ? bin : nullptr;
#else
  return nullptr;
#endif
}

// velmora-server on a free port with the given models and program, its data under `data`.
struct RunningServer {
  uint16_t port = freePort();
  support::Subprocess server;
  bool up = false;

  RunningServer(const std::filesystem::path& data, const std::filesystem::path& models,
                const std::filesystem::path& program) {
    support::SpawnOptions options;
    options.argv = {serverBinary(), "--host", "127.0.0.1", "--port", std::to_string(port), "--data", data.string(),
                    "--web", (data / "web").string(), "--latents", (data / "latents").string(), "--models",
                    models.string(), "--velmora", program.string(), "--mem-floor-gb", "0"};
    options.unsetEnvironment = {"VELMORA_SERVER_TOKEN", "VELMORA_PARENT_PID", "VELMORA_SERVER_PORT"};
    options.stdoutMode = support::StreamMode::null;
    options.stderrMode = support::StreamMode::null;
    options.newProcessGroup = true;
    server = support::Subprocess::spawn(options);
    for (int attempt = 0; attempt < 600 && !up; ++attempt) {
      up = http(port, "/prompt").has_value();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RunningServer() {
    if (server.valid() && !server.reaped()) stop();
  }
  // The history entry of a prompt once it succeeded or failed (empty after ten minutes).
  nlohmann::json finished(const std::string& id) const {
    for (int attempt = 0; attempt < 1200; ++attempt) {
      if (const auto history = http(port, "/history/" + id)) {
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
  // Queues the graph; its history entry once finished, or none when /prompt refused it.
  std::optional<nlohmann::json> render(const nlohmann::json& graph) const {
    const auto queued = http(port, "/prompt", graph.dump());
    if (!queued) return std::nullopt;
    return finished(nlohmann::json::parse(*queued)["prompt_id"]);
  }
  // /view's bytes of an output item of a history entry.
  std::optional<std::string> view(const nlohmann::json& item) const {
    return http(port, "/view?filename=" + item.value("filename", "") + "&type=output&subfolder=" +
                          item.value("subfolder", ""));
  }
  // The output items of one kind ("images", "gifs") of a history entry, in order.
  static std::vector<nlohmann::json> outputs(const nlohmann::json& entry, const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const auto& [node, output] : entry["outputs"].items())
      for (const auto& item : output.value(kind, nlohmann::json::array())) out.push_back(item);
    return out;
  }
  static std::vector<nlohmann::json> images(const nlohmann::json& entry) { return outputs(entry, "images"); }
  bool stop() {
    server.signalGroup(SIGTERM);
    return server.waitFor(std::chrono::seconds(20)).has_value();
  }
};

// A blocking client of the server's /ws: each message as JSON, none once `seconds` have passed
// without one or the socket closed.
class ServerSocket {
 public:
  ServerSocket(uint16_t port, const std::string& clientId, int seconds = 120) : socket_(context_), seconds_(seconds) {
    namespace asio = boost::asio;
    asio::ip::tcp::resolver resolver(context_);
    socket_.next_layer().expires_after(std::chrono::seconds(seconds_));
    socket_.next_layer().connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    socket_.handshake("127.0.0.1:" + std::to_string(port), "/ws?clientId=" + clientId);
  }
  std::optional<nlohmann::json> read() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code error;
    socket_.next_layer().expires_after(std::chrono::seconds(seconds_));
    socket_.read(buffer, error);
    if (error) return std::nullopt;
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
  }

 private:
  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> socket_;
  int seconds_;
};

}  // namespace velmora::test
