/*
 * Checks the token login and the guards around it, first as single functions and then as whole
 * requests. The function tests cover comparing origins, choosing the page to return to after
 * login, parsing the form and deriving session values. The request test then goes from refused
 * calls through a login to a request that carries only the cookie, and ends with posts that change
 * the queue from different origins. The last test starts the server with an empty token and
 * expects no login at all.
 */
#include "ServerHarness.hpp"
#include "VelmoraServer/Auth.hpp"
#include "VelmoraServer/HtmlPage.hpp"

using namespace harness;
using server::Auth;
using server::Login;
using server::OriginGuard;

TEST(OriginGuard, MatchesHostsWithDefaultPortsAndCase) {
  struct Case {
    const char* origin;
    const char* candidate;
    bool same;
  } cases[] = {
      {"https://example.com", "example.com:443", true},   {"https://example.com", "example.com:8443", false},
      {"http://example.com:80", "example.com", true},     {"http://EXAMPLE.com", "Example.COM", true},
      {"http://[::1]:8188", "[::1]:8188", true},          {"http://127.0.0.1:8188", "127.0.0.1:8189", false},
      {"https://example.com:443", "example.com", true},   {"http://a.test:80", "a.test:80", true},
  };
  for (const auto& c : cases) {
    auto origin = OriginGuard::host(c.origin);
    ASSERT_TRUE(origin) << c.origin;
    EXPECT_EQ(OriginGuard::same(*origin, c.candidate), c.same) << c.origin << " vs " << c.candidate;
  }
  // Without both a scheme and a host there is nothing to compare, so host returns no value;
  // browsers do send the literal "null" as an origin.
  for (const char* bad : {"null", "example.com", "http://", "://x"}) EXPECT_FALSE(OriginGuard::host(bad)) << bad;
}

