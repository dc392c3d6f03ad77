#pragma once
// The progress reader of one render: a task that follows the local backend's /ws socket and
// keeps the latest step progress, stage and preview notice of the followed prompt. It never
// fails the render; a socket that does not open only means less detailed progress.
#include <memory>
#include <optional>
#include <string>

#include "async.hpp"
#include "comfy.hpp"
#include "progress.hpp"
#include "workers.hpp"

namespace agent::comfy {

class ProgressFeed {
 public:
  using Previews = Watch<std::optional<PreviewNotice>>;

  // Starts the reader on `ex` and returns before the socket is open.
  static std::unique_ptr<ProgressFeed> open(asio::any_io_executor ex, const ComfyClient& client, const std::string& client_id);
  ~ProgressFeed();

  // Stops the reader and waits until it has ended (its socket is closed then).
  awaitable<void> close();
  // Names the prompt to follow; only the first call counts.
  void follow(const std::string& prompt_id);
  std::optional<Progress> progress() const { return state_->progress; }
  std::optional<Stage> stage() const { return state_->stage; }
  Previews::Receiver previews() const { return state_->previews.subscribe_current(); }

  struct State {
    std::optional<Progress> progress;
    std::optional<Stage> stage;
    Previews::Sender previews{std::nullopt};
    std::optional<std::string> followed;
    void take(const std::string& message);
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  Task reader_;
};

}  // namespace agent::comfy
