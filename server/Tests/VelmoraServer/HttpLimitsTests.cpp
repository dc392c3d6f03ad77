/*
 * Probes both sides of the limits on request heads, where a refusal has an empty body and closes
 * the connection, and checks that a large file is delivered byte for byte.
 */
#include <fstream>

#include "ServerHarness.hpp"

using namespace harness;

namespace {

// Host plus `extra` more fields, each `valueBytes` long.
std::map<std::string, std::string> fields(size_t extra, size_t valueBytes = 8) {
  std::map<std::string, std::string> headers;
  char name[32];
  for (size_t i = 0; i < extra; ++i) {
    // Padding the number to four digits keeps the names equally long and distinct, as in
    // X-Field-0007, so the map holds exactly the requested count.
    std::snprintf(name, sizeof name, "X-Field-%04zu", i);
    headers[name] = std::string(valueBytes, 'v');
  }
  return headers;
}

}  // namespace

TEST(HttpLimits, RequestHeadsOverTheFieldCountOrSizeAreRefused) {
  Server server;
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  // The Host field counts too: 999 extra fields make 1000 and pass, one more is refused. The size
  // cases stay far below that count, with 90000 and 80000 bytes of values, so there the size alone
  // decides.
  const Case cases[] = {
      {"1000 fields", fields(999), 200},
      {"1001 fields", fields(1000), 431},
      {"a head of 90 KB in 3 fields", fields(3, 30000), 431},
      {"a head of 80 KB in 4 fields", fields(4, 20000), 200},
  };
  for (const auto& c : cases) {
    auto answer = get(server.port(), "/prompt", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(answer.body, "") << c.what;
      EXPECT_EQ(answer.header("Connection"), "close") << c.what;
    }
  }
  EXPECT_EQ(get(server.port(), "/prompt").status, 200);
}

TEST(StaticFiles, LargeFilesArriveWholeAndHeadGivesTheirSize) {
  Server server;
  std::filesystem::create_directories(server.data() / "output" / "run");
  std::string bytes(24 << 20, '\0');
  // The bytes vary with their position, so a lost, repeated or swapped block would not go
  // unnoticed as it could in a file of zeros.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(server.data() / "output" / "run" / "big.mp4", std::ios::binary) << bytes;
  auto answer = get(server.port(), "/files/output/run/big.mp4");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(bytes.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 24 MiB.
  EXPECT_TRUE(answer.body == bytes);
  auto head = request(server.port(), http::verb::head, "/files/output/run/big.mp4");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(head.body, "");
}
