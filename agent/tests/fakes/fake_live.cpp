/*
 * Accepts WebSocket clients on a loopback port and serves each on its own thread with blocking
 * calls. The acceptor notes every connection attempt and its descriptor, then serve does the
 * handshake or the refusal, runs the connect script once and the frame script for each message.
 * The mutex guards the scripts, the records and the open descriptors, which the destructor shuts
 * down to wake threads blocked in a read.
 */
#include "fake_live.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace fakes {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeLive::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

FakeLive::FakeLive() : impl_(std::make_shared<Impl>()) {
  acceptor_ = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, ec);
      if (stop_ || ec) return;
      // Takes the descriptor away from the acceptor's io_context, so that serve can wrap it in a
      // context of its own thread.
      int fd = socket.release();
      std::lock_guard g(lock_);
      attempts_.push_back(std::chrono::steady_clock::now());
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The order matters: shutting the listener down wakes the blocked accept, and joining the acceptor
// means no descriptor or thread is added later. The lock is released before the final joins
// because each serve thread takes it to forget its descriptor.
FakeLive::~FakeLive() {
  stop_ = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard g(lock_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
}

std::string FakeLive::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/live"; }

void FakeLive::on_connect(std::function<LiveAction(int)> script) {
  std::lock_guard g(lock_);
  connect_script_ = std::move(script);
}

void FakeLive::on_frame(std::function<LiveAction(int, const std::string&)> script) {
  std::lock_guard g(lock_);
  frame_script_ = std::move(script);
}

std::vector<LiveFrame> FakeLive::frames() const {
  std::lock_guard g(lock_);
  return frames_;
}

std::vector<std::chrono::steady_clock::time_point> FakeLive::attempts() const {
  std::lock_guard g(lock_);
  return attempts_;
}

bool FakeLive::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

void FakeLive::serve(int fd) {
  asio::io_context io;
  tcp::socket socket(io, tcp::v4(), fd);
  // Forgotten before the socket closes its descriptor, so the destructor never shuts another.
  struct Forget {
    FakeLive* self;
    int fd;
    ~Forget() {
      std::lock_guard g(self->lock_);
      std::erase(self->fds_, fd);
    }
  };
  beast::error_code ec;
  if (refuse_) {
    Forget forget{this, fd};
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read before the 403 goes out. A refused client appears in attempts() but not
    // in connections().
    http::read(socket, buffer, req, ec);
    http::response<http::string_body> res{http::status::forbidden, 11};
    res.body() = "no";
    res.prepare_payload();
    http::write(socket, res, ec);
    return;
  }
  ws::stream<tcp::socket> s(std::move(socket));
  // Declared after the stream, so it is destroyed first, while the descriptor is still open.
  Forget forget{this, fd};
  s.accept(ec);
  if (ec) return;
  // Numbered only once the handshake succeeds, so failed handshakes leave no gap in the indexes.
  int index = connections_++;
  auto act = [&](LiveAction a) -> bool {  // false: stop serving
    switch (a.kind) {
      case LiveAction::Kind::Err:
        s.text(true);
        s.write(asio::buffer(std::string(R"({"op":"err","message":"bad token"})")), ec);
        return !ec;
      case LiveAction::Kind::Close:
        s.close(ws::close_reason(a.code), ec);
        return false;
      // Pings are answered only from within a read, so sleeping here leaves them without a pong
      // until the fake stops.
      case LiveAction::Kind::Deaf:
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      default:
        return true;
    }
  };
  std::function<LiveAction(int)> on_connect;
  {
    std::lock_guard g(lock_);
    on_connect = connect_script_;
  }
  if (on_connect && !act(on_connect(index))) return;
  for (;;) {
    beast::flat_buffer buffer;
    s.read(buffer, ec);
    if (ec) return;
    auto text = beast::buffers_to_string(buffer.data());
    std::function<LiveAction(int, const std::string&)> script;
    {
      std::lock_guard g(lock_);
      frames_.push_back({index, text});
      // The frame is recorded before its script runs, and the script is copied so that it runs
      // unlocked and may call frames(). A replacement set by on_frame applies from the next frame,
      // and state a script captures by value does not carry over between frames.
      script = frame_script_;
    }
    if (script && !act(script(index, text))) return;
  }
}

}  // namespace fakes
