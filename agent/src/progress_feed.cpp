/*
 * Follows the backend's progress socket in a spawned task and keeps the latest values in a State
 * shared with the ProgressFeed. open starts read_feed, which connects and hands each text frame to
 * State::take; the getters read what take stored. Stage and preview messages count only after
 * follow has named the prompt.
 */
#include "progress_feed.hpp"

#include "convex.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "web_socket.hpp"

namespace agent::comfy {
namespace {

const Log kFeedLog("comfy");

awaitable<std::unique_ptr<WebSocket>> connect(const std::string& url, std::optional<std::string> authorization) {
  auto e = convex::parse_endpoint(url);
  if (e.tls) throw Error("only ws:// backends are followed");
  WebSocket::Options options;
  options.host_header = e.host + ":" + e.port;
  options.authorization = std::move(authorization);
  auto target = url.substr(url.find('/', url.find("//") + 2));
  co_return co_await WebSocket::connect(e.host, e.port, target, false, std::move(options));
}

awaitable<void> read_feed(std::string url, std::optional<std::string> authorization, std::shared_ptr<ProgressFeed::State> state) {
  std::unique_ptr<WebSocket> socket;
  try {
    auto opened = co_await with_timeout(connect(url, authorization), 30s);
    // An empty result means the 30 seconds ran out; the feed then ends without an error.
    if (!opened) {
      kFeedLog.debug("ComfyUI progress websocket timed out");
      co_return;
    }
    socket = std::move(*opened);
  } catch (const std::exception& e) {
    kFeedLog.debug("no ComfyUI progress websocket", {{"error", chain_text(e)}});
    co_return;
  }
  try {
    // The loop has no exit of its own: it ends when read throws, and the last stored values remain
    // readable.
    for (;;) {
      auto frame = co_await socket->read();
      if (frame.text) state->take(frame.data);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

// The three parsers demand different message types, so at most one matches and their order doesn't
// affect the result. Anything else leaves the state as it was.
void ProgressFeed::State::take(const std::string& message) {
  if (auto p = parse_progress(message, followed)) progress = *p;
  else if (auto n = parse_preview(message, followed)) previews.send(std::move(n));
  else if (auto s = parse_stage(message, followed)) stage = std::move(*s);
}

std::unique_ptr<ProgressFeed> ProgressFeed::open(asio::any_io_executor ex, const ComfyClient& client,
                                                 const std::string& client_id) {
  auto feed = std::make_unique<ProgressFeed>();
  auto url = client.ws_base() + "/ws?clientId=" + client_id;
  auto auth = client.authorization();
  // The task holds its own reference to the state, so the state outlives the feed object if the
  // reader is still unwinding.
  auto state = feed->state_;
  feed->reader_ = Task::spawn(ex, [url, auth, state]() { return read_feed(url, auth, state); });
  return feed;
}

ProgressFeed::~ProgressFeed() { reader_.abort(); }

// Unlike the destructor, which only requests the abort, this also waits for the task to end.
awaitable<void> ProgressFeed::close() {
  reader_.abort();
  co_await reader_.wait();
}

void ProgressFeed::follow(const std::string& prompt_id) {
  if (!state_->followed) state_->followed = prompt_id;
}

}  // namespace agent::comfy
