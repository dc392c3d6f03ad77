/*
 * Checks how ServerOptions turns command-line words and environment variables into settings, and
 * what those settings become in the runner's configuration. A typical test sets variables, calls
 * parse and compares the fields, the folder methods or the result of runnerConfig. Refused input
 * arrives as an OptionsError, which a helper turns into its message so that whole tables of bad
 * input can be compared. Environment changes go through the fixture's one ScopedEnvironment,
 * because the code under test reads the variables of this very process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Fixtures/FakePrograms.hpp"
#include "Support/UserFolders.hpp"
#include "VelmoraServer/ServerOptions.hpp"

using server::OptionsError;
using server::ServerOptions;

namespace {

using fixtures::ScopedEnvironment;

class ServerOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VELMORA_SERVER_HOST", "VELMORA_SERVER_PORT", "VELMORA_SERVER_TOKEN", "VELMORA_PARENT_PID",
                             "VELMORA_SERVER_DATA"}) {
      // Unset rather than empty: an empty VELMORA_SERVER_PORT is refused as a bad port instead of
      // giving the default.
      env.set(name, std::nullopt);
    }
  }
  ScopedEnvironment env;
};

// An accepted command line gives an empty string, which fails the comparisons made with it below.
// An exception of another type is not caught and fails the test.
std::string errorOf(const std::vector<std::string>& args) {
  try {
    ServerOptions::parse(args);
  } catch (const OptionsError& error) {
    return error.what();
  }
  return "";
}

}  // namespace

TEST_F(ServerOptionsTest, DefaultsGiveTheStandardRunnerConfiguration) {
  auto options = ServerOptions::parse({});
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 8188);
  EXPECT_EQ(options.downloadModels, "off");
  auto config = options.runnerConfig();
  EXPECT_EQ(config.workerArgs, (std::vector<std::string>{"--floor-gb", "8"}));
  EXPECT_EQ(config.extraArgs, (std::vector<std::string>{"--storage", "int8", "--keep-raw", "off"}));
  // The default int8 storage goes into extraArgs alone; a storage named on the command line
  // reaches ideogramArgs too, as the test of given values shows.
  EXPECT_TRUE(config.ideogramArgs.empty());
  EXPECT_TRUE(config.qwenImageArgs.empty());
  EXPECT_EQ(config.cancelGrace, std::chrono::seconds(60));
  EXPECT_EQ(config.unloadAfter, std::chrono::minutes(15));
  EXPECT_FALSE(config.watchParent);
}

TEST_F(ServerOptionsTest, CommandLineErrorsNameTheProblem) {
  // Words are taken in pairs, a flag and its value. After "--port 80", "--help" is therefore a
  // flag without a value, and "-h x" an unknown flag. A last word without a value is reported as
  // such even when the flag itself is unknown, as with "--lonely".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "80", "--help"}, "--help needs a value"},
      {{"--port", "80", "-h", "x"}, "unknown flag -h"},
      {{"--port", "0"}, "--port takes 1-65535"},
      {{"--port", "65536"}, "--port takes 1-65535"},
      {{"--port", "abc"}, "--port takes 1-65535"},
      {{"--port", ""}, "--port takes 1-65535"},
      {{"--download-models", "h3,nope"},
       "--download-models takes a comma-separated list of corvane-h3, corvane-h3-bf16, h3, hyperflow-h3, h3-tiny, "
       "pi-h3, trevik-h3 and pan2, or off"},
      {{"--lonely"}, "--lonely needs a value"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(errorOf(args), message) << args[0];
  // Only the flag and the refused text must appear in these messages, so their wording may change.
  // A fraction, a leading space and numbers too large for the setting are refused, not rounded,
  // trimmed or clamped.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--mem-floor-gb", "1.5"},
                                                                {"--mem-floor-gb", "9000000000000000"},
                                                                {"--worker-memory-gb", " 24"},
                                                                {"--cancel-grace-seconds", "1e300"},
                                                                {"--unload-after-minutes", "x"}}) {
    auto message = errorOf(args);
    EXPECT_NE(message.find(args[0]), std::string::npos) << message;
    EXPECT_NE(message.find(args[1]), std::string::npos) << message;
  }
}

TEST_F(ServerOptionsTest, ValuesReachTheRunnerConfiguration) {
  // "--token" takes the next word as its value even though that word looks like a flag, so reading
  // resumes at "--host". Of two "--host" flags the later wins.
  auto options = ServerOptions::parse({"--port", "+80", "--storage", "resident", "--worker-memory-gb", "24",
                                       "--unload-after-minutes", "0.5", "--cancel-grace-seconds", "0.0004",
                                       "--download-models", "H3,PAN2", "--token", "--port", "--host", "a", "--host", "b"});
  EXPECT_EQ(options.port, 80);
  EXPECT_EQ(options.host, "b");
  EXPECT_EQ(options.token, "--port");
  EXPECT_EQ(options.downloadModels, "H3,PAN2");
  auto config = options.runnerConfig();
  // The worker memory is passed on as a decimal, so "24" becomes "24.0", while the floor stays the
  // whole number "8".
  EXPECT_EQ(config.workerArgs, (std::vector<std::string>{"--floor-gb", "8", "--memory-gb", "24.0"}));
  EXPECT_EQ(config.extraArgs, (std::vector<std::string>{"--storage", "resident", "--keep-raw", "off"}));
  EXPECT_EQ(config.ideogramArgs, (std::vector<std::string>{"--storage", "resident"}));
  EXPECT_TRUE(config.qwenImageArgs.empty());
  // Fractions are converted to milliseconds: 0.5 minutes is 30000 ms, and 0.0004 seconds is 0.4
  // ms, which becomes 0.
  EXPECT_EQ(config.unloadAfter, std::chrono::milliseconds(30000));
  EXPECT_EQ(config.cancelGrace, std::chrono::milliseconds(0));
  // A negative time leaves unloadAfter empty, which differs from a time of zero.
  EXPECT_FALSE(ServerOptions::parse({"--unload-after-minutes", "-1"}).runnerConfig().unloadAfter);
}

TEST_F(ServerOptionsTest, FoldersComeFromDataUnlessGivenOneByOne) {
  auto options = ServerOptions::parse({"--data", "/d", "--output", "/o"});
  EXPECT_EQ(options.inputFolder(), "/d/input");
  EXPECT_EQ(options.outputFolder(), "/o");
  EXPECT_EQ(options.workflowsFolder(), "/d/workflows");
  // The "." and the doubled slash vanish, "c/.." cancels out and the trailing slash is dropped,
  // leaving /a/b/d.
  EXPECT_EQ(server::standardPath("/a/./b//c/../d/"), "/a/b/d");
  EXPECT_EQ(server::standardPath("~/x"), support::homeFolder() + "/x");
}

TEST_F(ServerOptionsTest, DataAndLatentsFollowHomeAndTheXDGFoldersUnlessGiven) {
  struct Case {
    std::optional<std::string> cache, dataHome, latentsVariable, dataVariable;
    std::vector<std::string> args;
    std::string data, latents;
  };
  // HOME wins over the account's home from the user database.
  env.set("HOME", "/h");
  // Mind the column order: the cache folder comes before the data folder among the inputs, but
  // data comes before latents among the results. The rows show the precedence: a flag beats the
  // VELMORA variable, which beats the XDG folder, which beats HOME. A relative XDG folder is
  // ignored as if unset.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, {}, "/h/.local/share/velmora-server", "/h/.cache/velmora/latents"},
      {"/c", "/s", {}, {}, {}, "/s/velmora-server", "/c/velmora/latents"},
      {"relative", "relative", {}, {}, {}, "/h/.local/share/velmora-server", "/h/.cache/velmora/latents"},
      {"/c", "/s", "/v", "/e", {}, "/e", "/v"},
      {"/c", "/s", "/v", "/e", {"--latents", "~/l/", "--data", "/d"}, "/d", "/h/l"},
  };
  for (const auto& c : cases) {
    // All four variables are set on each pass, and an empty optional unsets its variable, so no
    // row inherits a value from the row before.
    env.set("XDG_CACHE_HOME", c.cache);
    env.set("XDG_DATA_HOME", c.dataHome);
    env.set("VELMORA_SERVER_LATENTS", c.latentsVariable);
    env.set("VELMORA_SERVER_DATA", c.dataVariable);
    auto options = ServerOptions::parse(c.args);
    EXPECT_EQ(options.data, c.data) << c.dataHome.value_or("-");
    EXPECT_EQ(options.latentsFolder(), c.latents) << c.cache.value_or("-");
    EXPECT_EQ(options.runnerConfig().latents, c.latents);
  }
  std::string help = ServerOptions::helpText();
  // The help keeps the variable names as written, although HOME is "/h" at this point.
  EXPECT_NE(help.find("$XDG_CACHE_HOME/velmora/latents"), std::string::npos);
  EXPECT_NE(help.find("$HOME/.cache/velmora/latents"), std::string::npos);
  EXPECT_NE(help.find("$XDG_DATA_HOME/velmora-server"), std::string::npos);
}

TEST_F(ServerOptionsTest, PortFromTheEnvironmentMustBeAPort) {
  env.set("VELMORA_SERVER_PORT", "9000");
  EXPECT_EQ(ServerOptions::parse({}).port, 9000);
  EXPECT_EQ(ServerOptions::parse({"--port", "81"}).port, 81);
  // An empty variable is an error like the others, not the same as an unset one. The message has
  // to name the variable, since the user typed no flag.
  for (const char* bad : {"abc", "", "0", "70000"}) {
    env.set("VELMORA_SERVER_PORT", bad);
    EXPECT_NE(errorOf({}).find("VELMORA_SERVER_PORT"), std::string::npos) << bad;
  }
}

TEST_F(ServerOptionsTest, HelpAndVersionOnlyAsTheFirstArgument) {
  // Only the first word counts, so "--bogus" after it is never judged. An empty list must be
  // handled too, as it has no first word.
  EXPECT_TRUE(ServerOptions::wantsHelp({"-h", "--bogus"}));
  EXPECT_TRUE(ServerOptions::wantsHelp({"--help"}));
  EXPECT_FALSE(ServerOptions::wantsHelp({"--port", "1", "--help"}));
  EXPECT_FALSE(ServerOptions::wantsHelp({}));
  EXPECT_TRUE(ServerOptions::wantsVersion({"--version", "--bogus"}));
  EXPECT_FALSE(ServerOptions::wantsVersion({"--port", "1", "--version"}));
  EXPECT_FALSE(ServerOptions::wantsVersion({}));
}

TEST_F(ServerOptionsTest, FFmpegSearchSkipsMissingCandidatesAndLeadsPath) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  auto folder = std::filesystem::temp_directory_path() / ("ffmpeg-search-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto fake = folder / "ffmpeg";
  std::ofstream(fake) << "#!/bin/sh\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  env.set("VELMORA_FFMPEG", "/nonexistent/ffmpeg");
  env.set("PATH", ":::" + folder.string() + ":/usr/bin");
  EXPECT_EQ(server::findFFmpeg(), fake.string());
  // The folder found is put in front with one colon and the old PATH is kept whole. That colon and
  // the three old ones make the four in the middle.
  EXPECT_EQ(std::string(std::getenv("PATH")), folder.string() + "::::" + folder.string() + ":/usr/bin");
  env.set("VELMORA_FFMPEG", std::nullopt);
  env.set("PATH", ":::");
  // With PATH holding nothing but empty entries, an ffmpeg in this fixed place could still be
  // found, so "nothing found" can be expected only where it is absent.
  if (!std::filesystem::exists("/usr/local/bin/ffmpeg")) {
    EXPECT_EQ(server::findFFmpeg(), std::nullopt);
  }
  EXPECT_EQ(std::string(std::getenv("PATH")), ":::");
  std::filesystem::remove_all(folder);
}
