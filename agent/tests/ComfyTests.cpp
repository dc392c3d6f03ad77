/*
 * Exercises the client for the image server against a local HTTP fake. A handler picks each answer
 * by method and target, and the fake records the requests, so a test can check both what the
 * client made of an answer and what it sent. The with_ functions take a client and return a
 * configured one, which is why they can be nested. Small tests of the stitch class list and the
 * cleanup sweeps sit among them.
 */
#include <gtest/gtest.h>

#include "cleanup.hpp"
#include "comfy.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "stitch.hpp"

using namespace agent;
using nlohmann::json;

TEST(Comfy, StripInputFilesEmptiesUploadListsAndDefaults) {
  auto catalogue = json::parse(R"({
    "ReferenceImage": {"input": {"required": {"image": [["a.png", "b.png"], {"default": "a.png", "image_upload": true}]}}},
    "GuideVideo": {"input": {"required": {"video": [["v.mp4"]]}}},
    "FrameImage": {"input": "not an object"},
    "Other": {"input": {"required": {"image": [["keep.png"]]}}}
  })");
  comfy::strip_input_files(catalogue);
  // The list of choices is emptied and the default removed, since both name files, while the
  // upload flag stays. An input with a list and no options keeps that shape. Other has the same
  // layout but is left alone, so the class name decides. The malformed FrameImage is passed over,
  // and the absent GuideImage must not be created by looking it up.
  EXPECT_EQ(catalogue["ReferenceImage"]["input"]["required"]["image"], json::parse(R"([[], {"image_upload": true}])"));
  EXPECT_EQ(catalogue["GuideVideo"]["input"]["required"]["video"], json::parse("[[]]"));
  EXPECT_EQ(catalogue["FrameImage"]["input"], "not an object");
  EXPECT_EQ(catalogue["Other"]["input"]["required"]["image"], json::parse(R"([["keep.png"]])"));
  EXPECT_FALSE(catalogue.contains("GuideImage"));
}

TEST(Comfy, ClassesVersionAndToken) {
  fakes::FakeBackend local;
  std::string auth;
  local.on_http([&](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    if (target == "/object_info") return {200, R"({"b":{},"TrevikX":{},"a":{}})"};
    if (target == "/system_stats") return {200, R"({"system":{}})"};
    return {404, ""};
  });
  // The extra slash is dropped, so paths that begin with a slash can be appended to the base
  // directly.
  auto client = comfy::ComfyClient::make(local.url() + "/");
  EXPECT_EQ(client.base(), local.url());
  // The names come back in byte order, where capitals sort before lowercase letters.
  EXPECT_EQ(client.object_info_classes(), (std::vector<std::string>{"TrevikX", "a", "b"}));
  try {
    client.version();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "no system.comfyui_version in /system_stats");
  }
  fakes::TempDir dir;
  auto file = dir.write("VERSION", " 1.4.2\n");
  // This version is read from the file, trimmed and prefixed. It can't come from the server, whose
  // answer has no version and made the call above throw.
  EXPECT_EQ(comfy::ComfyClient::with_velmora(client, file).version(), "velmora 1.4.2");
  // A line break would end the HTTP header the token is sent in, so such a token is refused when
  // the client is made rather than at the first request.
  EXPECT_THROW(comfy::ComfyClient::with_server_token(client, std::string("a\nb")), std::exception);
  EXPECT_NO_THROW(comfy::ComfyClient::with_server_token(client, std::string("abc")));
}

TEST(Stitch, WithStitchAddsTheClassOnceWhenTheToolsArePresent) {
  using V = std::vector<std::string>;
  // Adding the class also sorts the list. If it is already there, or the tools are absent, the
  // list keeps its given order.
  EXPECT_EQ(stitch::with_stitch({"b", "a"}, true), (V{"TrevikStitch", "a", "b"}));
  EXPECT_EQ(stitch::with_stitch({"b", "TrevikStitch", "a"}, true), (V{"b", "TrevikStitch", "a"}));
  EXPECT_EQ(stitch::with_stitch({"b", "a"}, false), (V{"b", "a"}));
}

