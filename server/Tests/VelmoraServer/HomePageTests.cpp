/*
 * Checks the built-in home page twice over: as text rendered from given facts, and as the answer
 * of a running server at the root path. The live tests cover when the page appears, namely when
 * the web folder has no index, and how a token puts the login in front of it.
 */
#include "ServerHarness.hpp"
#include "VelmoraServer/HomePage.hpp"

using namespace harness;

namespace {

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(HomePage, ShowsTheQueueTheFoldersAndTheRoutesEscaped) {
  // The folder values hold characters that are special in HTML, so /srv/<a&b> has to show up as
  // /srv/&lt;a&amp;b&gt; and the quote as &quot;.
  server::HomePage::Facts facts{"1.2.3", true, true, 1, {{"data", "/srv/<a&b>"}, {"latents", "/l\"x"}}, true};
  auto page = server::HomePage::page(facts);
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[boost::beast::http::field::content_type], "text/html; charset=utf-8");
  const std::string& body = page.body();
  for (const char* part : {"<title>velmora-server</title>", "version 1.2.3", "<dd>paused</dd>",
                           "<dd>1 job waiting, 1 rendering</dd>", "POST /api/queue/start",
                           "<dt>data</dt><dd>/srv/&lt;a&amp;b&gt;</dd>", "<dd>/l&quot;x</dd>",
                           "<code>POST /prompt</code>", "<code>GET /ws</code>", "<a href=\"/login\">"}) {
    EXPECT_TRUE(holds(body, part)) << part;
  }
  // The same facts with everything switched off: the count reads "0 jobs" in the plural, the
  // rendering part disappears, and so do the hint for starting the queue and the login link.
  facts.paused = facts.rendering = facts.token = false;
  facts.waiting = 0;
  const std::string open = server::HomePage::page(facts).body();
  EXPECT_TRUE(holds(open, "<dd>running</dd>"));
  EXPECT_TRUE(holds(open, "<dd>0 jobs waiting</dd>"));
  EXPECT_FALSE(holds(open, "queue/start"));
  EXPECT_FALSE(holds(open, "/login"));
}

TEST(HomePage, AnswersTheRootOnlyWhereTheWebFolderHasNoIndex) {
  Server server;
  auto port = server.port();
  auto page = get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  for (const std::string& part : {"<dt>data</dt><dd>" + server.data().string() + "</dd>",
                                  "<dt>output</dt><dd>" + server.data().string() + "/output</dd>",
                                  "<dt>models</dt><dd>" + server.data().string() + "/models</dd>",
                                  std::string("<dd>running</dd>"), std::string("<code>GET /object_info</code>")}) {
    EXPECT_TRUE(holds(page.body, part)) << part;
  }
  // HEAD must announce the length of the page GET just returned, which holds because nothing on
  // the page changed in between.
  auto head = request(port, boost::beast::http::verb::head, "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(get(port, "/index.html").status, 404);
  EXPECT_EQ(post(port, "/").status, 404);
  ASSERT_EQ(post(port, "/api/queue/pause").status, 200);
  EXPECT_TRUE(holds(get(port, "/").body, "<dd>paused</dd>"));
  // A web folder with an index takes the root back.
  std::filesystem::create_directories(server.data() / "web");
  // Written while the server runs, so the folder has to be looked at per request and not once at
  // startup.
  std::ofstream(server.data() / "web" / "index.html") << "<html>";
  EXPECT_EQ(get(port, "/").body, "<html>");
}

TEST(HomePage, SitsBehindTheTokenAndALoginLandsOnIt) {
  Server server({"--token", "s3cret"});
  auto port = server.port();
  // Asking for HTML gets a redirect to the login that remembers the path (%2F is the slash). The
  // same request without that header gets a plain 401.
  auto browser = get(port, "/", {{"Accept", "text/html"}});
  EXPECT_EQ(browser.status, 303);
  EXPECT_EQ(browser.header("Location"), "/login?next=%2F");
  EXPECT_EQ(get(port, "/").status, 401);
  auto login = post(port, "/login", "token=s3cret&next=%2F");
  ASSERT_EQ(login.status, 303);
  EXPECT_EQ(login.header("Location"), "/");
  auto cookie = login.header("Set-Cookie");
  // A client sends back just the name=value pair, so the attributes from the first semicolon on
  // are cut off.
  auto page = get(port, "/", {{"Cookie", cookie.substr(0, cookie.find(';'))}, {"Accept", "text/html"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(holds(page.body, "<h1>velmora-server</h1>"));
  EXPECT_TRUE(holds(page.body, "<a href=\"/login\">"));
}
