/*
 * Posts generation graphs to a live server and checks the answers together with the queue,
 * history, files and WebSocket messages that result. The fixture puts placeholder model files in
 * place and pauses the queue before the test body runs, so an accepted job stays pending and can
 * be counted. Most tests follow one path: build a body with promptBody(), post it, then read the
 * state back through a second endpoint. The kill test instead starts another server on the same
 * data folder, and the redirect test calls the route's function directly without a server.
 */
#include <mutex>
#include <thread>

#include "ServerCore/Music3Plan.hpp"
#include "ServerHarness.hpp"
#include "VelmoraServer/GraphRoutes.hpp"

using namespace harness;
using server::JSONValue;

namespace {

// Node 3 takes output 0 of node 1 through ["1", 0], so the graph has one output node, "3", which
// is what the first test expects in the outputs list.
const char* kGraph =
    R"({"1": {"class_type": "MiniMaxMusic3", "inputs": {"caption": "jazz", "lyrics": "la la", "duration": 120,
        "steps": 50, "cfg": 3.5, "top_k": 200, "seed": 42}},
        "3": {"class_type": "SaveAudio", "inputs": {"audio": ["1", 0]}}})";

// The extra text is spliced in behind the graph but inside the outer object, so it must be empty
// or start with a comma: `, "prompt_id": "x"` yields {"prompt": {...}, "prompt_id": "x"}.
std::string promptBody(const std::string& extra = "") {
  return std::string(R"({"prompt": )") + kGraph + extra + "}";
}

// A server with the music models in place and a paused queue, so jobs stay queued.
class GraphRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // One byte per file is enough here because the files have to exist but are not rendered from:
    // the queue is paused whenever a test posts a job.
    for (const auto& file : server::Music3Plan::files) {
      auto path = server.data() / "models" / file;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
    // A fatal assertion in SetUp makes the framework skip the test body, so no test runs with a
    // queue that might start its jobs.
    ASSERT_EQ(post(server.port(), "/api/queue/pause").status, 200);
  }
  Answer prompt(const std::string& extra = "") { return post(server.port(), "/prompt", promptBody(extra)); }
  Server server;
};

}  // namespace

TEST_F(GraphRoutes, PromptQueuesAndNumbersJobs) {
  auto first = prompt();
  ASSERT_EQ(first.status, 200) << first.body;
  auto body = first.json();
  // The numbers are compared relative to each other further down, so the test does not depend on
  // where the server starts counting.
  EXPECT_EQ(*body.get("velmora")->get("outputs"), JSONValue::array({"3"}));
  EXPECT_EQ(*body.get("node_errors"), JSONValue(JSONValue::Object{}));
  auto second = prompt().json();
  EXPECT_EQ(*second.get("number")->asInt(), *body.get("number")->asInt() + 1);
  // The queue is paused: the answer and the server's log say so.
  EXPECT_EQ(*second.get("paused"), JSONValue(true));
  // The count in brackets covers both posts, and the expected text ends in the newline so that the
  // search covers the complete log line.
  std::string line = "velmora-server: queue paused; job " + std::to_string(*second.get("number")->asInt()) + " (" +
                     *second.get("prompt_id")->asString() + ") waits for POST /api/queue/start (2 queued)\n";
  EXPECT_NE(readUntil(server.child().stderrFd(), line).find(line), std::string::npos);
  EXPECT_EQ(get(server.port(), "/prompt").json(),
            JSONValue::parse(R"({"exec_info": {"queue_remaining": 2}})"));
  auto queue = get(server.port(), "/queue").json();
  EXPECT_EQ(queue.get("queue_pending")->asArray()->size(), 2u);
}

TEST_F(GraphRoutes, SuppliedIdsAreKeptOnlyInCanonicalFormAndOnlyOnce) {
  const std::string id = "0b8e2b4e-59d2-4c1c-9a4e-3c2f7d7a1b10";
  // An upper-case id does not fail the request; the job gets a fresh canonical id in its place.
  // That also means the supplied id is not taken yet, so the lower-case post that follows can
  // still claim it.
  auto upper = prompt(R"(, "prompt_id": "0B8E2B4E-59D2-4C1C-9A4E-3C2F7D7A1B10")").json();
  EXPECT_NE(*upper.get("prompt_id")->asString(), id);
  EXPECT_TRUE(support::isCanonicalUuid(*upper.get("prompt_id")->asString()));
  EXPECT_EQ(*prompt(R"(, "prompt_id": ")" + id + "\"").json().get("prompt_id")->asString(), id);
  // This is the second use of the canonical form, and the first one that must be refused.
  auto again = prompt(R"(, "prompt_id": ")" + id + "\"");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(*again.json().get("error")->get("type")->asString(), "duplicate_prompt_id");
  EXPECT_EQ(*again.json().get("error")->get("message")->asString(), "prompt_id " + id + " is already used");
  // Validation wins over the duplicate.
  auto invalid = post(server.port(), "/prompt",
                      R"({"prompt": {"1": {"class_type": "MiniMaxMusic3", "inputs": {}}}, "prompt_id": ")" + id + "\"}");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(*invalid.json().get("error")->get("type")->asString(), "prompt_outputs_failed_validation");
  // Two jobs remain: the one with the replaced id and the one that kept its own. The duplicate and
  // the invalid graph added nothing.
  EXPECT_EQ(get(server.port(), "/queue").json().get("queue_pending")->asArray()->size(), 2u);
}

