/*
 * Follows a finished output from the backend to storage: choosing its content type, asking for an
 * upload URL, the PUT itself, and the result report with its outbox copy. answer_reports plays the
 * control side as a coroutine on the test's io_context, while FakeBackend and RawServer play
 * storage and ComfyUI over loopback HTTP. The Upload tests take the steps one by one. The Delivery
 * tests run send_result and upload_task, which join them with upload slots, progress reports and
 * the removal of local files.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Support/AtomicFile.hpp"
#include "error.hpp"
#include "fakes/error_text.hpp"
#include "fakes/loopback.hpp"
#include "delivery.hpp"
#include "executor.hpp"
#include "fakes/async_run.hpp"
#include "fakes/captured_logs.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/multipart.hpp"
#include "fakes/temp_dir.hpp"
#include "upload.hpp"

using namespace agent;
using fakes::error_of;
using nlohmann::json;

namespace {

// Plays trevik: answers every asked report from the channel with the script's value.
awaitable<void> answer_reports(control::ReportChannel& channel, std::function<control::Answer(const control::Report&)> script,
                               std::vector<control::Report>* seen) {
  // Runs until the channel yields an empty report, and otherwise stays suspended in receive. Tests
  // start it detached on the same context as the code under test, so a reply can arrive while that
  // code is waiting for it.
  for (;;) {
    auto report = co_await channel.receive();
    if (!report) co_return;
    // Reports without a reply slot, such as progress, are only recorded. The reply has to go out
    // before the next line moves the report away.
    if (report->reply) report->reply->send(script(*report));
    seen->push_back(std::move(*report));
  }
}

// One plain HTTP answer, byte for byte, to every connection: for answers no fake forms.
struct RawServer {
  uint16_t port = 0;
  // listen_loopback fills in port, so port must be declared first: members are initialized in
  // order, and a later "port = 0" would wipe the number out.
  int listener = fakes::listen_loopback(port, 4);
  std::thread thread;
  explicit RawServer(std::string answer) {
    thread = std::thread([this, answer] {
      // Serves one connection at a time and closes it after the answer. The loop ends when accept
      // fails, which the destructor brings about.
      for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ::close(fd)) {
        std::string head;
        char buf[4096];
        ssize_t n;
        while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) head.append(buf, n);
        (void)!::write(fd, answer.data(), answer.size());
      }
    });
  }
  ~RawServer() {
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown above wakes the blocked accept, without which join would hang. The listener is
    // closed only after the join, so its number cannot be reused while the thread still holds it.
    thread.join();
    ::close(listener);
  }
  std::string url() const { return fakes::loopback_url(port); }
};

}  // namespace

TEST(Upload, ContentTypesAndRedaction) {
  auto kind = [](const char* name) {
    auto k = upload::content_type_for(name);
    return k ? std::string(k->kind) + " " + k->content_type : std::string("none");
  };
  // Extensions are compared without regard to case.
  EXPECT_EQ(kind("Render_0001.PNG"), "image image/png");
  EXPECT_EQ(kind("clip.MOV"), "video video/quicktime");
  EXPECT_EQ(kind("voice.flac"), "audio audio/flac");
  // Only the text after the last dot counts, so "archive.tar.gz" is judged as gz. An empty
  // extension or none at all gives no type.
  for (auto none : {"archive.tar.gz", "notes", "file.", "run.txt"}) EXPECT_EQ(kind(none), "none") << none;
  EXPECT_EQ(kind(".hidden.png"), "image image/png");
  // The url is replaced because its query carries the signature; other fields stay, even one of an
  // odd type like objectKey 3. A value that is not an object passes through unchanged.
  EXPECT_EQ(upload::redact_url({{"url", "https://s/x?sig=1"}, {"objectKey", 3}}).dump(), R"({"objectKey":3,"url":"<redacted>"})");
  EXPECT_EQ(upload::redact_url(json::array({1})).dump(), "[1]");
}

TEST(Upload, PutSendsOnePartAndRetriesOnlyServerErrors) {
  fakes::TempDir dir;
  auto file = dir.write("a.png", "0123456789");
  fakes::FakeBackend storage;
  std::vector<int> statuses;
  std::mutex lock;
  storage.on_http([&](const std::string&, const std::string&, const std::string&) -> fakes::HttpResponse {
    std::lock_guard g(lock);
    // Each request uses up one scripted status, and an empty list means 200. A test therefore sets
    // just the failures it wants, and success follows by itself.
    int status = statuses.empty() ? 200 : statuses.front();
    if (!statuses.empty()) statuses.erase(statuses.begin());
    // The error body is 405 characters long, more than the 300 an error message keeps.
    return {status, status == 200 ? "ok" : "busy " + std::string(400, 'x'), "text/plain"};
  });
  upload::Source source{upload::Source::File{file}};
  upload::Timing fast{10ms};
  // put receives an opened stream for the first try and the source as well, from which it can open
  // the data again for another one.
  auto put = [&] { upload::put(storage.url() + "/up?sig=secret", "a.png", "image/png", source, source.open(), fast); };

  EXPECT_EQ(error_of(put), "");
  auto r = storage.http_requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.headers["range"], "bytes=0-");
  EXPECT_EQ(r.headers["x-uploadthing-version"], "7.7.4");
  // The declared length covers the whole multipart body, with part headers and boundaries, not
  // just the ten bytes of the file.
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_NE(r.body.find("name=\"file\"; filename=\"a.png\""), std::string::npos);
  EXPECT_NE(r.body.find("Content-Type: image/png\r\n\r\n0123456789\r\n"), std::string::npos);

  // Three server errors use up the three tries. Were there a fourth, it would get 200 and no error
  // would come out.
  statuses = {503, 503, 503};
  size_t before = storage.http_requests().size();
  auto error = error_of(put);
  EXPECT_EQ(error.rfind("UploadThing answered HTTP 503 Service Unavailable: busy xx", 0), 0u) << error;
  // The message is the fixed prefix plus exactly 300 characters of the answer.
  EXPECT_EQ(error.size(), std::string("UploadThing answered HTTP 503 Service Unavailable: ").size() + 300);
  // The signed query of the upload URL must not leak into error text, which ends up in logs.
  EXPECT_EQ(error.find("secret"), std::string::npos);
  EXPECT_EQ(storage.http_requests().size() - before, 3u);

  // A client error is final: one request and no retry.
  statuses = {403};
  before = storage.http_requests().size();
  EXPECT_EQ(error_of(put).rfind("UploadThing answered HTTP 403 Forbidden: ", 0), 0u);
  EXPECT_EQ(storage.http_requests().size() - before, 1u);

  // The file grows after a failed first try: no second PUT.
  statuses = {503};
  before = storage.http_requests().size();
  // The stream is opened while the file has 10 bytes, and that length is what later tries are
  // measured against.
  auto first = source.open();
  // Waits until storage has seen the first PUT, then appends 4 bytes. The 200 ms before the retry
  // give the append time to land.
  std::thread grow([&] {
    while (storage.http_requests().size() == before) std::this_thread::sleep_for(1ms);
    std::ofstream(file, std::ios::app) << "more";
  });
  error = error_of([&] { upload::put(storage.url() + "/up", "a.png", "image/png", source, std::move(first), {200ms}); });
  grow.join();
  // The retry opens the file again, finds 14 bytes instead of 10 and stops before sending, so
  // storage still counts one request.
  EXPECT_EQ(error, "a.png changed size between tries (10 then 14 bytes)");
  EXPECT_EQ(storage.http_requests().size() - before, 1u);
}

TEST(Upload, UploadOneAsksForTheUrlAndReadsTheAnswer) {
  fakes::CapturedLogs logs;
  fakes::TempDir dir;
  auto file = dir.write("song.wav", "RIFFdata");
  fakes::FakeBackend storage;
  storage.on_http([](const std::string&, const std::string&, const std::string&) { return fakes::HttpResponse{200, "ok"}; });
  asio::io_context io;
  auto [reporter, receiver] = control::report_channel();
  std::vector<control::Report> seen;
  // The script below captures this variable by reference, so assigning to it later changes what
  // the next upload_one is told.
  json answer = {{"url", storage.url() + "/put"}, {"objectKey", "obj/1"}};
  asio::co_spawn(io, answer_reports(receiver.channel(), [&](const control::Report&) { return control::Answer(answer); }, &seen),
                 asio::detached);
  auto kind = *upload::content_type_for("song.wav");
  upload::Source source{upload::Source::File{file}};
  auto uploaded = fakes::run(io, upload::upload_one(reporter, "att", "song.wav", kind, source));
  ASSERT_TRUE(std::holds_alternative<upload::OutputRecord>(uploaded));
  // The keys keep the order in which the record writes them, not the alphabetical order a plain
  // json would give.
  EXPECT_EQ(std::get<upload::OutputRecord>(uploaded).json().dump(),
            R"({"kind":"audio","objectKey":"obj/1","filename":"song.wav","contentType":"audio/wav","bytes":8,"preview":null})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "trevik/agent:outputUploadUrl");
  EXPECT_EQ(seen[0].kind, control::CallKind::Action);
  // The size is part of the question, so the source has to be opened before the URL is asked for.
  EXPECT_EQ(seen[0].args, json({{"attemptId", "att"}, {"bytes", 8}, {"contentType", "audio/wav"}, {"filename", "song.wav"}}));
  EXPECT_NE(storage.http_requests().back().body.find("RIFFdata"), std::string::npos);

  // drop outweighs the url beside it: the output ends as Dropped, which is a normal result and not
  // an error.
  answer = {{"drop", true}, {"url", "x"}};
  EXPECT_TRUE(std::holds_alternative<upload::Dropped>(fakes::run(io, upload::upload_one(reporter, "att", "song.wav", kind, source))));
  EXPECT_EQ(logs.count("trevik dropped this output; the job is gone attempt=att filename=song.wav"), 1u);
  // A url that is not a string makes the answer unusable. The error quotes the answer for
  // diagnosis, with the url hidden whatever its type.
  answer = {{"url", 5}, {"objectKey", "k"}};
  auto error = error_of([&] { fakes::run(io, upload::upload_one(reporter, "att", "song.wav", kind, source)); });
  EXPECT_EQ(error, R"(unexpected outputUploadUrl answer for song.wav: {"objectKey":"k","url":"<redacted>"})");
  upload::Source missing{upload::Source::File{dir.path / "gone.wav"}};
  EXPECT_EQ(error_of([&] { fakes::run(io, upload::upload_one(reporter, "att", "gone.wav", kind, missing)); })
                .rfind("opening " + (dir.path / "gone.wav").string(), 0),
            0u);
}

TEST(Upload, ViewSourcesAreReadThroughTheBackend) {
  fakes::FakeBackend local;
  local.on_http([](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    // The space in the name travels as %20, and the backend answers with a redirect to a relative
    // address. The view has to follow it to reach the bytes.
    if (target == "/view?filename=a%20b.png&subfolder=run&type=output") return {302, "", "text/plain", {{"Location", "/files/output/run/a%20b.png"}}};
    if (target == "/files/output/run/a%20b.png") return {200, "PNGBYTES", "image/png"};
    return {404, "", "text/plain"};
  });
  auto client = comfy::ComfyClient::make(local.url());
  upload::Source view{upload::Source::View{client, {"9", "a b.png", "run", "output"}}};
  auto stream = view.open();
  EXPECT_EQ(stream.length, 8u);
  // The buffer is larger than the 8 bytes expected, and resize cuts it to what read reports.
  // Surplus data would show up in the comparison.
  std::string bytes(16, '\0');
  bytes.resize(stream.read(bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, "PNGBYTES");
  upload::Source gone{upload::Source::View{client, {"9", "x.png", "", "output"}}};
  EXPECT_EQ(error_of([&] { gone.open(); }), "GET /view x.png: HTTP status 404 Not Found");

  // An answer that declares no length is refused before anything is sent.
  RawServer unsized("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nPNGBYTES");
  upload::Source endless{upload::Source::View{comfy::ComfyClient::make(unsized.url()), {"9", "u.png", "", "output"}}};
  // The length is needed up front for the upload's own Content-Length, so a stream without one
  // cannot be used.
  EXPECT_EQ(error_of([&] { endless.open(); }), "GET /view u.png sent no Content-Length");
  // One that ends short of its length fails the PUT rather than sending a short file.
  RawServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nPNGBYTES");
  upload::Source cut{upload::Source::View{comfy::ComfyClient::make(short_body.url()), {"9", "s.png", "", "output"}}};
  fakes::FakeBackend storage;
  storage.on_http([](const std::string&, const std::string&, const std::string&) { return fakes::HttpResponse{200, "ok"}; });
  // The answer promises 100 bytes and sends 8. Opening succeeds, since the headers look complete,
  // and the gap shows only while put reads the body.
  auto error = error_of([&] { upload::put(storage.url() + "/put", "s.png", "image/png", cut, cut.open(), {1ms}); });
  // The text names the GET that broke off, not the PUT that failed because of it.
  EXPECT_EQ(error.rfind("GET /view s.png: ", 0), 0u) << error;
}

TEST(Upload, AViewOutputLargerThanTheHandOverIsStreamedWhole) {
  std::string bytes(9 * 1024 * 1024 + 123, '\0');
  // The values repeat every 251 bytes, a prime, so a lost, doubled or swapped block of a
  // power-of-two size would shift the pattern and be noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  fakes::FakeBackend local, storage;
  local.on_http([&](const std::string&, const std::string&, const std::string&) {
    return fakes::HttpResponse{200, bytes, "video/mp4"};
  });
  storage.on_http([](const std::string&, const std::string&, const std::string&) { return fakes::HttpResponse{200, "ok"}; });
  upload::Source view{upload::Source::View{comfy::ComfyClient::make(local.url()), {"9", "big.mp4", "", "output"}}};
  upload::put(storage.url() + "/put", "big.mp4", "video/mp4", view, view.open());
  auto sent = storage.http_requests().back();
  EXPECT_EQ(sent.headers["content-length"], std::to_string(sent.body.size()));
  // Compared as a bool, so that a mismatch does not print 9 MiB into the test output.
  EXPECT_TRUE(fakes::file_part(sent.body) == bytes);
}

TEST(Delivery, ResultsLeaveTheOutboxOnlyOnceTaken) {
  fakes::CapturedLogs logs;
  fakes::TempDir models;
  outbox::Outbox box(models.path, "me");
  asio::io_context io;
  auto [reporter, receiver] = control::report_channel();
  std::vector<control::Report> seen;
  // Read by reference in the script: the first delivery is refused, and the ones after the switch
  // to true are taken.
  bool take = false;
  asio::co_spawn(io, answer_reports(receiver.channel(), [&](const control::Report&) {
                   return take ? control::Answer(json(nullptr)) : control::Answer(control::Refused{control::ErrorKind::Rejected, "no"});
                 }, &seen), asio::detached);
  nlohmann::ordered_json args;
  args["attemptId"] = "att1";
  args["outputs"] = nlohmann::ordered_json::array({upload::OutputRecord{"image", "k", "a.png", "image/png", 3, std::nullopt}.json()});
  fakes::run(io, executor::send_result(reporter, "att1", args, box, true));
  // A refused result stays on disk exactly as it was serialized, ready to be sent again.
  EXPECT_EQ(support::readFile(*box.path("att1")), args.dump());
  EXPECT_EQ(logs.count("trevik didn't take the result; it stays in the outbox attempt=att1 error=no"), 1u);
  take = true;
  // Even a null answer counts as taken, and the copy left by the refused try is removed.
  fakes::run(io, executor::send_result(reporter, "att1", args, box, false));
  EXPECT_FALSE(std::filesystem::exists(*box.path("att1")));
  EXPECT_EQ(seen.back().name, "trevik/agent:attemptSucceeded");
  // The slash keeps this id from being saved as an outbox file. That must not stop the report: the
  // failure is logged and sending goes on.
  fakes::run(io, executor::send_result(reporter, "a/b", args, box, true));
  EXPECT_EQ(logs.count("couldn't save the result to the outbox; sending it anyway attempt=a/b"), 1u);
}

TEST(Delivery, UploadsTheKeptOutputsRemovesThemAndReportsTheRecords) {
  fakes::CapturedLogs logs;
  fakes::TempDir models, out;
  out.write("run/a.png", "AAAA");
  out.write("run/b.png", "BB");
  out.write("run/notes.txt", "t");
  fakes::FakeBackend storage;
  storage.on_http([](const std::string&, const std::string&, const std::string&) { return fakes::HttpResponse{200, "ok"}; });
  asio::io_context io;
  auto [reporter, receiver] = control::report_channel();
  std::vector<control::Report> seen;
  int n = 0;
  asio::co_spawn(io, answer_reports(receiver.channel(), [&](const control::Report& r) {
                   if (r.name == "trevik/agent:outputUploadUrl")
                     return control::Answer(json{{"url", storage.url() + "/put"}, {"objectKey", "obj" + std::to_string(++n)}});
                   return control::Answer(json(nullptr));
                 }, &seen), asio::detached);
  executor::DeliveryConfig config;
  config.output_dir = out.path;
  config.outbox = outbox::Outbox(models.path, "me");
  config.report_interval = 10ms;
  auto held = std::make_shared<executor::SharedHeld>();
  // Marks the attempt as uploading beforehand, the state in which upload_task finds it and which
  // it has to clear.
  held->held.uploading.insert("att");
  auto slots = std::make_shared<executor::UploadSlots>(2);
  auto throttle = std::make_shared<executor::SharedThrottle>(0ms);
  // Of the three outputs only the two images are of a kept type. notes.txt is skipped for upload
  // yet removed from disk with the others.
  executor::Rendered rendered = executor::Outputs{{{"9", "a.png", "run", "output"}, {"9", "notes.txt", "run", "output"},
                                                   {"10", "b.png", "run", "output"}}};
  fakes::run(io, executor::upload_task(rendered, "att", config, comfy::ComfyClient::make("http://127.0.0.1:1"), reporter, held,
                                       slots, throttle));
  // Reports that nobody waits for may still sit in the channel when the task returns. This lets
  // answer_reports pick them up.
  io.run_for(50ms);
  std::vector<std::string> names, details;
  json succeeded;
  for (auto& r : seen) {
    names.push_back(r.name);
    if (r.name == "trevik/agent:attemptProgress") details.push_back(r.args["detail"]);
    if (r.name == "trevik/agent:attemptSucceeded") succeeded = r.args;
  }
  // Progress counts kept files: one of two is 50%. Counted in bytes the 4 of 6 would be 66%, and
  // with notes.txt included the first step would be 33%.
  EXPECT_EQ(details, (std::vector<std::string>{"uploading 0%", "uploading 50%", "uploading 100%"}));
  ASSERT_EQ(succeeded["outputs"].size(), 2u);
  EXPECT_EQ(succeeded["outputs"][0]["objectKey"], "obj1");
  EXPECT_EQ(succeeded["outputs"][1]["filename"], "b.png");
  EXPECT_EQ(succeeded["outputs"][1]["bytes"], 2);
  EXPECT_EQ(logs.count("skipping an output of a type trevik doesn't keep filename=notes.txt"), 1u);
  EXPECT_FALSE(std::filesystem::exists(out.path / "run/a.png"));
  EXPECT_FALSE(std::filesystem::exists(out.path / "run/notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(*config.outbox->path("att")));
  EXPECT_TRUE(held->held.uploading.empty());
  // The attempt leaves the uploading set but is still known as held.
  EXPECT_TRUE(held->held.contains("att"));
  // Two successful takes show that the delivery returned its slot. They also leave this pair of
  // slots used up.
  EXPECT_TRUE(slots->try_take() && slots->try_take());

  // Nothing of a kept kind: the failure names ComfyUI whatever the backend.
  out.write("run/c.txt", "t");
  // Gets fresh slots, because the check above took both of the earlier ones and this task would
  // wait for them forever.
  fakes::run(io, executor::upload_task(executor::Outputs{{{"1", "c.txt", "run", "output"}}}, "att2", config,
                                       comfy::ComfyClient::make("http://127.0.0.1:1"), reporter, held,
                                       std::make_shared<executor::UploadSlots>(2), throttle));
  io.run_for(50ms);
  EXPECT_EQ(seen.back().name, "trevik/agent:attemptFailed");
  EXPECT_EQ(seen.back().args["error"], "ComfyUI wrote no file of a type trevik keeps");
}

TEST(Delivery, SixteenOfTwentyOutputsGoUpAllTwentyAreRemovedAndABusySlotIsAwaited) {
  fakes::CapturedLogs logs;
  fakes::TempDir out;
  executor::Outputs outputs;
  for (int i = 0; i < 20; ++i) {
    auto name = "take_" + std::to_string(i) + ".wav";
    out.write("run/" + name, "P");
    // The list order matters: the first sixteen entries are the ones that go up.
    outputs.files.push_back({"9", name, "run", "output"});
  }
  fakes::FakeBackend storage;
  storage.on_http([](const std::string&, const std::string&, const std::string&) { return fakes::HttpResponse{200, "ok"}; });
  asio::io_context io;
  auto [reporter, receiver] = control::report_channel();
  std::vector<control::Report> seen;
  asio::co_spawn(io, answer_reports(receiver.channel(), [&](const control::Report& r) {
                   if (r.name == "trevik/agent:outputUploadUrl") return control::Answer(json{{"url", storage.url() + "/put"}, {"objectKey", "o"}});
                   return control::Answer(json(nullptr));
                 }, &seen), asio::detached);
  // The outbox is left unset here, so the delivery also has to work without a saved copy of the
  // result.
  executor::DeliveryConfig config;
  config.output_dir = out.path;
  config.report_interval = 10ms;
  auto held = std::make_shared<executor::SharedHeld>();
  // Both slots are taken by other deliveries: this one waits, says so, and goes once one is free.
  auto slots = std::make_shared<executor::UploadSlots>(2);
  ASSERT_TRUE(slots->try_take() && slots->try_take());
  auto throttle = std::make_shared<executor::SharedThrottle>(0ms);
  bool done = false;
  // The coroutine uses the captures through the closure, so the lambda is a named local that
  // outlives it. A temporary would be gone by the first resume.
  auto task = [&]() -> awaitable<void> {
    co_await executor::upload_task(outputs, "att", config, comfy::ComfyClient::make("http://127.0.0.1:1"), reporter, held,
                                   slots, throttle);
    done = true;
  };
  asio::co_spawn(io, task(), asio::detached);
  // Ten report intervals pass with no free slot: long enough for the waiting report to show up,
  // while the task must not finish.
  io.run_for(100ms);
  EXPECT_FALSE(done);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().args["detail"], "waiting to upload");
  // Only one of the two slots comes back, which has to be enough for the whole delivery.
  slots->give_back();
  // At most 5 s in 10 ms steps, ending as soon as the task is done.
  for (int i = 0; i < 500 && !done; ++i) io.run_for(10ms);
  ASSERT_TRUE(done);
  size_t asked = 0;
  json succeeded;
  for (auto& r : seen) {
    asked += r.name == "trevik/agent:outputUploadUrl";
    if (r.name == "trevik/agent:attemptSucceeded") succeeded = r.args;
  }
  // The surplus is cut before any URL is requested, so the four extra outputs cost no call.
  EXPECT_EQ(asked, 16u);
  EXPECT_EQ(succeeded["outputs"].size(), 16u);
  EXPECT_EQ(succeeded["outputs"][15]["filename"], "take_15.wav");
  EXPECT_EQ(logs.count("keeping the first 16 outputs; trevik takes no more count=20"), 1u);
  // The folder is empty only if the four outputs that were not uploaded are deleted along with the
  // sixteen that were.
  EXPECT_TRUE(std::filesystem::is_empty(out.path / "run"));
}