TEST(Login, SanitisesTargetsParsesFormsAndEscapes) {
  // Only a path on this server may follow a login. Browsers read // as the start of another host,
  // and may treat a backslash like a slash, so all of these fall back to "/".
  for (const char* unsafe : {"//evil.test", "/a\\b", "http://x", "/a\nb", ""}) {
    EXPECT_EQ(Login::sanitizedNext(std::string(unsafe)), "/") << unsafe;
  }
  EXPECT_EQ(Login::sanitizedNext(std::nullopt), "/");
  EXPECT_EQ(Login::sanitizedNext("/jobs?a=1"), "/jobs?a=1");
  // The first token decodes to "a b!", but the later one replaces it, and its cut-off escape %2
  // stays as plain text. The empty pair and the pair without a key are dropped, while flag without
  // a value is kept as empty.
  auto form = Login::parseForm("token=a+b%21&&next=%2Fx&token=c%2&=v&flag");
  EXPECT_EQ(form["token"], "c%2");
  EXPECT_EQ(form["next"], "/x");
  EXPECT_EQ(form["flag"], "");
  EXPECT_EQ(form.count(""), 0u);
  EXPECT_EQ(server::html::escape(R"(<a href="x">&</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
}

TEST(Auth, SessionValuesDependOnTheKey) {
  // The same token under two fresh keys gives different values, so a cookie made under one key
  // does not match under another.
  auto a = Auth::cookieValue("t", Auth::newSessionKey());
  auto b = Auth::cookieValue("t", Auth::newSessionKey());
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(Auth::same("abc", "abc"));
  EXPECT_FALSE(Auth::same("abc", "abd"));
  EXPECT_FALSE(Auth::same("abc", "ab"));
}

TEST(AccessControl, TokenBearerCookieAndOrigin) {
  Server server({"--token", "s3cret"});
  std::filesystem::create_directories(server.data() / "output");
  std::ofstream(server.data() / "output" / "a.txt") << "hi";
  auto port = server.port();
  EXPECT_EQ(get(port, "/api/status", {{"Authorization", "Bearer s3cret"}}).status, 200);
  // The match is exact: lowercase scheme, a second space and a shortened token are each refused.
  for (const char* wrong : {"bearer s3cret", "Bearer  s3cret", "Bearer s3cre"}) {
    auto refused = get(port, "/api/status", {{"Authorization", wrong}});
    EXPECT_EQ(refused.status, 401) << wrong;
    EXPECT_EQ(*refused.json().get("error")->asString(), "log in first (or send Authorization: Bearer <token>)");
  }
  EXPECT_EQ(get(port, "/files/output/a.txt").status, 401);
  // An Accept header with text/html turns the refusal of a GET into a redirect that carries the
  // full target, query included. The POST below gets 401 despite the same header.
  auto browser = get(port, "/history?max_items=2", {{"Accept", "text/html,*/*"}});
  EXPECT_EQ(browser.status, 303);
  EXPECT_EQ(browser.header("Location"), "/login?next=%2Fhistory%3Fmax%5Fitems%3D2");
  EXPECT_EQ(post(port, "/prompt", "{}", {{"Accept", "text/html"}}).status, 401);
  EXPECT_EQ(get(port, "/login").status, 200);
  EXPECT_EQ(get(port, "/login/").status, 401);
  EXPECT_EQ(get(port, "/logout").header("Set-Cookie"), "velmora_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax");

  // The forwarded https scheme is what adds Secure to the cookie checked below; Max-Age is 30 days
  // in seconds (30 × 86400).
  auto login = post(port, "/login", "token=s3cret&next=%2Ffiles%2Foutput%2Fa.txt", {{"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("Location"), "/files/output/a.txt");
  std::string cookie = login.header("Set-Cookie");
  EXPECT_NE(cookie.find("; Max-Age=2592000; Path=/; HttpOnly; SameSite=Lax; Secure"), std::string::npos);
  auto session = cookie.substr(0, cookie.find(';'));
  // Another cookie comes first, so the session has to be found among several.
  auto file = get(port, "/files/output/a.txt", {{"Cookie", "other=1; " + session}});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hi");
  EXPECT_EQ(post(port, "/login", "token=s3cret&next=//evil").header("Location"), "/");

  auto started = std::chrono::steady_clock::now();
  auto wrong = post(port, "/login", "token=nope&next=%2F%22x%3C");
  // The answer to a wrong token is held back, and the lower bound of 900 ms checks that delay.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That token is wrong."), std::string::npos);
  // The return path is written back into the form, so its quote and angle bracket must appear
  // escaped.
  EXPECT_NE(wrong.body.find("value=\"/&quot;x&lt;\""), std::string::npos);
  EXPECT_EQ(post(port, "/login", std::string(65537, 'a')).status, 413);

  auto bearer = std::map<std::string, std::string>{{"Authorization", "Bearer s3cret"}};
  auto crossSite = bearer;
  // The token is right, yet the request is refused: the origin check applies as well as the login.
  crossSite["Origin"] = "http://evil.test";
  auto refused = post(port, "/api/queue/pause", "", crossSite);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(*refused.json().get("error")->asString(), "cross-site request refused (Origin http://evil.test)");
  auto sameSite = bearer;
  sameSite["Origin"] = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(post(port, "/api/queue/pause", "", sameSite).status, 200);
  auto forwarded = crossSite;
  // The origin now equals the forwarded host, which counts as the same site, as needed behind a
  // proxy that changes Host.
  forwarded["X-Forwarded-Host"] = "evil.test";
  EXPECT_EQ(post(port, "/api/queue/pause", "", forwarded).status, 200);
}

TEST(AccessControl, AnEmptyTokenLeavesTheServerOpen) {
  Server server({"--token", ""});
  // With no token set the API answers directly and the login page does not exist.
  EXPECT_EQ(get(server.port(), "/api/status").status, 200);
  EXPECT_EQ(get(server.port(), "/login").status, 404);
}
