// The built trevik-agent against fakes of trevik's backend and of the storage service, with the
// real job server (and a fake render worker) as its supervised local backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Fixtures/FakePrograms.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/Subprocess.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/fake_live.hpp"
#include "fakes/multipart.hpp"
#include "fakes/temp_dir.hpp"
#include "outbox.hpp"

#ifndef VELMORA_SERVER_BIN
// Fallback so the file compiles when the build gives no path. The tests that need the server probe
// this path with access() and skip when it can't be executed.
#define VELMORA_SERVER_BIN ""
#endif
#ifndef AGENT_RENDER_FIXTURE_BIN
#define AGENT_RENDER_FIXTURE_BIN ""
#endif

using fakes::Reply;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Ties the fakes together: the claim, the names of the placed input files and the outbox entry all
// carry this id, so the assertions can find each of them by it.
const std::string kAttempt = "e2eattempt0123456789ab";

// Binds to port 0 on loopback, so the kernel picks an unused port, and reads the choice back. The
// socket is closed before returning so that a server can bind the port; the number is a pick, not
// a reservation.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel reports the port in network byte order.
  return ntohs(a.sin_port);
}

// Reads a whole file from a process's /proc folder. A process that is gone gives an empty string
// because the stream never opens, and the callers below rely on that instead of an error. Binary
// mode keeps the NUL bytes of cmdline and environ.
std::string proc_text(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Running: neither gone nor a zombie.
bool running(pid_t pid) {
  // The line looks like "812 (name) S 790 ...", and the name may itself hold spaces and
  // parentheses. Only the last ')' surely ends it, and the state letter stands two characters
  // further on.
  auto stat = proc_text(pid, "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Lists direct children only, by reading the parent pid of each process in /proc. Grandchildren,
// such as a worker started by the job server, are not found from the agent's pid.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    // /proc also holds entries that are not processes, such as "self" and "meminfo"; they would
    // make stoi throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = proc_text(std::stoi(name), "stat");
    auto close = stat.rfind(')');
    // A process may exit between the folder listing and this read, which leaves the text empty.
    if (close == std::string::npos) continue;
    // Skips ") ", so that the stream starts at the state letter and the parent pid follows it: "S
    // 790 ...".
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Splits the kernel's cmdline and environ format, where each entry ends in a NUL. "a\0b\0" gives
// two entries and no empty third, since the loop stops once start reaches the end; an empty
// argument in the middle is kept.
std::vector<std::string> null_separated(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    // A last entry without its NUL runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Polls the condition every 20 ms until it holds or the limit passes. The condition may run many
// times, so any side effect in it is repeated.
bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and even a zero limit tests once.
  return test();
}

// A worker that writes an ffmpeg-made PNG and a preview clip, announces the preview and
// finishes a moment later, so that the agent has time to pass the preview on.
const char* kWorker =
    "on_job() {\n"
    "  ev \"{\\\"event\\\":\\\"started\\\",\\\"id\\\":\\\"$id\\\"}\"\n"
    "  ls \"$out/../../input\" > \"$out/../../inputs-seen.txt\"\n"
    "  ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=64x48:rate=24 -frames:v 12 -pix_fmt yuv420p \"$out/preview.mp4\"\n"
    "  ev \"{\\\"event\\\":\\\"preview\\\",\\\"id\\\":\\\"$id\\\",\\\"step\\\":2,\\\"steps\\\":4,\\\"width\\\":64,\\\"height\\\":48}\"\n"
    "  ffmpeg -nostdin -y -v error -f lavfi -i color=c=green:size=64x48 -frames:v 1 \"$out/image_1.png\"\n"
    "  sleep 3\n"
    "  ev \"{\\\"event\\\":\\\"finished\\\",\\\"id\\\":\\\"$id\\\",\\\"seconds\\\":1}\"\n"
    "}\n";

// A worker whose render runs on in the background (it still reads a cancel line) for a minute.
const char* kLongWorker =
    "on_job() {\n"
    "  ev \"{\\\"event\\\":\\\"started\\\",\\\"id\\\":\\\"$id\\\"}\"\n"
    "  (sleep 60; ev \"{\\\"event\\\":\\\"finished\\\",\\\"id\\\":\\\"$id\\\"}\") &\n"
    "}\n";

// Node 9 saves output 0 of node 3. The 256x256 size matters only to the test with the real worker,
// which checks the preview against it; the fake worker draws 64x48 whatever the graph says.
const char* kGraph =
    R"({"3":{"class_type":"ZImage","inputs":{"prompt":"a fox","width":256,"height":256,"seed":1,"batch":1}},)"
    R"("9":{"class_type":"SaveImage","inputs":{"images":["3",0]}}})";

// trevik's backend, the storage service and a machine with the job server as its backend.
struct Machine {
  // Must stay the first member: the paths below are built from it in their initialisers, and
  // members are initialised in the order they are declared.
  fakes::TempDir dir;
  fakes::FakeBackend convex, storage;
  // Picked once per machine and handed to the agent in COMFYUI_URL. A second start() on the same
  // machine therefore reuses the same port, which the test with the killed agent depends on.
  uint16_t port = free_port();
  fs::path models = dir.path / "models", data = dir.path / "data", log = dir.path / "agent.log";
  std::optional<support::Subprocess> agent;
  // Counts the claim calls, including those answered with null.
  std::atomic<int> claims{0};
  // While true, only the first claim call gets the attempt and later ones get null, so one attempt
  // isn't rendered twice.
  bool claim_once = true;
  // Null gives a claim without a live link. Set it before start() to have the claim carry the
  // link's url, token and topic.
  json live_access = nullptr;
  std::string graph = kGraph;
  std::string job_type = "zimage";
  // Null and an empty array differ here: null makes claim() add the one reference image, an empty
  // array makes a claim without inputs.
  json media;
  // Passed to the agent as VELMORA_BIN. A test that wants the real worker replaces it before
  // start(), which reads it when it builds the environment.
  std::string worker = (dir.path / "bin/velmora").string();
  // The job server as the agent starts it, with no memory floor: these workers need next to
  // nothing, and what else the machine runs must not stop them.
  fs::path server_bin = dir.path / "bin/velmora-server";

  // Lays out the model files, the scripts and the default answers of both fakes, but starts no
  // agent. A test can thus still change fields, handlers and the view before it calls start(). The
  // handlers capture this, so a Machine has to stay where it was built.
  explicit Machine(const std::string& worker_body = kWorker) {
    std::filesystem::create_directories(models);
    for (auto file : {"text_encoders/qwen_3_4b.safetensors", "diffusion_models/zit/z_image_turbo_bf16.safetensors",
                      "vae/ae.safetensors"})
      dir.write("models/" + std::string(file), "x");
    dir.write("VERSION", "1.2.3\n");
    fixtures::writeScript(dir.path / "bin/velmora", fixtures::fakeWorkerScript(worker_body));
    // exec replaces the shell, so the process the agent spawned becomes the server itself, with
    // the same pid. That is why server() can find it among the agent's children. The extra flag
    // comes after the agent's own arguments.
    fixtures::writeScript(server_bin, std::string("exec '") + VELMORA_SERVER_BIN + "' \"$@\" --mem-floor-gb 0\n");
    // Whatever is not the reference image gets a plain 200, which also covers the PUTs to the
    // upload addresses handed out below.
    storage.on_http([this](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
      if (target == "/media/ref.png") return {200, "PNGBYTES", "image/png"};
      return {200, "ok", "text/plain"};
    });
    // Functions not named here are answered with null. The upload addresses are fixed, one for
    // each kind of upload, so tests can tell the uploads apart by their target alone.
    convex.on_function([this](const fakes::Call& c) {
      if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
      // The increment stands on the left of the "or", so it happens on every call. With claim_once
      // the first call sees 0 and gets the attempt, the second sees 1 and gets null.
      if (c.path == "trevik/agent:claim") return Reply::of(claims++ == 0 || !claim_once ? claim() : json(nullptr));
      if (c.path == "trevik/agent:outputUploadUrl") return Reply::of({{"url", storage.url() + "/put/out"}, {"objectKey", "out-1"}});
      if (c.path == "trevik/agent:previewUploadUrl") return Reply::of({{"url", storage.url() + "/put/prev"}, {"objectKey", "prev-1"}});
      if (c.path == "trevik/agent:livePreviewUploadUrl")
        return Reply::of({{"url", storage.url() + "/put/live"}, {"objectKey", "live-1"}});
      if (c.path == "trevik/agent:attemptSucceeded") {
        // Holding the answer back keeps the result undelivered for 800 ms after the call is
        // recorded. In that time a test can still see the entry in the outbox.
        auto r = Reply::of(nullptr);
        r.delay = std::chrono::milliseconds(800);
        return r;
      }
      return Reply::of(nullptr);
    });
    set_view(json::object());
  }
  // The machine's view: one attempt to claim, nothing to cancel or fetch, unless `changes` says.
  void set_view(const json& changes) {
    // Each call starts again from these defaults, so changes from an earlier call are not carried
    // over and must be repeated.
    json view = {{"machineId", "m1"}, {"name", "box"}, {"knownFiles", json::array()}, {"claimable", 1},
                 {"cancel", json::array()}, {"downloads", json::array()}};
    // Replaces whole top-level keys: {"claimable": 0} changes that one and leaves the others,
    // while a new "cancel" list takes the place of the empty one.
    view.update(changes);
    convex.set_query("trevik/agent:view", view);
  }
  // Runs before any member is destroyed, so the agent is killed while the fakes and the folder
  // still exist. A process already reaped is left alone, since its pid may belong to another by
  // then.
  ~Machine() {
    if (agent && !agent->reaped()) agent->kill();
  }
  // Built anew for each granted claim from the current fields, so changes to graph, media, job
  // type or live access made before start() take effect.
  json claim() const {
    // The reference image is stored under a name that starts with the attempt id; the tests look
    // for that name in the server's input folder.
    json placed = media.is_null() ? json::array({{{"field", "image"}, {"objectKey", "k"}, {"filename", kAttempt + "-image-0.png"},
                                                  {"url", storage.url() + "/media/ref.png"}}})
                                  : media;
    return {{"attemptId", kAttempt}, {"jobId", "j1"}, {"jobType", job_type}, {"version", 1}, {"graph", graph},
            {"media", placed},
            {"timeoutSec", 600}, {"live", live_access}};
  }
  // Starts an agent against the fakes; entries in extra win over the defaults. It may be called
  // again after the earlier agent was killed: the new process replaces the old one in the field,
  // and the shell truncates the log, so output() then shows the latest agent only.
  void start(std::map<std::string, std::string> extra = {}) {
    support::SpawnOptions o;
    // The shell is there only to redirect the output to the log. Through exec the agent takes over
    // its pid, so signals and children_of() reach the agent and not a shell. TREVIK_AGENT_BIN must
    // be set in the environment of the test run.
    o.argv = {"sh", "-c", "exec \"$0\" > \"$1\" 2>&1", getenv("TREVIK_AGENT_BIN"), log.string()};
    o.stdinMode = support::StreamMode::null;
    o.setEnvironment = {{"TREVIK_MACHINE_KEY", "mk-secret"}, {"TREVIK_CONVEX_URL", convex.url()},
                        {"COMFYUI_URL", "http://127.0.0.1:" + std::to_string(port)}, {"TREVIK_AGENT_BACKEND", "velmora"},
                        {"VELMORA_SERVER_BIN", server_bin.string()}, {"VELMORA_BIN", worker},
                        {"VELMORA_DATA", data.string()}, {"TREVIK_MODELS_DIR", models.string()},
                        {"VELMORA_VERSION_FILE", (dir.path / "VERSION").string()}, {"VELMORA_SERVER_TOKEN", "srv-token"},
                        {"TREVIK_PARENT_PID", std::to_string(::getpid())}, {"SPDLOG_LEVEL", "info"}};
    for (auto& [k, v] : extra) o.setEnvironment[k] = v;
    // Keeps values set in the shell that runs the tests from reaching the agent.
    o.unsetEnvironment = {"TREVIK_GLOBAL", "START_COMFYUI", "TREVIK_CLAIM_SOCKET"};
    agent.emplace(support::Subprocess::spawn(o));
  }
  std::string output() const {
    std::ifstream in(log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Finds the agent's child whose command line begins with the server's path. It gives nothing
  // while the wrapper script has not yet reached its exec, so tests wait for the "is up" log line
  // first. An agent must have been started.
  std::optional<pid_t> server() const {
    for (auto pid : children_of(agent->pid()))
      if (proc_text(pid, "cmdline").rfind(VELMORA_SERVER_BIN, 0) == 0) return pid;
    return std::nullopt;
  }
  // This agent's outbox: its entries are named after its backend and machine key.
  agent::outbox::Outbox own_outbox() const {
    // The owner has to be computed from the same backend address and machine key that start()
    // passes, or this would name other entries than the agent's.
    return agent::outbox::Outbox(models, agent::outbox::Outbox::owner_of(convex.url(), "mk-secret"));
  }
  // Returns copies of the arguments of the calls recorded so far; calls that arrive later do not
  // show up in the result.
  std::vector<json> args_of(const std::string& path) const {
    std::vector<json> out;
    for (auto& c : convex.calls_to(path)) out.push_back(c.args);
    return out;
  }
};

// The attempt has been submitted and is followed.
bool rendering(const Machine& m) {
  // Relies on progress that goes through trevik's function, so it suits claims without a live
  // link. Tests use it to be sure the job has reached the server before they cancel or kill
  // something.
  for (auto& p : m.args_of("trevik/agent:attemptProgress"))
    if (p["detail"] == "rendering") return true;
  return false;
}

}  // namespace

// Follows one attempt from claim to clean-up: first the server's process as /proc shows it, then
// the calls and uploads the fakes recorded, then the deleted files, and last an orderly stop.
TEST(AgentEndToEnd, RendersOnTheSupervisedJobServerAndDeliversOutputsPreviewsAndTheResult) {
  if (::access(VELMORA_SERVER_BIN, X_OK) != 0) GTEST_SKIP() << "velmora-server is not built";
  Machine m;
  m.start();
  ASSERT_TRUE(eventually([&] { return m.output().find("velmora-server is up") != std::string::npos; })) << m.output();
  auto server = m.server();
  ASSERT_TRUE(server);
  auto argv = null_separated(proc_text(*server, "cmdline"));
  // All but the last two arguments come from the agent; the memory floor is added by the wrapper
  // script.
  EXPECT_EQ(argv, (std::vector<std::string>{VELMORA_SERVER_BIN, "--host", "127.0.0.1", "--port", std::to_string(m.port),
                                            "--data", m.data.string(), "--models", m.models.string(), "--download-models",
                                            "off", "--mem-floor-gb", "0"}));
  // The environment as it was when the server was executed.
  auto env = null_separated(proc_text(*server, "environ"));
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("VELMORA_SERVER_TOKEN=srv-token"));
  // The server watches the agent's pid, not the pid of this test, which start() gave the agent as
  // its own parent.
  EXPECT_TRUE(has("VELMORA_PARENT_PID=" + std::to_string(m.agent->pid())));
  // The machine key belongs to the agent alone and must not be handed down to the server.
  for (auto& e : env) EXPECT_EQ(e.rfind("TREVIK_MACHINE_KEY=", 0), std::string::npos) << e;
  // The server leads a process group of its own, so a signal sent to the agent's group does not
  // reach it.
  EXPECT_EQ(::getpgid(*server), *server);

  ASSERT_TRUE(eventually([&] { return !m.convex.calls_to("trevik/agent:attemptSucceeded").empty(); }, std::chrono::seconds(60)))
      << m.output();
  // The call is recorded but its answer is still held back, so the entry must exist at this
  // moment. Without the delay in the handler this check would race with the removal.
  auto outbox = *m.own_outbox().path(kAttempt);
  EXPECT_TRUE(fs::exists(outbox));
  auto succeeded = m.args_of("trevik/agent:attemptSucceeded")[0];
  ASSERT_EQ(succeeded["outputs"].size(), 1u) << succeeded.dump();
  auto record = succeeded["outputs"][0];
  EXPECT_EQ(record["kind"], "image");
  EXPECT_EQ(record["objectKey"], "out-1");
  EXPECT_EQ(record["filename"], "image_1.png");
  EXPECT_EQ(record["contentType"], "image/png");
  // The still preview has its own upload and key, and keeps the 64x48 of the image because the
  // expected size is the same.
  EXPECT_EQ(record["preview"]["objectKey"], "prev-1");
  EXPECT_EQ(record["preview"]["width"], 64);
  EXPECT_EQ(record["preview"]["height"], 48);

  // The worker saw the media input placed in the server's own input folder.
  EXPECT_EQ(support::readFile(m.data / "inputs-seen.txt"), kAttempt + "-image-0.png\n");
  auto progress = m.args_of("trevik/agent:attemptProgress");
  ASSERT_FALSE(progress.empty());
  // The first report comes before the inputs are placed, so it must not yet speak of rendering.
  EXPECT_EQ(progress[0]["detail"], "preparing inputs");
  EXPECT_EQ(m.args_of("trevik/agent:attemptUploading").size(), 1u);
  auto url_ask = m.args_of("trevik/agent:outputUploadUrl");
  ASSERT_EQ(url_ask.size(), 1u);
  EXPECT_EQ(url_ask[0]["filename"], "image_1.png");
  EXPECT_EQ(url_ask[0]["contentType"], "image/png");
  // The size announced when asking for the upload address must equal the one reported with the
  // result.
  EXPECT_EQ(url_ask[0]["bytes"], record["bytes"]);
  // The worker announces one preview, so exactly one must arrive. Step, width and height are the
  // numbers from the worker's event, passed through unchanged.
  auto shown = m.args_of("trevik/agent:attemptPreview");
  ASSERT_EQ(shown.size(), 1u) << m.output();
  EXPECT_EQ(shown[0]["attemptId"], kAttempt);
  EXPECT_EQ(shown[0]["objectKey"], "live-1");
  EXPECT_EQ(shown[0]["step"], 2);
  EXPECT_EQ(shown[0]["width"], 64);
  EXPECT_EQ(shown[0]["height"], 48);

  // Keyed by target, so a repeated PUT to the same address would overwrite the earlier one. The
  // three entries are the output, its still preview and the live preview.
  std::map<std::string, fakes::HttpRequest> puts;
  for (auto& r : m.storage.http_requests())
    if (r.method == "PUT") puts[r.target] = r;
  ASSERT_EQ(puts.size(), 3u);
  for (auto& [target, r] : puts) {
    EXPECT_EQ(r.headers["range"], "bytes=0-") << target;
    EXPECT_EQ(r.headers["x-uploadthing-version"], "7.7.4") << target;
    // The length covers the whole multipart body, not just the file inside it.
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size())) << target;
  }
  // The output keeps its own file name, while the previews go up under fixed names: a WebP for the
  // finished image, an MP4 for the live one.
  EXPECT_NE(puts["/put/out"].body.find("name=\"file\"; filename=\"image_1.png\""), std::string::npos);
  EXPECT_NE(puts["/put/prev"].body.find("filename=\"preview.webp\""), std::string::npos);
  EXPECT_NE(puts["/put/live"].body.find("filename=\"preview.mp4\""), std::string::npos);

  // The outbox entry goes once trevik took the result; inputs and outputs are gone.
  ASSERT_TRUE(eventually([&] { return !fs::exists(outbox); }));
  // Checked without waiting, so the input has to be gone by the time the outbox entry is.
  EXPECT_FALSE(fs::exists(m.data / "input" / (kAttempt + "-image-0.png")));
  size_t left = 0;
  // Each match adds 1. The search is recursive, so it finds the image in whatever subfolder the
  // job was given.
  for (auto& e : fs::recursive_directory_iterator(m.data / "output"))
    left += e.path().filename() == "image_1.png";
  EXPECT_EQ(left, 0u);

  // An orderly stop has three signs: exit code 0, the log line about stopping the server, and the
  // server's process gone.
  m.agent->signal(SIGTERM);
  auto status = m.agent->waitFor(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << m.output();
  EXPECT_NE(m.output().find("stopped velmora-server"), std::string::npos) << m.output();
  EXPECT_TRUE(eventually([&] { return !running(*server); }, std::chrono::seconds(5)));
}

// The agent gets no chance to stop its child here, so the server has to notice by itself that the
// agent is gone.
TEST(AgentEndToEnd, TheJobServerLeavesSoonAfterTheAgentIsKilled) {
  if (::access(VELMORA_SERVER_BIN, X_OK) != 0) GTEST_SKIP() << "velmora-server is not built";
  Machine m;
  // Nothing to claim, so the server is idle when the agent dies and no render can hold it up.
  m.convex.set_query("trevik/agent:view", {{"machineId", "m1"}, {"name", "box"}, {"knownFiles", json::array()},
                                           {"claimable", 0}, {"cancel", json::array()}, {"downloads", json::array()}});
  m.start();
  ASSERT_TRUE(eventually([&] { return m.output().find("velmora-server is up") != std::string::npos; })) << m.output();
  auto server = m.server();
  ASSERT_TRUE(server);
  m.agent->kill();
  auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !running(*server); }, std::chrono::seconds(10)));
  // The wait above is looser than this limit on purpose of telling two failures apart: a server
  // that leaves late fails only here, one that never leaves fails both checks.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(4));
}

