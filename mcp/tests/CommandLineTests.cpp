/*
 * Checks the helper's configuration texts and argument handling by direct calls, then runs the
 * built program to check what a client sees. The early tests need no process; the middle ones run
 * the program to its end and compare status and both outputs; the last ones hold a conversation
 * through pipes. Each conversation gets a temporary HOME, because the program looks for its socket
 * and hosted tools file below that folder. Closing the bridge's input is what lets it finish, so
 * those tests do that before they wait for its exit.
 */
#include "BridgeProcess.hpp"
#include "FakeEditor.hpp"
#include "mcp/LocalMCP/CommandLine.hpp"
#include "mcp/LocalMCP/McpConfig.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace mcp {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The build has to define this macro as the path of the program under test.
const std::string kBridge = TREVIK_MCP_BIN;

// The program can be replaced because some answers depend on where the executable lies: tests pass
// a copy inside a bundle or a link to it. The child gets empty input and twenty seconds.
support::RunResult runBridge(const std::vector<std::string>& arguments,
                             const std::string& program = kBridge,
                             std::map<std::string, std::string> environment = {}) {
  support::SpawnOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnvironment = std::move(environment);
  return support::runProcess(options, "", std::chrono::seconds(20));
}

// The identifier is inserted as raw XML, so callers escape it themselves: "a &amp; b" in the file
// stands for "a & b".
void writePlist(const fs::path& application, const std::string& identifier) {
  fs::create_directories(application / "Contents");
  std::ofstream(application / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleName</key>\n\t<string>Trevik</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" << identifier << "</string>\n</dict>\n</plist>\n";
}

TEST(McpConfig, JsonIsTheExactPrettyLayoutWithSpacedColonsAndUnescapedSlashes) {
  McpConfig config{"trevik-mac", "/Applications/Trevik.app/Contents/Helpers/trevik-mcp"};
  EXPECT_EQ(config.json(),
            "{\n"
            "  \"mcpServers\" : {\n"
            "    \"trevik-mac\" : {\n"
            "      \"args\" : [\n"
            "        \"mcp\"\n"
            "      ],\n"
            "      \"command\" : \"/Applications/Trevik.app/Contents/Helpers/trevik-mcp\"\n"
            "    }\n"
            "  }\n"
            "}");
  // The path holds quotes, a backslash and a real tab, and each must come out as its two-character
  // JSON escape.
  McpConfig odd{"trevik-mac-debug", "/t/a \"q\"\\b\tc"};
  EXPECT_NE(odd.json().find(R"("command" : "/t/a \"q\"\\b\tc")"), std::string::npos);
}

TEST(McpConfig, ClaudeCommandEscapesOnlyWhatADoubleQuotedShellWordNeeds) {
  McpConfig plain{"trevik-mac", "/Applications/My Trevik.app/Contents/Helpers/trevik-mcp"};
  EXPECT_EQ(plain.claudeCommand(),
            "claude mcp add trevik-mac -- \"/Applications/My Trevik.app/Contents/Helpers/trevik-mcp\" mcp");
  // Inside double quotes a shell still interprets the double quote, dollar sign, backtick and
  // backslash, so these four gain a backslash while the space stays bare.
  McpConfig odd{"trevik-mac-debug", "/x/a\"b$c`d\\e f"};
  EXPECT_EQ(odd.claudeCommand(), "claude mcp add trevik-mac-debug -- \"/x/a\\\"b\\$c\\`d\\\\e f\" mcp");
  // The quoted word reads back as the path in a POSIX shell.
  const std::string line = odd.claudeCommand();
  // From the first double quote to the last, both included. The escaped quote inside the path lies
  // between them, so the word is cut out whole.
  const std::string word = line.substr(line.find('"'), line.rfind('"') - line.find('"') + 1);
  support::SpawnOptions shellRun;
  shellRun.argv = {"sh", "-c", "printf %s " + word};
  auto shell = support::runProcess(shellRun);
  EXPECT_EQ(shell.out, odd.helperPath);
}

TEST(McpConfig, SetupNoteAndHelperPathInApplication) {
  McpConfig config{"trevik-mac", "/h"};
  EXPECT_EQ(config.setupNote("/h"),
            "Add this MCP server to your configuration, then tell me to restart you.\nName: "
            "trevik-mac\nType: local (stdio)\nCommand: /h\nArguments: mcp");
  EXPECT_EQ(McpConfig::helperPathInApplication("/Applications/T.app", "trevik-mcp"),
            "/Applications/T.app/Contents/Helpers/trevik-mcp");
  EXPECT_EQ(config, (McpConfig{"trevik-mac", "/h"}));
  EXPECT_FALSE(config == (McpConfig{"trevik-mac", "/g"}));
}

TEST(McpCommandLine, SocketOptionTakesTheFirstFlagsValueAnywhere) {
  struct Case {
    std::vector<std::string> in;
    std::optional<std::string> socket;
    std::vector<std::string> rest;
  };
  // A flag without a value is no option and stays in the list, so later parsing still sees it.
  // With two flags only the first pair is removed: "--socket /b" remains among the arguments.
  const Case cases[] = {
      {{"--socket", "/tmp/a.sock", "mcp"}, "/tmp/a.sock", {"mcp"}},
      {{"mcp", "--socket"}, std::nullopt, {"mcp", "--socket"}},
      {{"--socket"}, std::nullopt, {"--socket"}},
      {{"mcp", "--socket", "/a", "--socket", "/b"}, "/a", {"mcp", "--socket", "/b"}},
      {{"mcp"}, std::nullopt, {"mcp"}},
  };
  for (const auto& c : cases) {
    auto arguments = c.in;
    EXPECT_EQ(takeSocketOption(arguments), c.socket);
    EXPECT_EQ(arguments, c.rest);
  }
}

TEST(McpCommandLine, ApplicationBundleNeedsAHelpersFolderInsideADotAppFolder) {
  struct Case {
    const char* helper;
    std::optional<std::string> application;
  };
  // The folder between the .app folder and Helpers may have any name, as "Other" shows, but
  // "Helpers" is matched with its capital letter and the suffix must be exactly ".app".
  const Case cases[] = {
      {"/Applications/T.app/Contents/Helpers/trevik-mcp", "/Applications/T.app"},
      {"/Applications/T.app/Other/Helpers/trevik-mcp", "/Applications/T.app"},
      {"/Applications/T.app/Contents/MacOS/trevik-mcp", std::nullopt},
      {"/Applications/T.app/Contents/helpers/trevik-mcp", std::nullopt},
      {"/Applications/T.apps/Contents/Helpers/trevik-mcp", std::nullopt},
      {"/usr/local/bin/trevik-mcp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(applicationBundle(c.helper), c.application) << c.helper;
}

TEST(McpCommandLine, BundleIdentifierComesFromTheInfoPlistElseTheDebugFallback) {
  TempDir dir;
  fs::path app = dir.path() / "T.app";
  // Nothing has been written at this point, so this is the case of a missing Info.plist.
  EXPECT_EQ(bundleIdentifier((app / "Contents/Helpers/trevik-mcp").string()), fallbackBundleIdentifier());
  writePlist(app, "app.trevik.mac &amp; co");
  EXPECT_EQ(bundleIdentifier((app / "Contents/Helpers/trevik-mcp").string()), "app.trevik.mac & co");
  // The plist is there and readable, but a helper outside the Helpers folder belongs to no bundle,
  // so it is not consulted.
  EXPECT_EQ(bundleIdentifier((app / "Contents/MacOS/trevik-mcp").string()), fallbackBundleIdentifier());
  EXPECT_TRUE(std::string(fallbackBundleIdentifier()).ends_with(".debug"));
  // A plist that exists but lacks the identifier key must also lead to the fallback, and the value
  // of a neighbouring key must not be taken instead.
  std::ofstream(app / "Contents/Info.plist") << "<plist><dict><key>CFBundleName</key><string>T</string></dict></plist>";
  EXPECT_EQ(bundleIdentifier((app / "Contents/Helpers/trevik-mcp").string()), fallbackBundleIdentifier());
}

TEST(McpCommandLine, HelpWordsPrintUsageOnStdoutAndAnythingElseOnStderrWithStatusTwo) {
  const std::string usage = std::string(kUsage) + "\n";
  // Pins the length of the usage text, without the final line feed, so that an accidental edit
  // shows up even though the cases below compare against the same constant.
  EXPECT_EQ(std::string(kUsage).size(), 241u);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    bool onStdout;
  };
  // Help words are case-sensitive and may have words after them. A lone "--socket" has no value,
  // so it stays as an unknown command, whereas "--socket /a" is taken out first and leaves "help"
  // as the command.
  const Case cases[] = {{{"help"}, 0, true},        {{"-h"}, 0, true},
                        {{"--help", "x"}, 0, true}, {{"HELP"}, 2, false},
                        {{}, 2, false},             {{"--socket"}, 2, false},
                        {{"serve"}, 2, false},      {{"--socket", "/a", "help"}, 0, true}};
  for (const auto& c : cases) {
    auto result = runBridge(c.arguments);
    EXPECT_EQ(result.status.code, c.status);
    EXPECT_EQ(result.out, c.onStdout ? usage : "");
    EXPECT_EQ(result.err, c.onStdout ? "" : usage);
  }
}

TEST(McpCommandLine, VersionOnlyAsTheFirstArgument) {
  auto version = runBridge({"--version", "mcp"});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, "trevik-mcp 0.1.0\n");
  EXPECT_EQ(version.err, "");
  // Unlike the help words, --version is not recognised behind a socket option: it has to be the
  // first argument as typed.
  auto later = runBridge({"--socket", "/a", "--version"});
  EXPECT_EQ(later.status.code, 2);
  EXPECT_EQ(later.out, "");
}

TEST(McpCommandLine, McpConfigNamesTheResolvedHelperAndItsBundlesServer) {
  TempDir dir;
  fs::path app = dir.path() / "Trevik.app";
  fs::create_directories(app / "Contents/Helpers");
  writePlist(app, "app.trevik.mac");
  fs::path helper = app / "Contents/Helpers/trevik-mcp";
  // The program must be copied, not linked, into the bundle: links are resolved, so a link here
  // would lead back to the build folder and its debug name.
  fs::copy_file(kBridge, helper);
  fs::create_symlink(helper, dir.path() / "link");
  std::map<std::string, std::string> home{{"HOME", dir.path().string()}};

  // Started through the link, the program must still print the path of the real helper, since that
  // path also decides the bundle and the server name.
  auto json = runBridge({"mcp-config"}, (dir.path() / "link").string(), home);
  EXPECT_EQ(json.status.code, 0);
  EXPECT_EQ(json.out, (McpConfig{"trevik-mac", helper.string()}.json() + "\n"));
  EXPECT_EQ(json.err, "");

  // The flag is found behind an unrelated word, which is ignored.
  auto claude = runBridge({"mcp-config", "x", "--claude"}, helper.string(), home);
  EXPECT_EQ(claude.out, "claude mcp add trevik-mac -- \"" + helper.string() + "\" mcp\n");
  // Only the exact word "--claude" selects the command form; "--claude=1" gives the same JSON as
  // no flag.
  auto notClaude = runBridge({"mcp-config", "--claude=1"}, helper.string(), home);
  EXPECT_EQ(notClaude.out, json.out);

  // Outside a bundle the fallback identifier applies, hence the "-debug" name. The expected path
  // is made canonical because the program prints its resolved path.
  auto outside = runBridge({"mcp-config", "--claude"}, kBridge, home);
  EXPECT_EQ(outside.out, "claude mcp add trevik-mac-debug -- \"" + fs::canonical(kBridge).string() +
                             "\" mcp\n");
}

// The built program against a fake editor at its default socket, as an MCP client drives it.
TEST(McpCommandLine, McpServesTheCatalogueRelaysCallsAndWaitsForPendingRepliesAtEnd) {
  TempDir dir;
  // The default folder is built from HOME and the bundle identifier. The program runs from outside
  // a bundle here, so the folder bears the fallback identifier.
  const fs::path support = dir.path() / "Library/Application Support" / fallbackBundleIdentifier();
  fs::create_directories(support);
  std::ofstream(support / "hosted-tools.json")
      << R"([{"name":"generate_image","inputSchema":{"type":"object"},"annotations":{"x":1}}])";
  testing::FakeEditor editor((support / "agent.sock").string(), [](std::string_view line) {
    auto request = jsonrpc::parse(line);
    // The delay keeps this call unanswered while the test closes the input, which is the situation
    // the end of the test examines.
    if (request->params.value("name", "") == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return testing::editorReply(line);
  });
  testing::BridgeProcess bridge({kBridge, "mcp"}, {{"HOME", dir.path().string()}});
  bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" "\r\n");
  Json init = Json::parse(*bridge.readLine());
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "trevik-mac-debug");

  // Both messages go out in one write. The notification gets no reply, so the next line read
  // belongs to id 2.
  bridge.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
  Json list = Json::parse(*bridge.readLine());
  // The hosted tool is appended after the 35 others, so it sits at index 35, with its fields
  // passed through unchanged.
  ASSERT_EQ(list["result"]["tools"].size(), 36u);
  EXPECT_EQ(list["result"]["tools"][35],
            Json::parse(R"({"name":"generate_image","inputSchema":{"type":"object"},"annotations":{"x":1}})"));

  // The editor serves each connection on a thread of its own: let the notification land first.
  ASSERT_TRUE(editor.waitForLines(1, std::chrono::seconds(10)));
  const std::string slow = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"slow"}})";
  // Three lines go out here: the call, an empty line that is skipped without a reply, and one of
  // two spaces that counts as unparsable and gets -32700.
  bridge.send(slow + "\r\n\n  \n");
  bridge.closeInput();
  Json first = Json::parse(*bridge.readLine()), second = Json::parse(*bridge.readLine());
  if (first["id"] == 3) std::swap(first, second);  // replies come in the order they complete
  EXPECT_EQ(first["error"]["code"], -32700);
  Json relayed = second;
  EXPECT_EQ(relayed["id"], 3);
  EXPECT_EQ(relayed["result"]["content"][0]["text"], "editor ran slow {}");
  // A third reply would mean that the empty line had been answered after all.
  EXPECT_FALSE(bridge.readLine(std::chrono::milliseconds(2000)).has_value());
  auto status = bridge.waitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());

  auto lines = editor.lines();
  // The editor sees just the notification and the call; initialize and tools/list were answered by
  // the bridge itself.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[1], slow);  // without the carriage return
}