TEST_F(GraphRoutes, AnUnknownNodeClassIsRefusedOnItsNodeBeforeAnyOtherCheck) {
  // Mixed models and no outputs would each be refused as well; the unknown class comes first.
  auto refused = post(server.port(), "/prompt",
                      R"({"prompt": {"1": {"class_type": "Nope", "inputs": {}},
                                     "2": {"class_type": "ZImage", "inputs": {}},
                                     "3": {"class_type": "Krea2", "inputs": {}}}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), JSONValue::parse(R"({
    "error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
              "details": "unknown node class Nope"},
    "node_errors": {"1": {"class_type": "Nope", "dependent_outputs": [],
                          "errors": [{"type": "velmora", "message": "unknown node class Nope", "details": ""}]}}})"));
  // Planning shares the refusal with posting: even a graph holding nothing but the bad node gives
  // the identical body, since the error names just the first unknown class.
  EXPECT_EQ(post(server.port(), "/velmora/plan", R"({"prompt": {"1": {"class_type": "Nope", "inputs": {}}}})").json(),
            refused.json());
  EXPECT_EQ(get(server.port(), "/prompt").json(), JSONValue::parse(R"({"exec_info": {"queue_remaining": 0}})"));
}

TEST_F(GraphRoutes, AQueueThatCannotBeStoredRefusesTheJobUntilItCanBe) {
  auto queueFile = server.data() / "output" / "queue.json";
  // A directory with something in it stands where the file belongs. It can be neither opened for
  // writing nor replaced by renaming a file over it, and unlike permission bits this also stops a
  // test run as root.
  std::filesystem::create_directories(queueFile / "blocked");
  const std::string id = "1b8e2b4e-59d2-4c1c-9a4e-3c2f7d7a1b10";
  auto answer = prompt(R"(, "prompt_id": ")" + id + "\"");
  ASSERT_EQ(answer.status, 503) << answer.body;
  // Searching backwards from position 0 is a prefix test. The end of the message is left open
  // because it may carry the system's own error text.
  EXPECT_EQ(answer.json().get("error")->asString()->rfind("cannot store the queue: could not write " + queueFile.string(), 0), 0u)
      << answer.body;
  // A job that could not be stored must be taken out of the pending list again, otherwise the
  // client would see a 503 for a job that still runs.
  EXPECT_EQ(get(server.port(), "/queue").json().get("queue_pending")->asArray()->size(), 0u);
  // The same job posted again once the disk takes it is queued, once.
  std::filesystem::remove_all(queueFile);
  // Posting the same id again must give 200 and not duplicate_prompt_id, so the failed attempt may
  // not leave the id marked as used.
  answer = prompt(R"(, "prompt_id": ")" + id + "\"");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(get(server.port(), "/queue").json().get("queue_pending")->asArray()->size(), 1u);
}

TEST_F(GraphRoutes, EveryAnsweredJobIsInTheQueueFileAndSurvivesAKill) {
  // Submissions racing each other share queue file writes; none may be answered before its
  // job is on disk.
  std::vector<std::thread> clients;
  // Guards both vectors, which all client threads append to. The file is read before the lock is
  // taken, so the reads still overlap with other clients' submissions.
  std::mutex lock;
  std::vector<std::string> ids;
  std::vector<std::string> missing;
  // Six clients with five posts each make the 30 jobs expected below.
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto answer = prompt();
        // Inside the lambda a fatal assertion returns from that thread alone. The count of ids
        // after the join then falls short of 30 and fails the test as well.
        ASSERT_EQ(answer.status, 200) << answer.body;
        std::string id = *answer.json().get("prompt_id")->asString();
        // Read straight after the answer, while other submissions may be rewriting the file.
        // Whichever state is found must already hold this id, so a write that exposed a
        // half-finished file would show up here too.
        std::ifstream file(server.data() / "output" / "queue.json");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::lock_guard guard(lock);
        ids.push_back(id);
        if (text.find(id) == std::string::npos) missing.push_back(id);
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_TRUE(missing.empty()) << missing.size() << " answered jobs were not in queue.json yet";
  // SIGKILL cannot be caught, so no shutdown code gets to save anything and the next server sees
  // just what was on disk. Waiting for the child makes sure it is gone before another process
  // opens the same folder.
  server.child().signalGroup(SIGKILL);
  server.child().wait();
  Server again({"--data", server.data().string()});
  // The restarted server has to announce the 30 restored jobs and hold them, which the status
  // answer confirms, instead of rendering them unasked.
  const std::string paused = "  queue   paused: 30 jobs from the last run wait for POST /api/queue/start\n";
  EXPECT_NE(readUntil(again.child().stderrFd(), paused).find(paused), std::string::npos);
  auto queue = get(again.port(), "/queue").json();
  EXPECT_EQ(queue.get("queue_pending")->asArray()->size(), 30u);
  EXPECT_EQ(*get(again.port(), "/api/status").json().get("queue")->get("paused"), JSONValue(true));
}

