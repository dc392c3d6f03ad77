/*
 * Takes a tiny song through the whole chain: the HTTP request, the server's plan, the real
 * renderer as worker, and the MP3. start() brings up the server and fills its models folder, and
 * must come before run(), which queues the song and follows the socket to the job's end. One test
 * then fetches the file over HTTP, and the other makes the encoder fail and reads the reported
 * error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ServerHarness.hpp"
#include "Support/Subprocess.hpp"

using namespace harness;
using server::JSONValue;

namespace {

// One second and two steps keep the render short. The client_id is the one run() connects with, so
// the job's messages reach that socket, and node 3 is where the history lists the audio.
const char* kSong =
    R"({"prompt": {"1": {"class_type": "MiniMaxMusic3", "inputs": {"caption": "jazz", "lyrics": "[verse] la la",
        "duration": 1, "steps": 2, "cfg": 1.7, "top_k": 50, "seed": 3}},
        "3": {"class_type": "SaveAudio", "inputs": {"audio": ["1", 0]}}}, "client_id": "song"})";

// The built renderer as the worker, on the tiny music models; the job's end on the socket.
class Music3Song : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> environment = {}) {
    if (::access(VELMORA_BIN, X_OK) != 0) GTEST_SKIP() << "velmora is not built at " << VELMORA_BIN;
    if (::access(MUSIC3_FIXTURE_BIN, X_OK) != 0) GTEST_SKIP() << "no music3-fixture at " << MUSIC3_FIXTURE_BIN;
    // Tiny tensors gain nothing from threads, and idle-waiting workers stall on a loaded machine.
    environment["OMP_NUM_THREADS"] = "1";
    // The server comes first because its data folder decides where the fixture writes. The models
    // need to be there only when the first job is queued.
    server_.emplace(std::vector<std::string>{"--velmora", VELMORA_BIN}, environment);
    support::SpawnOptions fixture;
    fixture.argv = {MUSIC3_FIXTURE_BIN, (server_->data() / "models").string()};
    ASSERT_TRUE(support::runProcess(fixture).status.success());
  }
  // Queues the song and returns its id and the type of the job's last message.
  std::pair<std::string, std::string> run() {
    // Connected before the job is queued, so that its last message can't be missed.
    Socket socket(server_->port(), "/ws?clientId=song");
    auto queued = post(server_->port(), "/prompt", kSong);
    EXPECT_EQ(queued.status, 200) << queued.body;
    const std::string id = *queued.json().get("prompt_id")->asString();
    for (;;) {
      auto message = socket.read();
      const std::string type = *message.get("type")->asString();
      if (type == "execution_success" || type == "execution_error") return {id, type};
    }
  }
  // Empty until start(), so that each test can choose the server's environment.
  std::optional<Server> server_;
};

}  // namespace

TEST_F(Music3Song, PlansRendersAndServesTheMp3) {
  start();
  auto [id, end] = run();
  auto history = get(server_->port(), "/history/" + id).json();
  ASSERT_EQ(end, "execution_success") << history.dump();
  const JSONValue& audio = *history.get(id)->get("outputs")->get("3")->get("audio");
  ASSERT_EQ(audio.asArray()->size(), 1u) << audio.dump();
  const JSONValue& file = audio.asArray()->at(0);
  EXPECT_EQ(*file.get("filename")->asString(), "audio.mp3");
  EXPECT_EQ(*file.get("type")->asString(), "output");
  // The run's folder, used below both in the /view query and in the path on disk.
  const std::string run = *file.get("subfolder")->asString();
  EXPECT_FALSE(run.empty());
  // /view points at the file, which the static route serves.
  auto view = get(server_->port(), "/view?filename=audio.mp3&subfolder=" + run + "&type=output");
  ASSERT_EQ(view.status, 302);
  auto served = get(server_->port(), view.header("Location"));
  EXPECT_EQ(served.status, 200);
  std::ifstream disk(server_->data() / "output" / run / "audio.mp3", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(disk)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty());
  // Compared as a bool so that a failure prints the two sizes instead of the binary contents.
  EXPECT_TRUE(served.body == bytes) << served.body.size() << " bytes served, " << bytes.size() << " on disk";
}

TEST_F(Music3Song, AFailedMp3FailsTheJobWithAPointerToTheLog) {
  // An ffmpeg that fails every encode, first on the worker's search path.
  auto fakes = std::filesystem::temp_directory_path() / ("music3-fake-ffmpeg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(fakes);
  std::ofstream(fakes / "ffmpeg") << "#!/bin/sh\necho 'fake ffmpeg: cannot encode' >&2\nexit 1\n";
  ::chmod((fakes / "ffmpeg").c_str(), 0755);
  // The real PATH stays behind the fake's folder, so other programs are still found.
  start({{"PATH", fakes.string() + ":" + std::getenv("PATH")}});
  auto [id, end] = run();
  // Not before the job has ended, as the worker needs the fake ffmpeg until then.
  std::filesystem::remove_all(fakes);
  EXPECT_EQ(end, "execution_error");
  auto job = get(server_->port(), "/api/jobs/" + id).json();
  EXPECT_EQ(*job.get("status")->asString(), "failed");
  auto history = get(server_->port(), "/history/" + id).json();
  // Each history message is a pair of the event's type and its details, hence at(1) below.
  const JSONValue& details = (*history.get(id)->get("status")->get("messages")->asArray())[0];
  const std::string message = *details.asArray()->at(1).get("exception_message")->asString();
  // The path between the two pieces contains the run's folder, which differs each time, so they
  // are matched separately.
  EXPECT_NE(message.find("finished without "), std::string::npos) << message;
  EXPECT_NE(message.find("/audio.mp3 (see the log for the encode's error)"), std::string::npos) << message;
}
