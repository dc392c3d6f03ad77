#include "progress_feed.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Support/Subprocess.hpp"
#include "convex.hpp"
#include "error.hpp"
#include "logging.hpp"

namespace agent::comfy {
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
namespace {

const Log kFeedLog("comfy");

using Socket = ws::stream<beast::tcp_stream>;

awaitable<std::unique_ptr<Socket>> connect(const std::string& url, std::optional<std::string> authorization) {
  auto e = convex::parse_endpoint(url);
  if (e.tls) throw Error("only ws:// backends are followed");
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(e.host, e.port, use_awaitable);
  auto s = std::make_unique<Socket>(ex);
  co_await beast::get_lowest_layer(*s).async_connect(results, use_awaitable);
  support::closeOnExec(beast::get_lowest_layer(*s).socket().native_handle());
  s->set_option(ws::stream_base::decorator([authorization](ws::request_type& r) {
    if (authorization) r.set(beast::http::field::authorization, *authorization);
  }));
  auto target = url.substr(url.find('/', url.find("//") + 2));
  co_await s->async_handshake(e.host + ":" + e.port, target, use_awaitable);
  co_return s;
}

awaitable<void> read_feed(std::string url, std::optional<std::string> authorization, std::shared_ptr<ProgressFeed::State> state) {
  std::unique_ptr<Socket> socket;
  try {
    auto opened = co_await with_timeout(connect(url, authorization), 30s);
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
    for (;;) {
      beast::flat_buffer buffer;
      co_await socket->async_read(buffer, use_awaitable);
      if (socket->got_text()) state->take(beast::buffers_to_string(buffer.data()));
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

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
  auto state = feed->state_;
  feed->reader_ = Task::spawn(ex, [url, auth, state]() { return read_feed(url, auth, state); });
  return feed;
}

ProgressFeed::~ProgressFeed() { reader_.abort(); }

awaitable<void> ProgressFeed::close() {
  reader_.abort();
  co_await reader_.wait();
}

void ProgressFeed::follow(const std::string& prompt_id) {
  if (!state_->followed) state_->followed = prompt_id;
}

}  // namespace agent::comfy