TEST_F(GraphRoutes, BodiesThatAreNotPromptRequestsAreRefused) {
  // The four cases are an empty body, truncated JSON, a missing prompt and a prompt_id that is not
  // a string. Missing and mistyped fields are reported with the same prefix as broken syntax.
  for (const char* body : {"", "{", R"({"extra": 1})", R"({"prompt": {}, "prompt_id": 5})"}) {
    auto answer = post(server.port(), "/prompt", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.json().get("error")->get("message")->asString()->rfind("bad JSON: ", 0), 0u) << body;
  }
  // 33554433 is 32 * 1024 * 1024 + 1 bytes. Blanks would fail to parse as well, so the 413 shows
  // that the size is judged before the content.
  EXPECT_EQ(post(server.port(), "/prompt", std::string(33554433, ' ')).status, 413);
}

TEST_F(GraphRoutes, PlanAnswersWithoutQueuing) {
  auto answer = post(server.port(), "/velmora/plan", promptBody());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(*answer.json().get("velmora")->get("refine"), JSONValue(false));
  // A null pointer means the key is absent: a plan is given no job id, and the queue count below
  // stays at 0.
  EXPECT_EQ(answer.json().get("prompt_id"), nullptr);
  EXPECT_EQ(get(server.port(), "/prompt").json(), JSONValue::parse(R"({"exec_info": {"queue_remaining": 0}})"));
}

TEST_F(GraphRoutes, QueueDeleteCancelsPendingIdsAndSkipsOthers) {
  auto keep = *prompt().json().get("prompt_id")->asString();
  auto drop = *prompt().json().get("prompt_id")->asString();
  // The 7 is not an id string. It is passed over without failing the request, and the valid id
  // behind it is still cancelled.
  EXPECT_EQ(post(server.port(), "/queue", R"({"delete": [7, ")" + drop + R"("]})").status, 200);
  auto pending = *get(server.port(), "/queue").json().get("queue_pending")->asArray();
  ASSERT_EQ(pending.size(), 1u);
  // Element 1 of a pending entry is the prompt id, so this proves that the right one of the two
  // jobs was left.
  EXPECT_EQ(*pending[0].asArray()->at(1).asString(), keep);
  // A job cancelled while pending moves to the history under its id, which the history tests below
  // rely on to get entries without rendering.
  EXPECT_NE(get(server.port(), "/history/" + drop).json().get(drop), nullptr);
  EXPECT_EQ(post(server.port(), "/queue", R"({"clear": true})").status, 200);
  EXPECT_EQ(get(server.port(), "/queue").json().get("queue_pending")->asArray()->size(), 0u);
  // Nothing is rendering and the body is not JSON, yet the interrupt still answers 200.
  EXPECT_EQ(post(server.port(), "/interrupt", "ignored").status, 200);
}

TEST_F(GraphRoutes, HistoryLimitsAndUnknownIds) {
  auto id = *prompt().json().get("prompt_id")->asString();
  post(server.port(), "/queue", R"({"clear": true})");
  // A limit that is not a number does not fail the request, and the one cancelled job is returned.
  // Zero on the next line is a real limit and gives an empty object.
  EXPECT_EQ(get(server.port(), "/history?max_items=abc").json().asObject()->size(), 1u);
  EXPECT_EQ(get(server.port(), "/history?max_items=0").json(), JSONValue(JSONValue::Object{}));
  EXPECT_EQ(get(server.port(), "/history?max_items=-3").status, 200);
  EXPECT_EQ(get(server.port(), "/history/unknown").json(), JSONValue(JSONValue::Object{}));
}

