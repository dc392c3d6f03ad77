/*
 * Exercises the HTTP API, the upload code and the static file resolver, partly with requests to a
 * server started for the test and partly by calling the functions directly. The requests follow
 * state through several routes, such as saving a workflow, listing it, reading it under the other
 * prefix and deleting it twice. One test instead wires runner, downloads and router by hand onto a
 * single io_context, so that it can see in which order work on that loop finishes.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "../ServerCore/TempFolder.hpp"
#include "ServerCore/Upload.hpp"
#include "ServerHarness.hpp"
#include "VelmoraServer/ApiRoutes.hpp"
#include "VelmoraServer/StaticFiles.hpp"

using namespace harness;
using server::JSONValue;

TEST(ApiRoutes, AnswerAlikeUnderBothPrefixes) {
  Server server;
  auto port = server.port();
  for (const std::string prefix : {"/api", "/velmora"}) {
    auto status = get(port, prefix + "/status");
    ASSERT_EQ(status.status, 200) << prefix;
    EXPECT_EQ(*status.json().get("queue")->get("paused"), JSONValue(false));
    // The start on the next line undoes this pause. Both prefixes talk to the same server, so
    // without it the second round would find the queue paused in its first check.
    EXPECT_EQ(post(port, prefix + "/queue/pause").json().get("queue")->get("paused")->asBool(), true);
    EXPECT_EQ(post(port, prefix + "/queue/start").json().get("queue")->get("paused")->asBool(), false);
    EXPECT_EQ(get(port, prefix + "/timings").json(), JSONValue::parse(R"({"job": null})"));
    auto freed = post(port, prefix + "/worker/free").json();
    EXPECT_EQ(*freed.get("freed_gb"), JSONValue(0));
    EXPECT_EQ(get(port, prefix + "/jobs/none").status, 404);
    EXPECT_EQ(*get(port, prefix + "/jobs/none").json().get("error")->asString(), "no such job");
    EXPECT_EQ(request(port, http::verb::delete_, prefix + "/jobs/none").status, 404);
    // The body is judged before the job is looked up: an empty object asks for nothing, so this
    // message comes back although the job does not exist either.
    EXPECT_EQ(post(port, prefix + "/jobs/none/followup", "{}").json(),
              JSONValue::parse(R"({"error": "ask for refine and/or fps60"})"));
    EXPECT_EQ(get(port, prefix + "/jobs").json(), JSONValue::parse(R"({"jobs": [], "more": false})"));
  }
}

TEST(ApiRoutes, SavedWorkflowsRoundTrip) {
  Server server;
  auto port = server.port();
  const std::string doc = R"({"velmora_workflow": 1, "title": "Fox", "prompt": {"1": {"class_type": "X", "inputs": {}}}})";
  // The path is percent-decoded before it becomes a name, so my%20fox is stored and reported as
  // "my fox".
  EXPECT_EQ(request(port, http::verb::put, "/api/workflows/my%20fox", doc).json(),
            JSONValue::parse(R"({"name": "my fox", "saved": true})"));
  auto list = get(port, "/api/workflows").json();
  auto first = list.get("workflows")->asArray()->at(0);
  EXPECT_EQ(*first.get("name")->asString(), "my fox");
  EXPECT_EQ(*first.get("nodes")->asInt(), 1);
  // Saved under one prefix and read under the other, which shows that both reach the same store.
  // The comparison is between parsed values, so spacing and formatting do not matter.
  EXPECT_EQ(get(port, "/velmora/workflows/my%20fox").json(), JSONValue::parse(doc));
  auto refused = request(port, http::verb::put, "/api/workflows/x", R"({"velmora_workflow": 2})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(*refused.json().get("error")->asString(), "not a workflow: velmora_workflow must be 1");
  // Here the document is good and the name is bad, the reverse of the refusal above; both give
  // 400.
  EXPECT_EQ(request(port, http::verb::put, "/api/workflows/.hidden", doc).status, 400);
  EXPECT_EQ(request(port, http::verb::delete_, "/api/workflows/my%20fox").json(), JSONValue::parse(R"({"deleted": true})"));
  EXPECT_EQ(request(port, http::verb::delete_, "/api/workflows/my%20fox").status, 404);
}

TEST(ApiRoutes, UploadsAreCheckedAndStored) {
  Server server;
  auto port = server.port();
  // Eight bytes of PNG signature and four of filler make 12. That passes the content check, so no
  // decodable image is needed.
  const std::string png("\x89PNG\r\n\x1a\n1234", 12);
  // The name ../My Cat!.PNG loses its folder part, the space and the exclamation mark each become
  // an underscore, and the uppercase extension is accepted and kept, which gives My_Cat_.PNG.
  auto stored = post(port, "/api/files?name=../My%20Cat!.PNG", png);
  ASSERT_EQ(stored.status, 201) << stored.body;
  std::string name = *stored.json().get("file")->asString();
  EXPECT_TRUE(name.starts_with("uploads/") && name.ends_with("-My_Cat_.PNG")) << name;
  // The eight characters before the dash are not known beforehand, so only the total length is
  // compared.
  EXPECT_EQ(name.size(), std::string("uploads/12345678-My_Cat_.PNG").size());
  EXPECT_TRUE(std::filesystem::exists(server.data() / "input" / name));
  // No name is in the query this time; the extension check has to be met by the filename inside
  // the form.
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.png\"\r\n\r\n" + png + "\r\n--b--\r\n";
  EXPECT_EQ(post(port, "/api/files", form, {{"Content-Type", "multipart/form-data; boundary=b"}}).status, 201);
  // The extension and the content are separate checks: GIF89a passes the first as a.png and fails
  // the second, and the message shows its six bytes in hex. The last row sends good bytes but no
  // name, so it gets the extension message.
  struct Case {
    std::string target, body, error;
  } cases[] = {
      {"/api/files?name=a.txt", "x", "name must end in one of flac, jpeg, jpg, mp3, png, wav, webp"},
      {"/api/files?name=a.png", "", "the file is empty"},
      {"/api/files?name=a.png", "GIF89a", "a.png: the file isn't a PNG file (it starts 47 49 46 38 39 61)"},
      {"/api/files", png, "name must end in one of flac, jpeg, jpg, mp3, png, wav, webp"},
  };
  for (const auto& c : cases) {
    auto refused = post(port, c.target, c.body);
    EXPECT_EQ(refused.status, 400) << c.target;
    EXPECT_EQ(*refused.json().get("error")->asString(), c.error);
  }
}

TEST(ApiRoutes, UploadNamesKeepOnlyUnicodeLettersNumbersAndDotDashUnderscore) {
  // The random part of the folder name keeps parallel runs apart.
  auto input = std::filesystem::temp_directory_path() / ("velmora-upload-" + support::uuidV4());
  server::Folders folders{input.string(), (input / "out").string(), (input / "models").string()};
  const std::string png("\x89PNG\r\n\x1a\n1234", 12);
  // One refused code point becomes one underscore, however many bytes it takes: U+1F600 is four
  // bytes in UTF-8, and together with the plus sign it gives a__b. A combining accent stays with
  // its letter.
  struct Case {
    const char* name;
    const char* cleaned;
  } cases[] = {
      {"a\u2044b.png", "a_b.png"},                      // fraction slash
      {"\u202Egnp.exe.png", "_gnp.exe.png"},            // right-to-left override
      {"x\x01y\u00A0z.png", "x_y_z.png"},               // a control and a no-break space
      {"caf\u00E9-\u65E5\u672C_\u00BD.png", "caf\u00E9-\u65E5\u672C_\u00BD.png"},
      {"cafe\u0301.png", "cafe\u0301.png"},            // a letter with its combining accent
      {"a\U0001F600+b.png", "a__b.png"},                // a symbol and a plus sign
  };
  for (const auto& c : cases) {
    std::string stored = server::ApiRoutes::saveUpload(c.name, png, folders);
    // Skips 17 characters, the folder with its slash (8), the changing part (8) and the dash (1),
    // so that only the cleaned name is compared.
    EXPECT_EQ(stored.substr(std::string("uploads/12345678-").size()), c.cleaned) << c.name;
  }
  // Eighty characters, counted as a reader sees them: the decomposed accents do not count.
  std::string accented;
  // With .png this makes 80 visible characters, but 156 code points and 232 bytes. A limit of
  // eighty in either of those units would be exceeded, and cutting the name there would lose the
  // extension.
  for (int i = 0; i < 76; ++i) accented += "e\u0301";
  EXPECT_TRUE(server::ApiRoutes::saveUpload(accented + ".png", png, folders).ends_with(".png"));
  std::filesystem::remove_all(input);
}

TEST(ApiRoutes, MultipartBoundariesOverSeventyCharactersAreRefused) {
  Server server;
  const std::string png("\x89PNG\r\n\x1a\n1234", 12);
  auto form = [&](const std::string& boundary) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.png\"\r\n\r\n" + png +
           "\r\n--" + boundary + "--\r\n";
  };
  // One length on each side of the limit: 70 is accepted, 71 refused.
  const std::string longest(70, 'b'), tooLong(71, 'b');
  auto stored = post(server.port(), "/api/files", form(longest), {{"Content-Type", "multipart/form-data; boundary=" + longest}});
  EXPECT_EQ(stored.status, 201) << stored.body;
  // Exactly the 12 PNG bytes are counted; the line break before the closing boundary belongs to
  // the form, not to the file.
  EXPECT_EQ(*stored.json().get("bytes")->asInt(), 12);
  auto refused = post(server.port(), "/api/files", form(tooLong), {{"Content-Type", "multipart/form-data; boundary=" + tooLong}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(*refused.json().get("error")->asString(), "the multipart boundary has 71 characters; at most 70 are allowed");
  // The parser called directly just returns nothing; the message with the count is seen only in
  // the route's answer.
  EXPECT_FALSE(server::Upload::multipartFile(form(tooLong), "multipart/form-data; boundary=" + tooLong));
}

TEST(ApiRoutes, UploadsAreSplitAndStoredOffTheMainLoop) {
  boost::asio::io_context io;
  TempFolder data;
  server::Folders folders{data.str() + "/input", data.str() + "/output", data.str() + "/models"};
  // Everything shares this one io_context, and nothing on it runs before io.run below.
  server::Hub hub(io.get_executor());
  server::Runner runner(io.get_executor(), folders, server::Runner::Config(), hub);
  server::Downloads downloads(io.get_executor(), data.str() + "/models", [] {});
  server::ApiRoutes api(runner, folders, data.str() + "/workflows", downloads);
  server::Router router;
  api.add(router, "/api");

  server::Request upload(http::verb::post, "/api/files?name=x.png", 11);
  upload.body() = std::string("\x89PNG\r\n\x1a\n1234", 12);
  auto context = server::Router::contextFor(upload);
  std::vector<std::string> order;
  boost::asio::co_spawn(io, router.handle(upload, context), [&](std::exception_ptr, server::Response response) {
    EXPECT_EQ(response.result_int(), 201u) << response.body();
    order.push_back("upload answered");
  });
  // Queued behind the upload: it runs first only when the upload lets the loop go.
  boost::asio::post(io, [&] { order.push_back("other work"); });
  // run returns when no work is left, so the order is complete by then. An upload that did its
  // splitting and writing on the loop without giving it up would be recorded first.
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"other work", "upload answered"}));
}

TEST(StaticFiles, StayInsideTheirFolder) {
  auto root = std::filesystem::temp_directory_path() / ("static-" + support::uuidV4());
  std::filesystem::create_directories(root / "base" / "sub");
  std::ofstream(root / "base" / "sub" / "a.txt") << "a";
  std::ofstream(root / "secret.txt") << "s";
  // The link lies inside the served folder but its target does not, so comparing path text alone
  // would let it through.
  std::filesystem::create_symlink(root / "secret.txt", root / "base" / "link.txt");
  std::string base = (root / "base").string();
  using server::StaticFiles;
  EXPECT_EQ(StaticFiles::resolve(base, "/sub/a.txt", false), (root / "base" / "sub" / "a.txt").string());
  // These three give nullopt: a link that leads outside, a path with a doubled slash, and a folder
  // instead of a file.
  EXPECT_EQ(StaticFiles::resolve(base, "/link.txt", false), std::nullopt);
  EXPECT_EQ(StaticFiles::resolve(base, "//etc/passwd", false), std::nullopt);
  EXPECT_EQ(StaticFiles::resolve(base, "/sub", false), std::nullopt);
  // These throw instead of returning nullopt. A dot-dot segment is refused even in /sub/.., which
  // would end at the base itself. The length of 4 keeps the NUL byte inside the string, which
  // would otherwise end at /a.
  for (const std::string& bad : std::vector<std::string>{"/../secret.txt", "/sub/..", std::string("/a\0b", 4)}) {
    EXPECT_THROW(StaticFiles::resolve(base, bad, false), server::HttpError);
  }
  std::filesystem::remove_all(root);
}

TEST(StaticFiles, ServeOutputsAndRefuseEncodedDotDot) {
  Server server;
  std::filesystem::create_directories(server.data() / "output" / "run");
  std::ofstream(server.data() / "output" / "run" / "v.mp4") << "video";
  auto file = get(server.port(), "/files/output/run/v.mp4");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "video");
  EXPECT_EQ(file.header("Content-Type"), "video/mp4");
  // The dots are encoded so that they reach the server as sent. They are decoded before the check
  // and refused with 400, unlike a missing file, which gives 404.
  EXPECT_EQ(get(server.port(), "/files/output/%2E%2E/input").status, 400);
  EXPECT_EQ(get(server.port(), "/files/output/missing").status, 404);
  auto head = request(server.port(), http::verb::head, "/api/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD sends no body but still reports the size the file would have: "video" is 5 bytes.
  EXPECT_EQ(request(server.port(), http::verb::head, "/files/output/run/v.mp4").header("Content-Length"), "5");
  // The file exists only under output, so the same path under input must not find it.
  EXPECT_EQ(get(server.port(), "/files/input/run/v.mp4").status, 404);
}