namespace {

// A ComfyUI stand-in on the standard library: records its argv, the prompt bodies and the input
// folder as the prompt arrived, takes uploads, and "renders" by copying a PNG into the output
// folder it was given.
const char* kMainPy = R"PY(
import json, os, sys, shutil, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv
json.dump(args, open(os.path.join(here, "argv.json"), "w"))
port = int(args[args.index("--port") + 1])
outputs = args[args.index("--output-directory") + 1]
inputs = os.path.join(here, "input")
os.makedirs(inputs, exist_ok=True)
done = {}

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def answer(self, status, body, kind="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        path = urllib.parse.urlparse(self.path)
        if path.path == "/" :
            return self.answer(200, b"ok", "text/html")
        if path.path == "/object_info":
            return self.answer(200, {"SaveImage": {}, "LoadImage": {}})
        if path.path == "/system_stats":
            return self.answer(200, {"system": {"comfyui_version": "0.3.9"}, "devices": []})
        if path.path == "/queue":
            return self.answer(200, {"queue_running": [], "queue_pending": []})
        if path.path.startswith("/history/"):
            pid = path.path[len("/history/"):]
            if pid in done:
                return self.answer(200, {pid: {"status": {"status_str": "success", "completed": True},
                                               "outputs": {"9": {"images": [{"filename": "img_00001_.png", "subfolder": "", "type": "output"}]}}}})
            return self.answer(200, {})
        if path.path == "/view":
            with open(os.path.join(here, "views.log"), "a") as f:
                f.write(self.path + "\n")
        self.answer(404, {"error": "no"})
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        path = urllib.parse.urlparse(self.path).path
        if path == "/upload/image":
            marker = b'filename="'
            start = body.index(marker) + len(marker)
            name = body[start:body.index(b'"', start)].decode()
            data = body[body.index(b"\r\n\r\n", start) + 4:]
            data = data[:data.index(b"\r\n--")]
            open(os.path.join(inputs, name), "wb").write(data)
            with open(os.path.join(here, "uploads.log"), "a") as f:
                f.write(name + "\n")
            return self.answer(200, {"name": name, "subfolder": "", "type": "input"})
        if path == "/prompt":
            prompt = json.loads(body)
            record = {"body": prompt, "inputs": sorted(os.listdir(inputs))}
            with open(os.path.join(here, "prompts.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
            shutil.copy(os.path.join(here, "fixture.png"), os.path.join(outputs, "img_00001_.png"))
            done[prompt["prompt_id"]] = True
            return self.answer(200, {"prompt_id": prompt["prompt_id"], "number": 1, "node_errors": {}})
        self.answer(200, {})

ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

}  // namespace

TEST(AgentEndToEnd, StartsComfyUiAndReadsItsOutputsWhereItWritesThem) {
  Machine m;
  auto comfy = m.dir.path / "comfy";
  auto root = m.dir.path / "trevik";
  m.dir.write("comfy/main.py", kMainPy);
  support::SpawnOptions png;
  png.argv = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:size=80x40", "-frames:v", "1",
              (comfy / "fixture.png").string()};
  ASSERT_TRUE(support::runProcess(png).status.success());
  // Replaces the handler from the constructor, since this claim also asks for a clip.
  m.storage.on_http([](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    if (target == "/media/ref.png") return {200, "PNGBYTES", "image/png"};
    if (target == "/media/clip.mp4") return {200, "MP4BYTES", "video/mp4"};
    return {200, "ok", "text/plain"};
  });
  // Taken while media is still null, so it already holds the reference image; the clip is added as
  // a second input.
  json claim = m.claim();
  claim["media"].push_back({{"field", "video"}, {"objectKey", "k2"}, {"filename", kAttempt + "-video-1.mp4"},
                            {"url", m.storage.url() + "/media/clip.mp4"}});
  // Replaces the default handler as well. The claim is captured by reference and has to be
  // complete before start().
  m.convex.on_function([&](const fakes::Call& c) {
    if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
    if (c.path == "trevik/agent:claim") return Reply::of(m.claims++ == 0 ? claim : json(nullptr));
    if (c.path == "trevik/agent:outputUploadUrl") return Reply::of({{"url", m.storage.url() + "/put/out"}, {"objectKey", "out-1"}});
    if (c.path == "trevik/agent:previewUploadUrl") return Reply::of({{"url", m.storage.url() + "/put/prev"}, {"objectKey", "prev-1"}});
    return Reply::of(nullptr);
  });
  m.start({{"TREVIK_AGENT_BACKEND", "comfyui"}, {"COMFYUI_DIR", comfy.string()}, {"TREVIK_ROOT", root.string()}});
  ASSERT_TRUE(eventually([&] { return !m.convex.calls_to("trevik/agent:attemptSucceeded").empty(); }, std::chrono::seconds(60)))
      << m.output();

  // The script is named without a folder, so the agent must run it from inside the ComfyUI folder.
  auto argv = json::parse(support::readFile(comfy / "argv.json"));
  EXPECT_EQ(argv, json({"main.py", "--listen", "127.0.0.1", "--port", std::to_string(m.port), "--disable-auto-launch",
                        "--output-directory", (root / "outputs").string(), "--extra-model-paths-config",
                        (root / "extra_model_paths.yaml").string()}));
  auto yaml = support::readFile(root / "extra_model_paths.yaml");
  // Pins the length of the generated file; a line added to or dropped from it changes this count.
  EXPECT_EQ(std::count(yaml.begin(), yaml.end(), '\n'), 28);
  EXPECT_NE(yaml.find("    base_path: " + m.models.string() + "\n"), std::string::npos);

  // Parsing the whole log as one document also proves there was a single prompt: a second line
  // would make the parser throw.
  auto prompt = json::parse(support::readFile(comfy / "prompts.jsonl"));
  EXPECT_FALSE(prompt["body"].contains("extra_data"));
  EXPECT_EQ(prompt["body"]["prompt_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(prompt["inputs"], json({kAttempt + "-image-0.png", kAttempt + "-video-1.mp4"}));
  // The image went through the upload, the clip straight into the folder; both are gone after.
  EXPECT_EQ(support::readFile(comfy / "uploads.log"), kAttempt + "-image-0.png\n");
  EXPECT_FALSE(fs::exists(comfy / "input" / (kAttempt + "-image-0.png")));
  EXPECT_FALSE(fs::exists(comfy / "input" / (kAttempt + "-video-1.mp4")));

  auto record = m.args_of("trevik/agent:attemptSucceeded")[0]["outputs"][0];
  EXPECT_EQ(record["filename"], "img_00001_.png");
  // The size matches the file that was copied, so the full output was found in the folder named on
  // the command line.
  EXPECT_EQ(record["bytes"], fs::file_size(comfy / "fixture.png"));
  EXPECT_EQ(record["preview"]["width"], 80);
  EXPECT_FALSE(fs::exists(comfy / "views.log"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(root / "outputs/img_00001_.png"); }));
  EXPECT_TRUE(m.convex.calls_to("trevik/agent:livePreviewUploadUrl").empty());

  m.agent->signal(SIGTERM);
  auto status = m.agent->waitFor(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(m.output().find("stopped ComfyUI"), std::string::npos);
}

// With a live link in the claim, progress should travel as frames on that link and trevik's
// progress function should stay almost unused.
TEST(AgentEndToEnd, ALiveClaimPublishesOnTheLiveLinkAndLeavesTreviksProgressAlone) {
  if (::access(VELMORA_SERVER_BIN, X_OK) != 0) GTEST_SKIP() << "velmora-server is not built";
  // Declared before the machine, so it is destroyed after it and still stands when the agent is
  // killed.
  fakes::FakeLive service;
  Machine m;
  m.live_access = {{"url", service.url()}, {"token", "live-token"}, {"topic", "topic-1"}};
  m.start();
  ASSERT_TRUE(eventually([&] { return !m.convex.calls_to("trevik/agent:attemptSucceeded").empty(); }, std::chrono::seconds(60)))
      << m.output();
  // The result may be recorded before the link's last frame arrives, so the closing "del" needs a
  // wait of its own.
  ASSERT_TRUE(eventually([&] {
    auto f = service.frames();
    return !f.empty() && f.back().text.find("\"op\":\"del\"") != std::string::npos;
  }));
  auto frames = service.frames();
  // Authentication has to be the very first frame, ahead of any progress.
  EXPECT_EQ(frames.front().text, R"({"op":"auth","token":"live-token"})");
  size_t pubs = 0;
  for (auto& f : frames) {
    auto j = json::parse(f.text);
    if (j["op"] != "pub") continue;
    ++pubs;
    EXPECT_EQ(j["topic"], "topic-1");
    EXPECT_EQ(j["key"], "progress");
    EXPECT_EQ(j["value"]["attemptId"], kAttempt);
    EXPECT_TRUE(j["value"]["progress"].is_number());
    EXPECT_TRUE(j["value"]["detail"].is_string());
  }
  // Counts only the "pub" frames; one alone would not show that progress keeps flowing.
  EXPECT_GE(pubs, 2u);
  EXPECT_EQ(frames.back().text, R"({"op":"del","topic":"topic-1","key":"progress"})");
  // Only what went out before the link was up reaches trevik.
  EXPECT_LE(m.args_of("trevik/agent:attemptProgress").size(), 2u);
}

// The worker runs for a minute, so the attempt can't finish by itself before the cancel has had
// time to work.
TEST(AgentEndToEnd, ACancelledAttemptIsTakenOffTheServerAndFailedAsCanceled) {
  if (::access(VELMORA_SERVER_BIN, X_OK) != 0) GTEST_SKIP() << "velmora-server is not built";
  Machine m(kLongWorker);
  m.start();
  // cref is needed because bind would otherwise copy the Machine, which holds atomics and a
  // running process.
  ASSERT_TRUE(eventually(std::bind(rendering, std::cref(m)), std::chrono::seconds(60))) << m.output();
  // Claimable drops to 0 along with the cancel, so the agent isn't invited to claim more work.
  m.convex.set_query("trevik/agent:view", {{"machineId", "m1"}, {"name", "box"}, {"knownFiles", json::array()},
                                           {"claimable", 0}, {"cancel", json::array({kAttempt})},
                                           {"downloads", json::array()}});
  ASSERT_TRUE(eventually([&] { return !m.convex.calls_to("trevik/agent:attemptFailed").empty(); })) << m.output();
  EXPECT_EQ(m.args_of("trevik/agent:attemptFailed")[0]["error"], "canceled");
  EXPECT_TRUE(m.convex.calls_to("trevik/agent:attemptSucceeded").empty());
}

// Runs the real worker on model files of one byte each, so the render can't succeed and the error
// text and job log come from the real program.
TEST(AgentEndToEnd, TheRealWorkersFailureReachesTrevikWithTheJobsLog) {
  if (::access(VELMORA_SERVER_BIN, X_OK) != 0 || ::access(VELMORA_BIN, X_OK) != 0) GTEST_SKIP() << "not built";
  Machine m;
  m.worker = VELMORA_BIN;
  for (auto file : {"text_encoders/minimax_music3_text_encoder_pruned_int8_convrot.safetensors",
                    "diffusion_models/minimax_music3_dit_int8_convrot.safetensors", "vae/minimax_music3_dav.safetensors"})
    m.dir.write("models/" + std::string(file), "x");
  m.graph = R"({"1":{"class_type":"MiniMaxMusic3","inputs":{"caption":"jazz","lyrics":"la la","duration":120,"steps":50,)"
            R"("cfg":3.5,"top_k":200,"seed":42}},"3":{"class_type":"SaveAudio","inputs":{"audio":["1",0]}}})";
  m.start();
  // Waits for the log and then reads the failure without waiting, so the failure has to be
  // reported no later than the log.
  ASSERT_TRUE(eventually([&] { return !m.convex.calls_to("trevik/agent:attemptLog").empty(); }, std::chrono::seconds(90)))
      << m.output();
  auto failed = m.args_of("trevik/agent:attemptFailed");
  ASSERT_EQ(failed.size(), 1u);
  auto error = failed[0]["error"].get<std::string>();
  // Compares only the beginning, which names the node and its type; the rest is the worker's own
  // message.
  EXPECT_EQ(error.rfind("velmora-server failed in node 1 (MiniMaxMusic3): ", 0), 0u) << error;
  auto log = m.args_of("trevik/agent:attemptLog")[0];
  EXPECT_EQ(log["error"], error);
  EXPECT_FALSE(log["log"].get<std::string>().empty());
}


// Two clips are joined with 8 frames trimmed at the join. One clip has sound and the other none,
// which checks that the reel still gets a single audio track.
TEST(AgentEndToEnd, AStitchClaimJoinsItsClipsIntoOneDeliveredReel) {
  if (::access(VELMORA_SERVER_BIN, X_OK) != 0) GTEST_SKIP() << "velmora-server is not built";
  Machine m;
  // The same spec is reused and changed between the clips: first 48 frames with two seconds of
  // sound, then 72 frames without any.
  fixtures::ClipSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.sampleRate = 44100;
  spec.frames = 48;
  spec.audioSeconds = 2;
  auto sound = support::readFile(fixtures::makeClip(m.dir.path / "clip-a.mp4", spec));
  spec.frames = 72;
  spec.audioSeconds = 0;
  auto silent = support::readFile(fixtures::makeClip(m.dir.path / "clip-b.mp4", spec));
  m.storage.on_http([&](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    if (target == "/media/a.mp4") return {200, sound, "video/mp4"};
    if (target == "/media/b.mp4") return {200, silent, "video/mp4"};
    return {200, "ok", "text/plain"};
  });
  auto a = kAttempt + "-clip-0.mp4", b = kAttempt + "-clip-1.mp4";
  m.job_type = "h3-stitch";
  // The names in "clips" must equal the file names in the media list below, since they are how the
  // node finds the placed inputs.
  m.graph = R"({"1":{"class_type":"TrevikStitch","inputs":{"clips":[")" + a + R"(",")" + b + R"("],"trim_frames":8}}})";
  m.media = json::array({{{"field", "clips"}, {"objectKey", "ka"}, {"filename", a}, {"url", m.storage.url() + "/media/a.mp4"}},
                         {{"field", "clips"}, {"objectKey", "kb"}, {"filename", b}, {"url", m.storage.url() + "/media/b.mp4"}}});
  m.start();
  ASSERT_TRUE(eventually([&] { return !m.convex.calls_to("trevik/agent:attemptSucceeded").empty(); }, std::chrono::seconds(90)))
      << m.output();

  auto record = m.args_of("trevik/agent:attemptSucceeded")[0]["outputs"][0];
  EXPECT_EQ(record["kind"], "video");
  EXPECT_EQ(record["filename"], kAttempt + "-reel.mp4");
  EXPECT_EQ(record["contentType"], "video/mp4");
  EXPECT_EQ(record["preview"]["width"], 64);
  EXPECT_EQ(record["preview"]["height"], 48);
  EXPECT_NE(m.output().find("stitching attempt=" + kAttempt + " clips=2"), std::string::npos);

  std::string reel_body;
  for (auto& r : m.storage.http_requests())
    if (r.method == "PUT" && r.target == "/put/out") reel_body = r.body;
  auto reel = m.dir.path / "delivered.mp4";
  // The stored request is a multipart body, so the file is cut out of it before it can be measured
  // and probed.
  m.dir.write("delivered.mp4", fakes::file_part(reel_body));
  EXPECT_EQ(fs::file_size(reel), record["bytes"].get<uint64_t>());
  // 48 + 72 - 8 = 112 video frames, so the trim is applied once for the two clips.
  EXPECT_EQ(fixtures::probeText(reel, {"-count_packets", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,nb_read_packets,avg_frame_rate", "-of", "csv=p=0"}),
            "h264,24/1,112\n");
  EXPECT_EQ(fixtures::probeText(reel, {"-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                              "csv=p=0"}),
            "aac,44100,2\n");
  // 112 frames at 24 per second last 4.667 seconds. The tolerance of 0.03 is less than one frame,
  // which lasts about 0.042.
  EXPECT_NEAR(std::stod(fixtures::probeText(reel, {"-show_entries", "format=duration", "-of", "csv=p=0"})), 4.667, 0.03);

  // The clips and the reel leave the input folder.
  EXPECT_TRUE(eventually([&] { return !fs::exists(m.data / "input" / (kAttempt + "-reel.mp4")); }));
  EXPECT_FALSE(fs::exists(m.data / "input" / a));
  EXPECT_FALSE(fs::exists(m.data / "input" / b));
}

namespace {

// Moves on by one character after each match, so overlapping matches would count too; for the log
// lines searched here that makes no difference.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// Two agents run one after the other on the same machine. The first is killed while rendering; the
// second knows nothing of the attempt that trevik still lists as running, and has to fail it
// exactly once.
TEST(AgentEndToEnd, AKilledAgentMidRenderLeavesNothingAndTheNextAgentFailsTheAttemptOnce) {
  if (::access(VELMORA_SERVER_BIN, X_OK) != 0) GTEST_SKIP() << "velmora-server is not built";
  Machine m(kLongWorker);
  // No parent to watch: the server must still leave with the agent that started it.
  m.start({{"TREVIK_PARENT_PID", ""}});
  ASSERT_TRUE(eventually(std::bind(rendering, std::cref(m)), std::chrono::seconds(60))) << m.output();
  auto server = m.server();
  ASSERT_TRUE(server);
  // Set before the kill, so the next agent finds the attempt listed as running and nothing to
  // claim from its first view on.
  m.set_view({{"claimable", 0}, {"running", {kAttempt}}});
  m.agent->kill();
  EXPECT_TRUE(eventually([&] { return !running(*server); }, std::chrono::seconds(5)));

  // The next agent's server takes the same port at once.
  m.start({{"TREVIK_PARENT_PID", ""}});
  // The log was truncated by the second start, so this line can only come from the new agent.
  ASSERT_TRUE(eventually([&] { return m.output().find("velmora-server is up") != std::string::npos; })) << m.output();
  // A restart would mean that the new server could not keep running at its first try, for example
  // because the old one still held the port.
  EXPECT_EQ(m.output().find("restarting velmora-server"), std::string::npos) << m.output();
  // The attempt it does not hold is failed once it has seen it in two views in a row.
  int views = 0;
  ASSERT_TRUE(eventually([&] {
    // Polling drives the test here: each round publishes a view with a new name, so every one
    // differs from the last, and leaves 200 ms for the agent to act on it.
    m.set_view({{"claimable", 0}, {"running", {kAttempt}}, {"name", "box " + std::to_string(++views)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return !m.convex.calls_to("trevik/agent:attemptFailed").empty();
  })) << m.output();
  // Three further views still list the attempt. An agent that forgot it had already reported the
  // failure would send it again here.
  for (int i = 0; i < 3; ++i) {
    m.set_view({{"claimable", 0}, {"running", {kAttempt}}, {"name", "box " + std::to_string(++views)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto failed = m.args_of("trevik/agent:attemptFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "the agent isn't running this attempt");
  EXPECT_TRUE(m.convex.calls_to("trevik/agent:attemptSucceeded").empty());
}

// Only the server dies this time. The same agent must restart it and fail the attempt that was
// lost with it.
TEST(AgentEndToEnd, AServerKilledMidRenderIsBackAtOnceAndTheAttemptFailsOnce) {
  if (::access(VELMORA_SERVER_BIN, X_OK) != 0) GTEST_SKIP() << "velmora-server is not built";
  Machine m(kLongWorker);
  m.start();
  ASSERT_TRUE(eventually(std::bind(rendering, std::cref(m)), std::chrono::seconds(60))) << m.output();
  auto server = m.server();
  ASSERT_TRUE(server);
  ::kill(*server, SIGKILL);
  // Restarted without delay; the orphaned worker holds no socket of the old server's.
  ASSERT_TRUE(eventually([&] { return count_of(m.output(), "velmora-server is up") == 2; })) << m.output();
  // A delay of 0ns means the first restart is immediate, and the count of one means it took a
  // single try.
  EXPECT_EQ(count_of(m.output(), "restarting velmora-server in 0ns"), 1u) << m.output();
  EXPECT_EQ(m.output().find("in use"), std::string::npos) << m.output();
  ASSERT_TRUE(eventually([&] { return !m.convex.calls_to("trevik/agent:attemptFailed").empty(); },
                         std::chrono::seconds(30)))
      << m.output();
  // Leaves time for a second report to arrive before the calls are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(m.convex.calls_to("trevik/agent:attemptFailed").size(), 1u);
  EXPECT_TRUE(m.convex.calls_to("trevik/agent:attemptSucceeded").empty());
}

// Starts with a finished result on disk, as an earlier agent would have left it. No job server is
// involved, so the test needs no built server.
TEST(AgentEndToEnd, AResultLeftInTheOutboxIsSentOnceAndNeverAlsoFailed) {
  Machine m;
  nlohmann::ordered_json result{{"attemptId", kAttempt}, {"outputs", json::array()}};
  // Must be saved before start(), so that the agent finds the entry when it comes up.
  m.own_outbox().save(kAttempt, result);
  // trevik still lists the attempt as running here, and takes its time over the result.
  m.set_view({{"claimable", 0}, {"running", {kAttempt}}});
  // The fake backend also plays the render backend here: COMFYUI_URL points to it below, and
  // /object_info is the one path it answers.
  m.convex.on_http([](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    return target == "/object_info" ? fakes::HttpResponse{200, "{}"} : fakes::HttpResponse{404, ""};
  });
  m.convex.on_function([](const fakes::Call& c) {
    if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
    auto r = Reply::of(nullptr);
    // The three views below take 3 x 400 = 1200 ms, less than this delay of 1500 ms, so they
    // arrive while the result is still being sent.
    if (c.path == "trevik/agent:attemptSucceeded") r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  m.start({{"START_COMFYUI", "false"}, {"COMFYUI_URL", m.convex.url()}});
  ASSERT_TRUE(eventually([&] { return !m.convex.calls_to("trevik/agent:attemptSucceeded").empty(); })) << m.output();
  // Each view lists the attempt as running although the agent isn't rendering it. That would
  // normally get it failed, but the pending result has to prevent it.
  for (auto name : {"box b", "box c", "box d"}) {
    m.set_view({{"claimable", 0}, {"running", {kAttempt}}, {"name", name}});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_TRUE(eventually([&] { return !fs::exists(*m.own_outbox().path(kAttempt)); }));
  // Once more after the entry is gone: having sent the result, the agent must still not fail the
  // attempt.
  m.set_view({{"claimable", 0}, {"running", {kAttempt}}, {"name", "box e"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(m.convex.calls_to("trevik/agent:attemptFailed").empty()) << m.output();
  EXPECT_EQ(m.convex.calls_to("trevik/agent:attemptSucceeded").size(), 1u);
}

// The only test here in which a real worker produces the image, so it checks the delivered bytes
// and not just the reported fields.
TEST(AgentEndToEnd, ARealImageRendersOnTheBuiltWorkerAndReachesTrevikWithItsPreview) {
  if (::access(VELMORA_SERVER_BIN, X_OK) != 0 || ::access(VELMORA_BIN, X_OK) != 0 ||
      ::access(AGENT_RENDER_FIXTURE_BIN, X_OK) != 0)
    GTEST_SKIP() << "not built";
  Machine m;
  auto prefix = m.dir.path / "prefix";
  support::SpawnOptions install;
  // The fixture program gets the built worker, a target folder and the models folder. The worker
  // used afterwards is the one under that folder, so this has to succeed before start().
  install.argv = {AGENT_RENDER_FIXTURE_BIN, VELMORA_BIN, prefix.string(), m.models.string()};
  auto installed = support::runProcess(install, {}, std::chrono::seconds(120));
  ASSERT_TRUE(installed.status.success()) << installed.err;
  m.worker = (prefix / "bin/velmora").string();
  // An empty array, not null, so the claim carries no input image.
  m.media = json::array();
  m.start();
  ASSERT_TRUE(eventually([&] { return !m.convex.calls_to("trevik/agent:attemptSucceeded").empty(); },
                         std::chrono::seconds(120)))
      << m.output();
  auto record = m.args_of("trevik/agent:attemptSucceeded")[0]["outputs"][0];
  EXPECT_EQ(record["kind"], "image");
  EXPECT_EQ(record["filename"], "image_1.png");
  EXPECT_EQ(record["contentType"], "image/png");
  EXPECT_EQ(record["preview"]["objectKey"], "prev-1");
  // The size the graph asks for, kept by the preview.
  EXPECT_EQ(record["preview"]["width"], 256);
  EXPECT_EQ(record["preview"]["height"], 256);
  std::map<std::string, std::string> puts;
  for (auto& r : m.storage.http_requests())
    if (r.method == "PUT") puts[r.target] = fakes::file_part(r.body);
  ASSERT_TRUE(puts.count("/put/out"));
  // The eight bytes that begin every PNG file.
  EXPECT_EQ(puts["/put/out"].substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(puts["/put/out"].size(), record["bytes"].get<uint64_t>());
  ASSERT_TRUE(puts.count("/put/prev"));
  // A WebP file starts with "RIFF" and a four-byte size, so its own tag stands at offset 8.
  EXPECT_EQ(puts["/put/prev"].substr(8, 4), "WEBP");
  EXPECT_TRUE(m.convex.calls_to("trevik/agent:attemptFailed").empty());
}