TEST_F(GraphRoutes, QueryNumbersReadAPlusAsTheirSign) {
  prompt();
  prompt();
  post(server.port(), "/queue", R"({"clear": true})");
  // Form decoding turns a bare + into a space, while %2B decodes to a plus. Both have to be read
  // as the number 1: with two jobs in the history, an ignored limit would return two entries and
  // leave "more" unset.
  for (const char* max : {"+1", "%2B1"}) {
    EXPECT_EQ(get(server.port(), std::string("/history?max_items=") + max).json().asObject()->size(), 1u) << max;
    auto jobs = get(server.port(), std::string("/api/jobs?max=") + max).json();
    EXPECT_EQ(jobs.get("jobs")->asArray()->size(), 1u) << max;
    EXPECT_EQ(*jobs.get("more"), JSONValue(true)) << max;
  }
  // In a file name the plus is kept as a character, not turned into a space.
  EXPECT_EQ(get(server.port(), "/view?filename=a+b.png").header("Location"), "/files/output/a+b.png");
}

TEST_F(GraphRoutes, ObjectInfoIsExactAndBeatsAFileOfTheSameName) {
  // The web folder gets a file with the route's name and an index. The route must win for
  // /object_info, while / and /index.html still come from the folder.
  std::filesystem::create_directories(server.data() / "web");
  std::ofstream(server.data() / "web" / "object_info") << "file";
  std::ofstream(server.data() / "web" / "index.html") << "<html>";
  auto all = get(server.port(), "/object_info");
  EXPECT_EQ(all.header("Content-Type"), "application/json");
  EXPECT_NE(all.json().get("SaveAudio"), nullptr);
  EXPECT_NE(get(server.port(), "/object_info/SaveAudio").json().get("SaveAudio"), nullptr);
  // Class names are matched with their case, and a miss is a 404 with an empty body instead of a
  // JSON error.
  auto wrongCase = get(server.port(), "/object_info/saveaudio");
  EXPECT_EQ(wrongCase.status, 404);
  EXPECT_EQ(wrongCase.body, "");
  EXPECT_EQ(get(server.port(), "/").body, "<html>");
  EXPECT_EQ(get(server.port(), "/index.html").body, "<html>");
}

TEST(GraphView, RedirectsToTheFileRoutes) {
  // Builds a context with nothing but the query in it, which is all the function needs to work out
  // the redirect.
  auto location = [](std::map<std::string, std::string> query) {
    server::RequestContext context;
    context.query = std::move(query);
    return server::GraphRoutes::viewLocation(context);
  };
  // Without a type the file is looked for under output. A subfolder becomes a percent-encoded path
  // segment ("a b" to a%20b), and an empty one adds no segment.
  EXPECT_EQ(location({{"filename", "a.png"}}), "/files/output/a.png");
  EXPECT_EQ(location({{"filename", "x.png"}, {"subfolder", "a b"}}), "/files/output/a%20b/x.png");
  EXPECT_EQ(location({{"filename", "a.png"}, {"subfolder", ""}, {"type", "input"}}), "/files/input/a.png");
  // A type without a file route and a missing filename both give no location.
  EXPECT_EQ(location({{"filename", "a.png"}, {"type", "temp"}}), std::nullopt);
  EXPECT_EQ(location({{"subfolder", "a"}}), std::nullopt);
}

TEST_F(GraphRoutes, WebSocketGreetsAndFollowsTheQueue) {
  Socket first(server.port(), "/ws?clientId=me");
  // The greeting is the first message on a new socket, sent before anything changes, and it echoes
  // the clientId as sid.
  auto hello = first.read();
  EXPECT_EQ(hello, JSONValue::parse(R"({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 0},
                                     "paused": true}, "sid": "me"}})"));
  // Every status says whether the queue is paused.
  for (bool paused : {false, true}) {
    // The queue is started first and paused second. It is empty while it runs, and it is paused
    // again before the job further down is posted, so that job stays counted.
    ASSERT_EQ(post(server.port(), paused ? "/api/queue/pause" : "/api/queue/start").status, 200);
    auto status = first.readType("status");
    EXPECT_EQ(*status.get("data")->get("status")->get("paused"), JSONValue(paused));
  }
  {
    // The second socket takes over the same client id while the first is still open.
    Socket second(server.port(), "/ws?clientId=me");
    auto taken = second.read();
    EXPECT_EQ(*taken.get("data")->get("sid")->asString(), "me");
    first.close();
    // Gives the server time to notice the first socket closing. Cleaning up after it must not drop
    // the newer socket of the same id, which still has to hear about the job posted next.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    prompt();
    auto status = second.readType("status");
    EXPECT_EQ(*status.get("data")->get("status")->get("exec_info")->get("queue_remaining")->asInt(), 1);
  }
  // Without a clientId the server makes up a UUID and reports it in the greeting.
  Socket anonymous(server.port(), "/ws");
  auto greeting = anonymous.read();
  EXPECT_TRUE(support::isCanonicalUuid(*greeting.get("data")->get("sid")->asString()));
}