TEST(Cleanup, SweepsOnlyPlacedInputsAndEverythingInOutputs) {
  // This id has 20 characters where CleanupTests uses 21, so more than one length is accepted.
  EXPECT_TRUE(cleanup::is_placed_media("abcdefghij0123456789-ref-image-0.png"));
  EXPECT_TRUE(cleanup::is_placed_media("abcdefghij0123456789-reel.mp4"));
  EXPECT_FALSE(cleanup::is_placed_media("short-ref-0.png"));
  EXPECT_FALSE(cleanup::is_placed_media("abcdefghij0123456789--0.png"));
  EXPECT_FALSE(cleanup::is_placed_media("abcdefghij0123456789-ref-x.png"));
  EXPECT_FALSE(cleanup::is_placed_media("user upload.png"));
  fakes::TempDir dir;
  dir.write("input/abcdefghij0123456789-ref-3.png", "x");
  dir.write("input/mine.png", "x");
  // A matching name one folder down must survive, since the input sweep looks at the top level
  // only.
  dir.write("input/sub/abcdefghij0123456789-ref-3.png", "x");
  dir.write("output/run1/image_1.png", "x");
  dir.write("output/record.json", "x");
  cleanup::sweep_inputs(dir.path / "input");
  cleanup::sweep_outputs(dir.path / "output");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "input/abcdefghij0123456789-ref-3.png"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "input/mine.png"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "input/sub/abcdefghij0123456789-ref-3.png"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path / "output"));
}

TEST(Comfy, BasesAndPromptIdentity) {
  auto c = comfy::ComfyClient::make("http://127.0.0.1:8188///");
  EXPECT_EQ(c.base(), "http://127.0.0.1:8188");
  EXPECT_EQ(c.ws_base(), "ws://127.0.0.1:8188");
  // http becomes ws and https becomes wss, with the path kept. A base without a scheme is returned
  // unchanged.
  EXPECT_EQ(comfy::ComfyClient::make("https://box/x").ws_base(), "wss://box/x");
  EXPECT_EQ(comfy::ComfyClient::make("box:1").ws_base(), "box:1");
  // The id is computed from the argument alone, so the same text gives the same prompt id in every
  // run. The 5 that opens the third group marks a name-based UUID. Changing the derivation would
  // break this fixed value.
  EXPECT_EQ(comfy::ComfyClient::prompt_id_for("abc"), "b624a3f9-674c-59cd-b911-8dfdea054e7c");
  EXPECT_NE(comfy::ComfyClient::prompt_id_for("abd"), comfy::ComfyClient::prompt_id_for("abc"));
  // ordered_json keeps "2" ahead of "1". Plain json would sort the keys and change the graph text
  // that is sent.
  nlohmann::ordered_json graph = nlohmann::ordered_json::parse(R"({"2":{},"1":{}})");
  EXPECT_EQ(c.prompt_body(graph, "cid", "pid").dump(), R"({"prompt":{"2":{},"1":{}},"client_id":"cid","prompt_id":"pid"})");
  EXPECT_EQ(comfy::ComfyClient::with_velmora(c, "/v").prompt_body(graph, "cid", "pid").dump(),
            R"({"prompt":{"2":{},"1":{}},"client_id":"cid","prompt_id":"pid","extra_data":{"velmora_preview":true}})");
  EXPECT_THROW(comfy::ComfyClient::with_server_token(c, "a\nb"), Error);
  EXPECT_NO_THROW(comfy::ComfyClient::with_server_token(c, "a\tb"));
}

TEST(Comfy, SubmitReadsEveryKindOfAnswer) {
  fakes::FakeBackend local;
  fakes::HttpResponse next;
  local.on_http([&](const std::string&, const std::string&, const std::string&) { return next; });
  auto client = comfy::ComfyClient::with_server_token(comfy::ComfyClient::with_velmora(comfy::ComfyClient::make(local.url()), "/v"),
                                                      std::string("tok"));
  struct Case {
    fakes::HttpResponse answer;
    std::string error;  // empty: the prompt id "p1" is the result
  };
  // An error message from the server is quoted with the HTTP status, while node errors without one
  // are spelled out by node and class. A body that isn't JSON is quoted as it came. A 200 answer
  // without a prompt_id still counts as a failure.
  const Case cases[] = {
      {{200, R"({"prompt_id":"p1","number":1,"node_errors":{}})"}, ""},
      {{400, R"({"error":{"message":"bad graph"},"node_errors":{}})"}, "velmora-server refused the graph (HTTP 400 Bad Request): bad graph"},
      {{400, R"({"node_errors":{"4":{"class_type":"LoadImage","errors":[{"message":"missing"}]}}})"},
       "velmora-server refused the graph: node 4 (LoadImage): missing"},
      {{502, "<html>gateway</html>", "text/html"}, "velmora-server refused the graph (HTTP 502 Bad Gateway): <html>gateway</html>"},
      {{200, "{}"}, "no prompt_id in the /prompt answer: {}"},
  };
  for (auto& c : cases) {
    next = c.answer;
    try {
      EXPECT_EQ(client.submit(nlohmann::ordered_json::object(), "cid", "p1"), "p1");
      // Reached only when submit returns, so a case that expects an error fails here if none is
      // thrown.
      EXPECT_EQ(c.error, "");
    } catch (const comfy::SubmitError& e) {
      EXPECT_EQ(chain_text(e), c.error);
      EXPECT_TRUE(e.answered());
    }
  }
  auto sent = local.http_requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/prompt");
  EXPECT_EQ(sent.headers["authorization"], "Bearer tok");
  EXPECT_EQ(sent.body, R"({"prompt":{},"client_id":"cid","prompt_id":"p1","extra_data":{"velmora_preview":true}})");

  // Nothing is expected to listen on port 1, so the request fails before any answer. answered() is
  // what tells this apart from a refusal by the server, and the message must not reveal the
  // address.
  auto nowhere = comfy::ComfyClient::make("http://127.0.0.1:1");
  try {
    nowhere.submit(nlohmann::ordered_json::object(), "cid", "p1");
    FAIL();
  } catch (const comfy::SubmitError& e) {
    EXPECT_FALSE(e.answered());
    EXPECT_EQ(chain_text(e).rfind("POST /prompt: error sending the request: ", 0), 0u) << chain_text(e);
    EXPECT_EQ(chain_text(e).find("127.0.0.1"), std::string::npos);
  }
}

