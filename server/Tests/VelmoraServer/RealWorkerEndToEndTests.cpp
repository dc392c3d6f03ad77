#include <unistd.h>

#include "ServerCore/Music3Plan.hpp"
#include "ServerHarness.hpp"
#include "VelmoraServer/ProcessMemory.hpp"
#include "VelmoraServer/WorkerProcess.hpp"

using namespace harness;
using server::JSONValue;
using server::WorkerProcess;

namespace {

const char* kMusicJob =
    R"({"prompt": {"1": {"class_type": "MiniMaxMusic3", "inputs": {"caption": "jazz", "lyrics": "la la",
        "duration": 120, "steps": 50, "cfg": 3.5, "top_k": 200, "seed": 42}},
        "3": {"class_type": "SaveAudio", "inputs": {"audio": ["1", 0]}}}, "client_id": "e2e"})";

std::string commandLineOf(pid_t pid) {
  std::string text = server::ProcessMemory::readText("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

bool eventually(const std::function<bool()>& test, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return test();
}

// The built renderer as the server's worker, with the music model files present (but empty), so
// that a music job plans on the server and fails in the worker.
class RealWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(VELMORA_BIN, X_OK) != 0) GTEST_SKIP() << "velmora is not built at " << VELMORA_BIN;
    server_.emplace(std::vector<std::string>{"--velmora", VELMORA_BIN});
    for (const auto& file : server::Music3Plan::files) {
      auto path = server_->data() / "models" / file;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
  }
  uint16_t port() const { return server_->port(); }
  pid_t serverPid() { return server_->child().pid(); }
  std::optional<pid_t> worker() { return WorkerProcess::childOf(serverPid()); }
  Answer status() { return get(port(), "/api/status"); }
  std::string workerState() { return *status().json().get("worker")->get("state")->asString(); }

  // Queues the music job and follows it on the socket to its end; returns the error event.
  JSONValue runFailingJob(Socket& socket) {
    auto queued = post(port(), "/prompt", kMusicJob);
    EXPECT_EQ(queued.status, 200) << queued.body;
    const std::string id = *queued.json().get("prompt_id")->asString();
    auto failure = socket.readType("execution_error");
    EXPECT_EQ(*failure.get("data")->get("prompt_id")->asString(), id);
    auto ended = socket.readType("executing");
    EXPECT_TRUE(ended.get("data")->get("node")->isNull());
    return failure;
  }

  std::optional<Server> server_;
};

}  // namespace

TEST_F(RealWorker, StartsOnTheFirstJobReportsItsFailureAndLeavesWithTheServer) {
  EXPECT_EQ(worker(), std::nullopt);
  EXPECT_EQ(workerState(), "stopped");
  EXPECT_EQ(*status().json().get("memory")->get("worker_gb"), JSONValue(0));

  Socket socket(port(), "/ws?clientId=e2e");
  auto greeting = socket.readType("status");
  EXPECT_EQ(*greeting.get("data")->get("sid")->asString(), "e2e");
  auto failure = runFailingJob(socket);
  const std::string id = *failure.get("data")->get("prompt_id")->asString();
  const std::string message = *failure.get("data")->get("exception_message")->asString();
  // The worker's own outcome, not a worker that died under the job.
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find("the worker exited"), std::string::npos) << message;

  auto history = get(port(), "/history/" + id).json();
  const JSONValue& entry = *history.get(id);
  EXPECT_EQ(*entry.get("status")->get("status_str")->asString(), "error");
  const JSONValue& details = (*entry.get("status")->get("messages")->asArray())[0];
  EXPECT_EQ(*details.asArray()->at(0).asString(), "execution_error");
  EXPECT_EQ(*details.asArray()->at(1).get("exception_message")->asString(), message);
  EXPECT_EQ(*get(port(), "/api/jobs/" + id).json().get("status")->asString(), "failed");
  // The worker printed the failure itself (the one-byte model files fail to load).
  const auto& log = *entry.get("velmora")->get("log")->asArray();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const JSONValue& line) {
    return line.asString()->find("error: " + message) != std::string::npos;
  })) << entry.get("velmora")->get("log")->dump();

  // The worker stays for the next job, idle, in a process group of its own.
  auto first = worker();
  ASSERT_TRUE(first);
  EXPECT_NE(commandLineOf(*first).find(" worker "), std::string::npos) << commandLineOf(*first);
  EXPECT_EQ(::getpgid(*first), *first);
  EXPECT_TRUE(eventually([&] { return workerState() == "idle"; }));
  EXPECT_TRUE(status().json().get("worker")->get("version")->asString());

  // Nothing runs, so an interrupt changes nothing.
  EXPECT_EQ(post(port(), "/interrupt").status, 200);
  EXPECT_EQ(worker(), first);
  EXPECT_EQ(workerState(), "idle");

  auto freed = post(port(), "/api/worker/free");
  ASSERT_EQ(freed.status, 200) << freed.body;
  EXPECT_GE(*freed.json().get("freed_gb")->asNumber(), 0.0);
  EXPECT_EQ(*freed.json().get("status")->get("worker")->get("reason")->asString(), "memory freed");
  EXPECT_TRUE(eventually([&] { return WorkerProcess::dead(*first); }));
  EXPECT_EQ(*post(port(), "/api/worker/free").json().get("freed_gb"), JSONValue(0));

  // The next job starts a fresh worker, which fails it the same way; the server stays healthy.
  auto again = runFailingJob(socket);
  EXPECT_EQ(*again.get("data")->get("exception_message")->asString(), message);
  auto second = worker();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(get(port(), "/prompt").json(), JSONValue::parse(R"({"exec_info": {"queue_remaining": 0}})"));

  socket.close();
  EXPECT_EQ(server_->stop(SIGTERM).code, 0);
  EXPECT_TRUE(eventually([&] { return WorkerProcess::dead(*second); }, std::chrono::seconds(10)));
}
