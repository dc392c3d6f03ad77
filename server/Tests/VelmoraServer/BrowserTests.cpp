// The server's own page and its login in a real browser.
#include "HeadlessChromium.hpp"
#include "ServerHarness.hpp"

using namespace harness;

TEST(Browser, LoadsTheBuiltInPage) {
  auto program = HeadlessChromium::find();
  // A machine without the browser skips the test instead of failing it.
  if (!program) GTEST_SKIP() << "no chromium on PATH and VELMORA_TEST_CHROMIUM unset (Debian's package: chromium)";
  Server server;
  HeadlessChromium browser(*program);
  browser.navigate("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(browser.evaluate("document.title"), "velmora-server");
  EXPECT_EQ(browser.evaluate("document.querySelector('#queue dd').textContent"), "running");
  // The results are compared as text, so counts and null are turned into strings inside the page.
  EXPECT_EQ(browser.evaluate("String(document.querySelectorAll('#routes li').length)"), "12");
  // Without a token there is nothing to log in to, so the page has no login link; the next test
  // expects the link once a token is set.
  EXPECT_EQ(browser.evaluate("String(document.querySelector('a[href=\"/login\"]'))"), "null");
}

TEST(Browser, TheLoginFormLogsInAndLandsOnThePage) {
  auto program = HeadlessChromium::find();
  if (!program) GTEST_SKIP() << "no chromium on PATH and VELMORA_TEST_CHROMIUM unset (Debian's package: chromium)";
  Server server({"--token", "s3cret"});
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  HeadlessChromium browser(*program);
  browser.navigate(origin + "/");
  // The browser has already followed the redirect, and the page first asked for is kept in next.
  EXPECT_EQ(browser.evaluate("location.href"), origin + "/login?next=%2F");
  EXPECT_EQ(browser.evaluate("document.title"), "velmora · log in");
  // The click starts a page load, and the script's last value, 'sent', is its result. Waiting for
  // the load keeps the checks below from reading the old page.
  browser.evaluateAndWaitForLoad(
      "document.getElementById('token').value = 's3cret'; document.querySelector('button').click(); 'sent'");
  EXPECT_EQ(browser.evaluate("location.href"), origin + "/");
  EXPECT_EQ(browser.evaluate("document.title"), "velmora-server");
  EXPECT_EQ(browser.evaluate("document.querySelector('h1').textContent"), "velmora-server");
  EXPECT_NE(browser.evaluate("String(document.querySelector('a[href=\"/login\"]'))"), "null");
}
