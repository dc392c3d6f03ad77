#pragma once
// The model downloader: catalogue files fetched into the models root one at a time, with a
// listing of every file's state. Runs on the server's event loop; transfers are child
// processes (curl, or the hub's own tool when installed) that never see the token on their
// command line.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ServerCore/JSONValue.hpp"
#include "ServerCore/ModelCatalog.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraServer/Http.hpp"

namespace server {

class Downloads {
 public:
  enum class Status { queued, downloading, failed };
  enum class Refusal { unknown, present, busy };
  struct State {
    Status status = Status::queued;
    std::optional<std::string> error;
    std::optional<int64_t> expected;
  };
  struct Tool {
    std::string name;  // "hf" or "curl"
    std::string path;
  };
  static constexpr std::string_view kHubBase = "https://huggingface.co";

  Downloads(boost::asio::any_io_executor executor, std::string root, std::function<void()> changed,
            std::string hubBase = std::string(kHubBase));
  ~Downloads();

  JSONValue list() const;
  // Throws Refusal.
  void start(const std::string& id);
  bool cancel(const std::string& id);
  // Throws Refusal.
  void remove(const std::string& id);

  const std::map<std::string, State>& states() const { return states_; }
  bool idle() const { return !draining_; }

  static std::optional<std::string> hfToken();
  static Tool downloader();
  // The curl configuration line that carries the token.
  static std::string curlConfig(const std::string& token);

 private:
  Task<void> drain();
  Task<std::optional<std::string>> download(const ModelFile& file);
  Task<int64_t> remoteSize(const ModelFile& file, const std::optional<std::string>& token);
  // A header request's deadline; past it curl's group is killed and run gives kTimedOut.
  static constexpr std::chrono::seconds kProbeDeadline{120};
  static constexpr int kTimedOut = -3;
  Task<int> run(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::string>& token, const std::string& logPath,
                const std::optional<std::string>& input,
                std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt);
  int64_t partialBytes(const ModelFile& file) const;
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  static void log(const std::string& text);

  boost::asio::any_io_executor executor_;
  std::string root_;
  std::function<void()> changed_;
  std::string hubBase_;
  std::map<std::string, State> states_;
  std::deque<std::string> queue_;
  std::shared_ptr<support::Subprocess> process_;
  std::optional<std::string> current_;
  bool cancelled_ = false;
  bool draining_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace server
