/*
 * Checks how the hub delivers messages to its clients, with in-memory writers in place of sockets.
 * The hub works on the test's io_context, so a test sends first and runs the loop before it looks
 * at what arrived. An io_context that has run out of work stays stopped, which is why restart()
 * comes before a further run.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cmath>

#include "Support/Uuid.hpp"
#include "VelmoraServer/Hub.hpp"

using server::Hub;
using server::JSONValue;

namespace {

// A connection whose writes either complete at once or wait until released.
struct FakeConnection {
  std::vector<std::string> received;
  bool stalled = false;
  // Wins over `stalled`: the write is reported as failed at once and its text is not recorded.
  bool failing = false;
  // Texts handed to the writer but not yet confirmed, each with the callback that confirms it.
  std::vector<std::pair<std::string, std::function<void(bool)>>> held;
  // The writer keeps a pointer to this object, which must live for as long as the hub may call it.
  Hub::Writer writer() {
    return [this](const std::string& text, std::function<void(bool)> done) {
      if (failing) return done(false);
      if (stalled) {
        held.emplace_back(text, std::move(done));
        return;
      }
      received.push_back(text);
      done(true);
    };
  }
  void release() {
    // Cleared before any callback runs, so a write that a callback sets off is recorded at once
    // instead of being held again.
    stalled = false;
    auto pending = std::move(held);
    for (auto& [text, done] : pending) {
      received.push_back(text);
      done(true);
    }
  }
};

std::string message(int n) {
  return JSONValue::object({{"type", "t"}, {"data", n}}).dump();
}

}  // namespace

TEST(Hub, SendsToOneOrAllAndDropsUnserialisable) {
  boost::asio::io_context io;
  Hub hub(io.get_executor());
  FakeConnection a, b;
  auto ra = hub.add(a.writer(), std::string("a"));
  auto rb = hub.add(b.writer(), std::nullopt);
  EXPECT_TRUE(support::isCanonicalUuid(rb.id));
  EXPECT_EQ(rb.id, support::toLower(rb.id));
  hub.send("t", 1);
  hub.send("t", 2, std::string("a"));
  hub.send("t", 3, std::string("nobody"));
  // JSON has no NaN, so this message can't be written and reaches nobody, like the one to an
  // unknown id.
  hub.send("t", JSONValue(std::nan("")));
  io.run();
  EXPECT_EQ(a.received, (std::vector<std::string>{message(1), message(2)}));
  EXPECT_EQ(b.received, std::vector<std::string>{message(1)});
  // An empty id counts as none and is replaced by a generated one. Nothing is sent afterwards, so
  // the temporary connection's writer is not called.
  EXPECT_EQ(hub.add(FakeConnection().writer(), std::string("")).id.size(), 36u);
  (void)ra;
}

TEST(Hub, ReRegisteringReplacesTheOldConnectionSafely) {
  boost::asio::io_context io;
  Hub hub(io.get_executor());
  FakeConnection first, second;
  first.stalled = true;
  auto r1 = hub.add(first.writer(), std::string("c"));
  hub.send("t", 1);
  auto r2 = hub.add(second.writer(), std::string("c"));
  EXPECT_NE(r1.connection, r2.connection);
  hub.send("t", 2);
  hub.remove("c", r1.connection);  // the old route's clean-up leaves the new one alone
  EXPECT_TRUE(hub.has("c"));
  hub.remove("c", "wrong");
  EXPECT_TRUE(hub.has("c"));
  first.release();
  io.restart();
  io.run();
  // Message 1 was sent before the replacement and stays with the old connection; message 2 goes to
  // the new one alone.
  EXPECT_EQ(first.received, std::vector<std::string>{message(1)});
  EXPECT_EQ(second.received, std::vector<std::string>{message(2)});
}

TEST(Hub, StalledClientKeepsTheNewest500AndOthersAreUnaffected) {
  boost::asio::io_context io;
  Hub hub(io.get_executor());
  FakeConnection slow, fast;
  slow.stalled = true;
  hub.add(slow.writer(), std::string("slow"));
  hub.add(fast.writer(), std::string("fast"));
  for (int i = 0; i < 600; ++i) {
    hub.send("t", i);
    // Running the loop after each send lets the fast client keep up, and lets the slow one's
    // writer take message 0.
    io.restart();
    io.poll();
  }
  EXPECT_EQ(fast.received.size(), 600u);
  slow.release();
  io.restart();
  io.run();
  // The first text was already taken by the writer; then the newest 500.
  ASSERT_EQ(slow.received.size(), 501u);
  EXPECT_EQ(slow.received[0], message(0));
  // Messages 1-599 queued up behind message 0. Keeping the newest 500 drops 1-99, so 100 comes
  // next.
  EXPECT_EQ(slow.received[1], message(100));
  EXPECT_EQ(slow.received.back(), message(599));
}

TEST(Hub, FailedWriteRemovesTheClient) {
  boost::asio::io_context io;
  Hub hub(io.get_executor());
  FakeConnection broken;
  broken.failing = true;
  hub.add(broken.writer(), std::string("x"));
  hub.send("t", 1);
  io.run();
  EXPECT_FALSE(hub.has("x"));
  // Sending to a client that is already removed does nothing and doesn't bring it back.
  hub.send("t", 2, std::string("x"));
  EXPECT_EQ(hub.clientCount(), 0u);
}
