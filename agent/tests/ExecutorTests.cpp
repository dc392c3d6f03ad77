/*
 * Runs whole renders against a scripted HTTP server on loopback and checks how each one ends and
 * which requests the server saw. A test builds an ExecutorWorld, scripts its Backend, makes a
 * claim and calls render, which drives the executor on the world's io_context until it gives an
 * End. The script and the config have to be set before render, because the executor is built
 * there. Cancels and lease losses during a render are posted to that io_context from a second
 * thread, so they run between the render's own steps. The Reconciler, Held and Throttle tests call
 * those types directly, without a server.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "Fixtures/FakePrograms.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/Subprocess.hpp"
#include "error.hpp"
#include "executor.hpp"
#include "fakes/async_run.hpp"
#include "fakes/captured_logs.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/loopback.hpp"
#include "fakes/temp_dir.hpp"

using namespace agent;
using namespace agent::executor;
using nlohmann::json;

namespace {

// Claims, scripted answers and cancels all use this one id. The backend knows the job by a prompt
// id derived from it, so history and queue entries can be written before anything is submitted.
const std::string kExecutorAttempt = "k3n8w2q9x4m7p1z6r5t0";

// A local job server on loopback whose /prompt, /history and /queue answers are scripted.
struct Backend {
  fakes::FakeBackend http;
  // Taken by the request handler; tests write the fields below before render starts.
  std::mutex lock;
  fakes::HttpResponse prompt_answer;
  std::vector<fakes::HttpResponse> history;  // answered in turn, the last one repeated
  size_t history_calls = 0;
  std::string queue = R"({"queue_running":[],"queue_pending":[]})";
  // How long /prompt waits before answering; a delay longer than the client's timeout makes a
  // submit that gets no answer.
  std::chrono::milliseconds prompt_delay{0};

  Backend() {
    prompt_answer = {200, json{{"prompt_id", comfy::ComfyClient::prompt_id_for(kExecutorAttempt)}, {"number", 1}}.dump()};
    // By default the job is neither in the history nor in the queue, so a render left with these
    // answers ends as lost.
    history = {{200, "{}"}};
    http.on_http([this](const std::string& method, const std::string& target, const std::string&) -> fakes::HttpResponse {
      std::unique_lock g(lock);
      if (target == "/prompt") {
        // Copied under the lock, then the wait happens with the lock released, so another request
        // can be answered while the submit still hangs.
        auto answer = prompt_answer;
        auto delay = prompt_delay;
        g.unlock();
        std::this_thread::sleep_for(delay);
        return answer;
      }
      // The index stops at the last answer: with two answers, calls 0, 1 and 2 give answers 0, 1
      // and 1. The list must hold at least one, since size() - 1 would wrap on an empty one.
      if (target.rfind("/history/", 0) == 0) return history[std::min(history_calls++, history.size() - 1)];
      if (target == "/queue" && method == "GET") return {200, queue};
      if (target == "/media/in.png") return {200, "PNGDATA", "image/png"};
      if (target == "/media/denied.png") return {403, "no", "text/plain"};
      if (target == "/media/bounce.png") return {302, "", "text/plain", {{"Location", "file:///etc/hostname"}}};
      // Withdrawals land here too, so POSTs to /interrupt and /queue succeed and are checked
      // afterwards through posts().
      return {200, "{}"};
    });
  }
  // Gives the POST targets in the order of the request log, leaving out the submit, so what
  // remains shows how a job was withdrawn.
  std::vector<std::string> posts() {
    std::vector<std::string> out;
    for (auto& r : http.http_requests())
      if (r.method == "POST" && r.target != "/prompt") out.push_back(r.target);
    return out;
  }
  // Counts by exact target whatever the method, so a GET and a POST to /queue count together.
  size_t requests_to(const std::string& target) {
    size_t n = 0;
    for (auto& r : http.http_requests()) n += r.target == target;
    return n;
  }
};

// Builds a history answer for a prompt that finished successfully. The outputs are spliced in as
// raw JSON text, so "{}" gives a finished job that wrote nothing.
std::string done_entry(const std::string& outputs) {
  return "{\"" + comfy::ComfyClient::prompt_id_for(kExecutorAttempt) + "\":{\"status\":{\"status_str\":\"success\",\"completed\":true},"
         "\"outputs\":" + outputs + "}}";
}

// Everything one render needs, with its own server, directory and channels, so worlds in the same
// test don't affect each other.
struct ExecutorWorld {
  Backend backend;
  fakes::TempDir data;
  asio::io_context io;
  view::Sender views{view::AgentView{}};
  std::optional<control::Reporter> reporter;
  std::unique_ptr<control::ReportReceiver> reports;
  std::shared_ptr<SharedHeld> held = std::make_shared<SharedHeld>();
  std::unique_ptr<Executor> executor;
  ExecutorConfig config;

  ExecutorWorld() {
    // One call gives both ends of the channel, so the two members start empty and are filled here.
    auto [r, receiver] = control::report_channel();
    reporter.emplace(r);
    reports = std::make_unique<control::ReportReceiver>(std::move(receiver));
    config.input_dir = data.path / "input";
    config.poll_interval = 10ms;
    // Thirty failed polls 10 ms apart take roughly 0.3 s and stay under this limit, while a
    // backend that goes on failing ends the render after about a second.
    config.stop_answering = 1s;
    // No memory reading: the memory check before a render asks nothing of the backend here.
    config.system_root = (data.path / "no-system").string();
  }
  // The graph lists node "2" before node "1" on purpose: a parser that sorts keys would change it,
  // and the submit test would notice.
  Claim claim(std::vector<inputs::MediaInput> media = {}, uint64_t timeout = 600) {
    Claim c;
    c.attempt_id = kExecutorAttempt;
    c.job_id = "job";
    c.job_type = "h3";
    c.graph = R"({"2":{"class_type":"B"},"1":{"class_type":"A"}})";
    c.media = std::move(media);
    c.timeout_sec = timeout;
    return c;
  }
  // Builds the executor from the config as it stands now. The throttle and the receiver are locals
  // that live until run returns. Subscribing to the current view lets a cancel sent before this
  // call still reach the render.
  End render(const Claim& c) {
    auto client = comfy::ComfyClient::with_velmora(comfy::ComfyClient::make(backend.http.url()), data.path / "VERSION");
    executor = std::make_unique<Executor>(client, *reporter, config, held);
    SharedThrottle throttle(2s);
    auto receiver = views.subscribe_current();
    return fakes::run(io, executor->render(c, throttle, receiver));
  }
  // Moves all waiting reports into taken before filtering, so reports with other names are still
  // there for a later call.
  std::vector<json> reports_named(const std::string& name) {
    std::vector<json> out;
    while (auto r = reports->channel().try_receive()) taken.push_back(std::move(*r));
    for (auto& r : taken)
      if (r.name == name) out.push_back(r.args);
    return out;
  }
  std::vector<control::Report> taken;
};

// A media host that answers the head of a large body, a first piece of it, and then nothing.
struct StalledHost {
  uint16_t port = 0;
  // Relies on port being declared first: this initializer fills it in, and a port declared later
  // would be reset to 0 afterwards.
  int listener = fakes::listen_loopback(port);
  // Stays -1 until a connection is accepted, which tells the destructor whether there is a socket
  // to close.
  std::atomic<int> client{-1};
  std::thread thread;
  StalledHost() {
    thread = std::thread([this] {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      client = fd;
      char buf[4096];
      (void)!::read(fd, buf, sizeof buf);
      // Promises 1 GiB and sends 11 bytes, so the reader has to go on waiting for a body that
      // doesn't come.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nfirst bytes";
      (void)!::write(fd, head.data(), head.size());
    });
  }
  // Shutting the listener down wakes a thread still blocked in accept, so the join returns even
  // when nothing connected. The client socket is looked at after the join, when the thread can no
  // longer set it.
  ~StalledHost() {
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    if (client >= 0) ::close(client);
    ::close(listener);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/clip.mp4"; }
};

// Covers Failed alone. A cancel, a success or a comfy::Failure gives the placeholder, which then
// shows up in the assertion's output.
std::string failed_text(const End& end) {
  if (auto* f = std::get_if<Failed>(&end)) return f->message;
  return "(not failed)";
}

}  // namespace

TEST(Render, PlacesInputsSubmitsFollowsAndGivesTheOutputs) {
  ExecutorWorld w;
  // Two pending answers before the outputs make the render poll more than once.
  w.backend.history = {{200, "{}"}, {200, "{}"},
                       {200, done_entry(R"({"9":{"images":[{"filename":"a.png","subfolder":"run","type":"output"}]}})")}};
  auto end = w.render(w.claim({{"image", "key", "in.png", w.backend.http.url() + "/media/in.png"}}));
  auto* rendered = std::get_if<Rendered>(&end);
  ASSERT_TRUE(rendered) << failed_text(end);
  EXPECT_EQ(std::get<Outputs>(*rendered).files, (std::vector<comfy::OutputFile>{{"9", "a.png", "run", "output"}}));
  EXPECT_EQ(support::readFile(w.config.input_dir / "in.png"), "PNGDATA");
  fakes::HttpRequest prompt;
  for (auto& r : w.backend.http.http_requests())
    if (r.target == "/prompt") prompt = r;
  // An ordered parse keeps the keys as they were sent; the plain json type would sort them and
  // hide a change of order.
  auto body = nlohmann::ordered_json::parse(prompt.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"prompt", "client_id", "prompt_id", "extra_data"}));
  EXPECT_EQ(body["prompt"].dump(), R"({"2":{"class_type":"B"},"1":{"class_type":"A"}})");
  EXPECT_EQ(body["prompt_id"], comfy::ComfyClient::prompt_id_for(kExecutorAttempt));
  EXPECT_EQ(body["client_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(body["extra_data"], nlohmann::ordered_json({{"velmora_preview", true}}));
  auto progress = w.reports_named("trevik/agent:attemptProgress");
  // Three polls without any stage news still make a single report.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["detail"], "rendering");
  // A job that finished by itself must not be withdrawn.
  EXPECT_TRUE(w.backend.posts().empty());
}

// Checks the exact text and the withdrawal for a table of failures, with a fresh world for each
// row so that request counts start at zero.
TEST(Render, EndsForEachWayAnAttemptCanFail) {
  struct Case {
    const char* name;
    std::function<void(ExecutorWorld&)> setup;
    // Runs after setup and takes the world because media URLs need the server's port, known once
    // the world exists.
    std::function<Claim(ExecutorWorld&)> claim;
    // Left empty for the graph row, whose text ends in the parser's own words and is compared by
    // its beginning.
    std::string message;
    std::vector<std::string> posts;  // withdrawal requests afterwards
  };
  auto plain = [](ExecutorWorld& w) { return w.claim(); };
  // The deadline row lists the job as running and allows 0 s, so it ends with a POST to
  // /interrupt. The other rows expect no withdrawal: the job was refused, finished, lost or not
  // submitted, or the backend had stopped answering.
  const Case cases[] = {
      {"refused", [](ExecutorWorld& w) { w.backend.prompt_answer = {400, R"({"error":{"message":"bad"},"node_errors":{}})"}; }, plain,
       "velmora-server refused the graph (HTTP 400 Bad Request): bad", {}},
      {"no outputs", [](ExecutorWorld& w) { w.backend.history = {{200, done_entry("{}")}}; }, plain,
       "velmora-server finished without writing any output files", {}},
      {"deadline", [](ExecutorWorld& w) { w.backend.queue = R"({"queue_running":[[1,")" + comfy::ComfyClient::prompt_id_for(kExecutorAttempt) + R"("]],"queue_pending":[]})"; },
       [](ExecutorWorld& w) { return w.claim({}, 0); }, "velmora-server didn't finish within 0 s", {"/interrupt"}},
      {"lost", [](ExecutorWorld&) {}, plain, "velmora-server lost the job; it may have restarted", {}},
      {"stopped answering", [](ExecutorWorld& w) { w.backend.history = {{500, ""}}; }, plain,
       "velmora-server stopped answering: GET /history: HTTP status 500 Internal Server Error", {}},
      {"graph", [](ExecutorWorld&) {}, [](ExecutorWorld& w) { auto c = w.claim(); c.graph = "{"; return c; }, "", {}},
      {"unsafe name", [](ExecutorWorld&) {},
       [](ExecutorWorld& w) { return w.claim({{"image", "k", "in.png", w.backend.http.url() + "/media/in.png"}, {"image", "k", "../x.png", "u"}}); },
       "trevik sent an unsafe media filename \"../x.png\"; refusing to write it", {}},
      {"denied", [](ExecutorWorld&) {},
       [](ExecutorWorld& w) { return w.claim({{"face", "k", "denied.png", w.backend.http.url() + "/media/denied.png"}}); },
       "downloading denied.png (face): HTTP status 403", {}},
      // Only the web's own schemes: a claim must not make the agent read its own files.
      {"file scheme", [](ExecutorWorld&) {}, [](ExecutorWorld& w) { return w.claim({{"voice", "k", "in.wav", "file:///etc/hostname"}}); },
       "downloading in.wav (voice): refusing a file URL: only http and https are allowed", {}},
      {"redirect to a file", [](ExecutorWorld&) {},
       [](ExecutorWorld& w) { return w.claim({{"face", "k", "in.png", w.backend.http.url() + "/media/bounce.png"}}); },
       "downloading in.png (face): refusing a redirect to a file URL: only http and https are allowed", {}},
  };
  for (auto& c : cases) {
    ExecutorWorld w;
    c.setup(w);
    auto end = w.render(c.claim(w));
    auto text = failed_text(end);
    if (std::string(c.name) == "graph") {
      EXPECT_EQ(text.rfind("trevik sent a graph the agent can't read: ", 0), 0u) << text;
      // The graph is read before the submit, so a broken one doesn't reach the backend.
      EXPECT_EQ(w.backend.requests_to("/prompt"), 0u);
    } else {
      EXPECT_EQ(text, c.message) << c.name;
    }
    EXPECT_EQ(w.backend.posts(), c.posts) << c.name;
    // Failure texts name the file or the request path but must not carry the server's address.
    EXPECT_EQ(text.find(w.backend.http.url()), std::string::npos) << c.name;
    if (std::string(c.name) == "unsafe name") {
      // The unsafe name is second in the list, yet the valid first file isn't fetched either: all
      // names are checked before the first download.
      EXPECT_EQ(w.backend.requests_to("/media/in.png"), 0u);
    }
  }
}

// A failure inside the backend ends as comfy::Failure instead of Failed, because it also carries
// the backend's log. The two cancels after it differ in when they arrive, and so in what has to be
// withdrawn.
TEST(Render, BackendFailuresKeepTheirLogAndCancelWithdraws) {
  ExecutorWorld w;
  auto prompt_id = comfy::ComfyClient::prompt_id_for(kExecutorAttempt);
  w.backend.history = {{200, "{\"" + prompt_id + R"(":{"status":{"status_str":"error","messages":[["execution_error",{"node_id":"3","node_type":"MiniMaxMusic3","exception_message":"no model"}]]},"velmora":{"log":["line 1","line 2"]}}})"}};
  auto end = w.render(w.claim());
  ASSERT_TRUE(std::holds_alternative<comfy::Failure>(end));
  // The message is put together from the node id, node type and exception text, and the log lines
  // are joined with a newline.
  EXPECT_EQ(std::get<comfy::Failure>(end), (comfy::Failure{"velmora-server failed in node 3 (MiniMaxMusic3): no model", "line 1\nline 2"}));

  ExecutorWorld c;
  // The job waits in the queue and isn't running, so the cancel withdraws it with a POST to /queue
  // instead of /interrupt.
  c.backend.queue = R"({"queue_running":[],"queue_pending":[[1,")" + prompt_id + R"("]]})";
  view::AgentView cancel;
  cancel.cancel = {kExecutorAttempt};
  // Cancelled once following: the view changes while the history stays pending.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    // Posted so that the send runs on the thread driving the render, not on this one.
    asio::post(c.io, [&] { c.views.send(cancel); });
  });
  auto cancelled = c.render(c.claim());
  // The thread's lambdas refer to c and cancel, so it is joined before either goes out of scope.
  later.join();
  EXPECT_TRUE(std::holds_alternative<Cancelled>(cancelled));
  EXPECT_EQ(c.backend.posts(), (std::vector<std::string>{"/queue"}));

  // Cancelled before anything was placed or submitted.
  ExecutorWorld b;
  b.views.send(cancel);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(b.render(b.claim({{"image", "k", "in.png", b.backend.http.url() + "/media/in.png"}}))));
  // Not even the input was requested: the cancel is seen before the first download.
  EXPECT_TRUE(b.backend.http.http_requests().empty());
}

// A stalled download can't end by itself, so the render has to notice the cancel or the lost lease
// while it waits for bytes. The first ends as Cancelled, the second as Failed with its own text.
TEST(Render, AStalledInputEndsOnACancelOrALostLease) {
  auto stalled_render = [](ExecutorWorld& w, StalledHost& host, std::function<void()> meanwhile) {
    std::thread later([&] {
      // Leaves time for the download to connect and get its first bytes, so the news arrives in
      // the middle of it.
      std::this_thread::sleep_for(200ms);
      asio::post(w.io, meanwhile);
    });
    auto started = std::chrono::steady_clock::now();
    auto end = w.render(w.claim({{"clip", "k", "clip.mp4", host.url()}}));
    later.join();
    // The download under way ends within about a second of being told.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    return end;
  };
  {
    ExecutorWorld w;
    StalledHost host;
    view::AgentView cancel;
    cancel.cancel = {kExecutorAttempt};
    EXPECT_TRUE(std::holds_alternative<Cancelled>(stalled_render(w, host, [&] { w.views.send(cancel); })));
    EXPECT_EQ(w.backend.requests_to("/prompt"), 0u);
  }
  {
    ExecutorWorld w;
    StalledHost host;
    auto [lease, ends] = claim::Lease::manual();
    // The lease has to be held when the render starts, so that the later false is a loss during
    // the download.
    ends.held.send(true);
    w.config.lease = lease;
    auto end = stalled_render(w, host, [&] { ends.held.send(false); });
    EXPECT_EQ(failed_text(end), "the machine's lease was lost while the inputs downloaded");
  }
}

TEST(Render, ShortOutagesAreToleratedAndEveryTenthPendingLooksForTheJob) {
  ExecutorWorld w;
  auto prompt_id = comfy::ComfyClient::prompt_id_for(kExecutorAttempt);
  // The job stays listed as running, so looking at the queue confirms it; with an empty queue the
  // render could end as lost.
  w.backend.queue = R"({"queue_running":[[1,")" + prompt_id + R"("]],"queue_pending":[]})";
  // Two outages, each shorter than the limit, with an answer between them; then 25 answers
  // "pending" and the outputs.
  std::vector<fakes::HttpResponse> history(30, {500, ""});
  history.push_back({200, "{}"});
  history.insert(history.end(), 30, {500, ""});
  history.insert(history.end(), 24, {200, "{}"});
  history.push_back({200, done_entry(R"({"9":{"audio":[{"filename":"m.wav","type":"output"}]}})")});
  w.backend.history = history;
  auto end = w.render(w.claim());
  ASSERT_TRUE(std::holds_alternative<Rendered>(end)) << failed_text(end);
  size_t queue_looks = 0;
  for (auto& r : w.backend.http.http_requests()) queue_looks += r.method == "GET" && r.target == "/queue";
  // The pending answers number 1 + 24 = 25. Looking on the tenth and the twentieth gives 2; the
  // failed polls don't count.
  EXPECT_EQ(queue_looks, 2u);
}

// A submit without an answer may still have reached the backend. The render then looks for its
// prompt id there and follows the job instead of failing.
TEST(Render, AnUnansweredSubmitIsFollowedWhenTheBackendHasThePrompt) {
  fakes::CapturedLogs logs;
  ExecutorWorld w;
  auto prompt_id = comfy::ComfyClient::prompt_id_for(kExecutorAttempt);
  w.backend.prompt_delay = 600ms;
  w.backend.queue = R"({"queue_running":[[1,")" + prompt_id + R"("]],"queue_pending":[]})";
  w.backend.history = {{200, done_entry(R"({"9":{"audio":[{"filename":"m.wav","type":"output"}]}})")}};
  auto client = comfy::ComfyClient::with_velmora(comfy::ComfyClient::make(w.backend.http.url()), w.data.path / "V");
  // Shorter than the 600 ms the server waits, so the submit times out. The client is built here,
  // not through render, because this has to be set before the executor gets it.
  client.timeout = std::chrono::milliseconds(200);
  w.executor = std::make_unique<Executor>(client, *w.reporter, w.config, w.held);
  SharedThrottle throttle(2s);
  auto receiver = w.views.subscribe_current();
  auto end = fakes::run(w.io, w.executor->render(w.claim(), throttle, receiver));
  ASSERT_TRUE(std::holds_alternative<Rendered>(end)) << failed_text(end);
  EXPECT_EQ(logs.count("no answer to the submit, but velmora-server has the prompt; following it"), 1u);
}

// An attempt is given up on its second sighting in a row, which leaves one round for news that is
// merely late. Attempts that are current or finished in Held are left out however often they are
// seen.
TEST(Reconciler, FailsAnAttemptSeenTwiceInARowAndNeverOneItHolds) {
  Reconciler r;
  Held held;
  using V = std::vector<std::string>;
  EXPECT_EQ(r.observe({"a", "b"}, held), V{});
  EXPECT_EQ(r.observe({"a", "b"}, held), (V{"a", "b"}));
  EXPECT_EQ(r.observe({"c"}, held), V{});
  // A round without "c" breaks its row, so the next sighting counts as the first again.
  EXPECT_EQ(r.observe({}, held), V{});
  EXPECT_EQ(r.observe({"c"}, held), V{});
  // This would be the second sighting in a row, but the agent holds "c" now.
  held.current = "c";
  EXPECT_EQ(r.observe({"c"}, held), V{});
  // Finishing moves "c" from current to the finished list, which protects it just as well.
  held.finish("c");
  EXPECT_EQ(r.observe({"c"}, held), V{});
  EXPECT_EQ(r.observe({"c"}, held), V{});
}

TEST(Held, KeepsTheLast256FinishedOnce) {
  Held held;
  held.current = "x";
  held.uploading.insert("u");
  // Finishing the current attempt also clears current.
  held.finish("x");
  EXPECT_FALSE(held.current);
  for (int i = 0; i < 300; ++i) held.finish("id" + std::to_string(i));
  // A repeated id must not be added again; a second "id299" would push "id44" out of the front.
  held.finish("id299");
  EXPECT_EQ(held.finished.size(), 256u);
  // Of the ids 0 to 299 the last 256 stay, so the oldest is 300 - 256 = 44, and "x" fell out
  // before them.
  EXPECT_EQ(held.finished.front(), "id44");
  EXPECT_EQ(held.finished.back(), "id299");
  EXPECT_FALSE(held.contains("x"));
  EXPECT_TRUE(held.contains("u"));
  held.finish("u");
  EXPECT_TRUE(held.uploading.empty());
}

// Times are passed in, so the 2 s interval is tested without sleeping. "first" goes out at once,
// "half" is held back at 0.5 s and replaced by "one" at 1 s, and the call at 2.1 s sends "one". At
// 5 s nothing is waiting, so nothing is sent.
TEST(Throttle, OneReportPerIntervalAndTheNewestDetailWins) {
  auto [reporter, receiver] = control::report_channel();
  SharedThrottle t(2s);
  auto start = Clock::now();
  report_progress(reporter, t, "a", std::pair{0.0, std::string("first")}, start);
  report_progress(reporter, t, "a", std::pair{10.0, std::string("half")}, start + 500ms);
  report_progress(reporter, t, "a", std::pair{20.0, std::string("one")}, start + 1s);
  report_progress(reporter, t, "a", std::nullopt, start + 2100ms);
  report_progress(reporter, t, "a", std::nullopt, start + 5s);
  std::vector<std::string> sent;
  while (auto r = receiver.channel().try_receive()) sent.push_back(r->args.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"attemptId":"a","detail":"first","progress":0.0})",
                                            R"({"attemptId":"a","detail":"one","progress":20.0})"}));
  // Here the keys keep the order they were written in, while the args of the reports above come
  // out sorted.
  EXPECT_EQ(progress_value("a", "d", comfy::Stage{"b", {"a", "b", "upload"}, 0, 0}, 100).dump(),
            R"({"attemptId":"a","progress":100.0,"detail":"d","stage":{"key":"b","done":0,"steps":0,"stages":["a","b","upload"]}})");
}

TEST(Throttle, StagePercentAndCut) {
  // Stages count equally and the steps fill the current one: "sample" is at index 1 of 4, so (1 +
  // 5/20) / 4 = 31.25 %.
  EXPECT_DOUBLE_EQ(stage_percent({"sample", {"load", "sample", "decode", "upload"}, 5, 20}), 31.25);
  // With 0 steps the stage counts as just begun, (1 + 0) / 2, and nothing is divided by zero.
  EXPECT_DOUBLE_EQ(stage_percent({"b", {"a", "b"}, 7, 0}), 50);
  // More steps done than announced fill the stage and no more: (0 + 1) / 2.
  EXPECT_DOUBLE_EQ(stage_percent({"a", {"a", "b"}, 30, 20}), 50);
  EXPECT_DOUBLE_EQ(step_percent({3, 12}), 25);
  EXPECT_DOUBLE_EQ(step_percent({13, 12}), 100);
  // Counts whose product by 100 leaves 64 bits.
  EXPECT_DOUBLE_EQ(step_percent({UINT64_MAX / 2, UINT64_MAX}), 50);
  EXPECT_DOUBLE_EQ(step_percent({UINT64_MAX, UINT64_MAX}), 100);
  // A stage missing from its own list has no position, so it gives 0.
  EXPECT_DOUBLE_EQ(stage_percent({"x", {"a", "b"}, 1, 2}), 0);
  Throttle t;
  t.enter({"x", {"a", "b"}, 1, 2});
  EXPECT_EQ(t.pending, "x");
  t.begin_upload();
  // The upload is the agent's own stage, so it is entered even though the backend's list here
  // doesn't name it.
  EXPECT_EQ(t.stage->key, "upload");
  EXPECT_EQ(cut("hello", 2000), "hello");
  // The limit counts characters, not bytes: three two-byte characters cut to 2 leave 4 bytes, and
  // no character is split.
  EXPECT_EQ(cut("\xc3\xa9\xc3\xa0\xc3\xbc", 2), "\xc3\xa9\xc3\xa0");
  EXPECT_EQ(cut(std::string(401, 'x'), 400).size(), 400u);
}

namespace {

// The clip names go into the JSON unescaped, so they must not contain quotes or backslashes.
std::string stitch_graph(const std::string& a, const std::string& b) {
  return R"({"5":{"class_type":"TrevikStitch","inputs":{"clips":[")" + a + R"(",")" + b + R"("],"trim_frames":2}}})";
}

void make_clip(const std::filesystem::path& path, int frames) {
  fixtures::ClipSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.frames = frames;
  fixtures::makeClip(path, spec);
}

}  // namespace

// A stitch job is chosen by its job type and runs on this machine. The reel is named after the
// attempt id, which is why an id that would lead out of the input directory is refused.
TEST(Render, StitchJobsJoinThePlacedClipsAndRefuseAnUnsafeAttemptId) {
  ExecutorWorld w;
  std::filesystem::create_directories(w.config.input_dir);
  make_clip(w.config.input_dir / "a.mp4", 6);
  make_clip(w.config.input_dir / "b.mp4", 6);
  auto claim = w.claim();
  claim.job_type = "h3-stitch";
  claim.graph = stitch_graph("a.mp4", "b.mp4");
  auto end = w.render(claim);
  auto* rendered = std::get_if<Rendered>(&end);
  ASSERT_TRUE(rendered) << failed_text(end);
  auto reel = w.config.input_dir / (kExecutorAttempt + "-reel.mp4");
  EXPECT_EQ(std::get<Stitched>(*rendered).path, reel);
  EXPECT_GT(std::filesystem::file_size(reel), 0u);
  EXPECT_EQ(w.reports_named("trevik/agent:attemptProgress").back()["detail"], "stitching");
  // Nothing is submitted, so the backend isn't contacted at all.
  EXPECT_TRUE(w.backend.http.http_requests().empty());

  ExecutorWorld bad;
  auto unsafe = bad.claim();
  unsafe.attempt_id = "../escape";
  unsafe.job_type = "h3-stitch";
  unsafe.graph = stitch_graph("a.mp4", "b.mp4");
  EXPECT_EQ(failed_text(bad.render(unsafe)), "trevik sent an unsafe attempt id \"../escape\"; refusing it");
  // Where the reel would land if the "../" in the id were followed from the input directory.
  EXPECT_FALSE(std::filesystem::exists(bad.data.path / "escape-reel.mp4"));

  ExecutorWorld missing;
  auto gone = missing.claim();
  gone.job_type = "h3-stitch";
  gone.graph = stitch_graph("a.mp4", "b.mp4");
  auto text = failed_text(missing.render(gone));
  // Sections count from 1, so the first missing clip is section 1. The rest of the text depends on
  // the path and on ffprobe, so only the beginning is compared.
  EXPECT_EQ(text.rfind("section 1: ffprobe couldn't read ", 0), 0u) << text;
}

TEST(Render, ACancelledStitchKillsFfmpegAndRemovesThePartialReel) {
  ExecutorWorld w;
  std::filesystem::create_directories(w.config.input_dir);
  make_clip(w.config.input_dir / "a.mp4", 6);
  make_clip(w.config.input_dir / "b.mp4", 6);
  // An ffmpeg that writes part of the reel and then hangs; ffprobe stays the real one.
  auto bin = w.data.write("bin/ffmpeg", "#!/bin/sh\nfor last; do :; done\necho partial > \"$last\"\necho $$ > \"$last.pid\"\nexec sleep 1000\n");
  // The script needs its execute bit, and its directory goes in front of PATH so that a lookup by
  // name finds it before the real ffmpeg.
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.parent_path().string() + ":" + getenv("PATH")).c_str(), 1);
  auto claim = w.claim();
  claim.job_type = "h3-stitch";
  claim.graph = stitch_graph("a.mp4", "b.mp4");
  // The script takes its last argument as the output, so it leaves its pid next to the reel. Its
  // exec keeps that pid, which therefore belongs to the hanging sleep.
  auto reel = w.config.input_dir / (kExecutorAttempt + "-reel.mp4");
  view::AgentView cancel;
  cancel.cancel = {kExecutorAttempt};
  // Waits up to 60 s for the pid file. The script writes the partial reel before it, so once it
  // exists there is something to remove and a process to kill.
  std::thread later([&] {
    // The probes of both clips come first, which can take seconds on a loaded machine.
    for (int i = 0; i < 6000 && !std::filesystem::exists(reel.string() + ".pid"); ++i) std::this_thread::sleep_for(10ms);
    asio::post(w.io, [&] { w.views.send(cancel); });
  });
  auto end = w.render(claim);
  later.join();
  EXPECT_TRUE(std::holds_alternative<Cancelled>(end)) << failed_text(end);
  EXPECT_FALSE(std::filesystem::exists(reel));
  pid_t pid = std::stoi(support::readFile(reel.string() + ".pid"));
  // Signal 0 only asks whether the process exists. A killed process that hasn't been reaped still
  // answers, so after at most about a second its state decides.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string state((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // No stat file means the process is gone; a Z after the name in parentheses means it is dead and
  // waiting to be reaped.
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}