TEST(Comfy, QueuePlaceWithdrawAndCheck) {
  fakes::FakeBackend local;
  // An entry holds a number and then a prompt id. [4] has no id and the id in ["x",7] isn't text,
  // so both must be skipped without an error. Asking for "7" or "4" therefore finds nothing.
  std::string queue = R"({"queue_running":[[3,"run"],[4]],"queue_pending":[[5,"wait"],["x",7]]})";
  local.on_http([&](const std::string& method, const std::string& target, const std::string&) -> fakes::HttpResponse {
    if (target == "/queue" && method == "GET") return {200, queue};
    if (target == "/history/done") return {200, R"({"done":{"status":{"status_str":"success"},"outputs":{}}})"};
    if (target == "/history/new") return {200, "{}"};
    if (target == "/history/bad") return {200, "not json"};
    return {200, ""};
  });
  auto client = comfy::ComfyClient::make(local.url());
  auto run = client.queue_place("run"), wait = client.queue_place("wait"), gone = client.queue_place("7");
  EXPECT_TRUE(run.running);
  EXPECT_FALSE(run.pending);
  EXPECT_TRUE(wait.pending);
  EXPECT_FALSE(gone.running || gone.pending);
  EXPECT_FALSE(client.in_queue("4"));

  auto posts = [&] {
    std::vector<std::string> out;
    for (auto& r : local.http_requests())
      if (r.method == "POST") out.push_back(r.target + " " + r.body);
    return out;
  };
  // withdraw looks the prompt up first. An unknown one sends nothing, a pending one is deleted by
  // id and a running one is interrupted. The interrupt body names no prompt, so sending it for
  // anything not found running could stop another job.
  client.withdraw("gone");
  EXPECT_TRUE(posts().empty());
  client.withdraw("wait");
  client.withdraw("run");
  EXPECT_EQ(posts(), (std::vector<std::string>{R"(/queue {"delete":["wait"]})", "/interrupt {}"}));

  EXPECT_EQ(client.check("done"), comfy::Outcome(comfy::Done{}));
  // A prompt missing from the history is still pending, not an error. An answer that isn't JSON
  // does throw.
  EXPECT_EQ(client.check("new"), comfy::Outcome(comfy::Pending{}));
  try {
    client.check("bad");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "GET /history answered without JSON");
  }
}

TEST(Comfy, RedirectsKeepTheTokenOnTheSameHostAndPort) {
  fakes::FakeBackend local, other;
  other.on_http([](const std::string&, const std::string&, const std::string&) { return fakes::HttpResponse{200, "elsewhere"}; });
  local.on_http([&](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    // The first redirect gives only a path, so it resolves to the same server and keeps the token.
    // The second names the other server in full, and there the authorization header must be left
    // out.
    if (target.rfind("/view", 0) == 0) return {302, "", "text/plain", {{"Location", "/files/output/run/a.png"}}};
    if (target == "/away") return {302, "", "text/plain", {{"Location", other.url() + "/x"}}};
    return {200, "png bytes", "image/png"};
  });
  auto client = comfy::ComfyClient::with_server_token(comfy::ComfyClient::make(local.url()), std::string("tok"));
  EXPECT_EQ(client.get("/view?filename=a.png").body, "png bytes");
  auto followed = local.http_requests().back();
  EXPECT_EQ(followed.target, "/files/output/run/a.png");
  EXPECT_EQ(followed.headers["authorization"], "Bearer tok");
  EXPECT_EQ(client.get("/away").body, "elsewhere");
  EXPECT_EQ(other.http_requests().at(0).headers.count("authorization"), 0u);
}