TEST(McpCommandLine, AStandardInputLineOver32MiBGetsTheParseErrorAndTheBridgeGoesOn) {
  TempDir dir;
  testing::BridgeProcess bridge({kBridge, "--socket", dir.file("e.sock"), "mcp"},
                                {{"HOME", dir.path().string()}});
  // The line is far larger than a pipe holds, so send blocks until the bridge has read most of it.
  // Writing on a second thread leaves this one free to read replies meanwhile.
  std::thread writer([&] {
    // The padding alone is 33554433 characters, one more than 32 MiB, so the line is over the
    // limit whatever the JSON around it adds.
    bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                std::string((std::size_t(32) << 20) + 1, 'a') + "\"}}\n");
    bridge.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
    bridge.closeInput();
  });
  auto first = bridge.readLine(std::chrono::seconds(30)), second = bridge.readLine();
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a joinable
  // thread ends the whole test program.
  writer.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Json::parse(*first),
            Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"));
  // Nothing listens at the socket, so this ping is answered by the bridge, which shows that it
  // found the start of the next line after dropping the long one.
  EXPECT_EQ(Json::parse(*second)["id"], 2);
  auto status = bridge.waitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(McpCommandLine, SocketOptionMovesTheSocketButNotTheHostedToolsFile) {
  TempDir dir;
  const fs::path support = dir.path() / "Library/Application Support" / fallbackBundleIdentifier();
  fs::create_directories(support);
  // Two files compete: this one in the default folder and a decoy beside the socket. The last tool
  // in the catalogue tells which one was read.
  std::ofstream(support / "hosted-tools.json") << R"([{"name":"generate_video","inputSchema":{}}])";
  std::ofstream(dir.path() / "hosted-tools.json") << R"([{"name":"elsewhere","inputSchema":{}}])";
  testing::FakeEditor editor(dir.file("e.sock"));
  testing::BridgeProcess bridge({kBridge, "--socket", dir.file("e.sock"), "mcp"},
                                {{"HOME", dir.path().string()}});
  bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"generate_video"}})" "\n");
  bridge.closeInput();
  // Keyed by id, because the relayed call and the local answer may finish in either order.
  std::map<int, Json> replies;
  for (int i = 0; i < 2; ++i) {
    Json reply = Json::parse(*bridge.readLine());
    replies[reply["id"].get<int>()] = reply;
  }
  EXPECT_EQ(replies[1]["result"]["tools"].back()["name"], "generate_video");
  EXPECT_EQ(replies[2]["result"]["content"][0]["text"], "editor ran generate_video {}");
  ASSERT_TRUE(bridge.waitFor(std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace mcp
