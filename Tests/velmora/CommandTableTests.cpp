/*
 * Checks how the first words of a command line select an entry of the command table and which
 * arguments that entry receives. Most tests call resolveCommand in process through entryOf and
 * argsOf, while the exit status and printed usage are taken from the built program. The last test
 * covers the environment defaults set at process start; it changes variables of the test process
 * itself, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "Support/Subprocess.hpp"
#include "velmora/Program/CommandTable.hpp"
#include "velmora/InstalledProgram.hpp"
#include "velmora/Program/Main.hpp"

using velmora::resolveCommand;

namespace {

support::RunResult runVelmora(std::vector<std::string> args) {
  return velmora::test::runProgram(velmora::test::builtProgram(), args, 60);
}

// An unresolved command line becomes "(none)", so a failed lookup shows up as a readable mismatch.
std::string entryOf(const std::vector<std::string>& arguments) {
  auto r = resolveCommand(arguments);
  return r ? std::string(r->command->entryName) : "(none)";
}

// The result is dereferenced unchecked, so pass only arguments that resolve to a command.
velmora::CommandArgs argsOf(const std::vector<std::string>& arguments) { return resolveCommand(arguments)->args; }

}  // namespace

TEST(CommandTable, NoArgumentsOrAnUnknownWordPrintUsageAndExit2) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"render"}}) {
    auto r = runVelmora(args);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.out, std::string(velmora::kUsage) + "\n");
    EXPECT_EQ(r.err, args.empty() ? "" : "unknown command render\n");
  }
}

TEST(CommandTable, UsageTextIsExact) {
  const std::string usage(velmora::kUsage);
  EXPECT_TRUE(usage.starts_with("usage: velmora <command>\n  h3 --prompt-file <f> --width W"));
  EXPECT_TRUE(usage.ends_with("image to video's frames, keyframes and prompt vs tools/h3_dump"));
  EXPECT_NE(usage.find("(PNG, JPEG, WebP, …)"), std::string::npos);
  // The text has no line break at its end, so 91 breaks make 92 lines. This is also why the tests
  // add "\n" when comparing it with printed output.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 91);
}

TEST(CommandTable, DownloadFormsAndH3) {
  EXPECT_EQ(entryOf({"h3", "download-models", "--dry-run"}), "H3Download.run");
  EXPECT_EQ(argsOf({"h3", "download-models", "--dry-run"}), velmora::CommandArgs{"--dry-run"});
  EXPECT_EQ(entryOf({"download-models", "--dry-run"}), "H3Download.run");
  EXPECT_EQ(argsOf({"download-models", "--dry-run"}), velmora::CommandArgs{"--dry-run"});
  // "download-models" selects the download only directly after "h3". In a later place it stays an
  // ordinary argument of the render.
  EXPECT_EQ(entryOf({"h3", "--dry-run", "download-models"}), "H3Render.run");
  EXPECT_EQ(argsOf({"h3", "--dry-run", "download-models"}), (velmora::CommandArgs{"--dry-run", "download-models"}));
  EXPECT_EQ(entryOf({"h3"}), "H3Render.run");
  EXPECT_TRUE(argsOf({"h3"}).empty());
}

TEST(CommandTable, ArgumentPassingRules) {
  // The rows cover the different ways of passing arguments on. zimage-decode appends "--vae-dtype
  // f32" unless the caller gave that flag, while ideogram4-decode shares its entry and appends
  // nothing. The moss, pan2 and music3 words are handed on as the first argument, and
  // h3-metal-check drops what follows it.
  struct Case {
    std::vector<std::string> arguments;
    const char* entry;
    velmora::CommandArgs args;
  } cases[] = {
      {{"zimage-decode", "--dump", "d"}, "Ideogram4Parity.decode", {"--dump", "d", "--vae-dtype", "f32"}},
      {{"zimage-decode", "--vae-dtype", "bf16", "--dump", "d"}, "Ideogram4Parity.decode", {"--vae-dtype", "bf16", "--dump", "d"}},
      {{"ideogram4-decode", "--dump", "d"}, "Ideogram4Parity.decode", {"--dump", "d"}},
      {{"moss-sample", "--dump", "d"}, "MOSSParity.run", {"moss-sample", "--dump", "d"}},
      {{"pan2-bench"}, "PAN2Parity.run", {"pan2-bench"}},
      {{"music3-ar", "x"}, "Music3Parity.run", {"music3-ar", "x"}},
      {{"h3-metal-check", "ignored"}, "H3MetalCheck.run", {}},
      {{"worker", "--floor-gb"}, "Worker.run", {"--floor-gb"}},
      {{"read-check", "f", "--time"}, "ReadCheck.run", {"f", "--time"}},
      {{"image-load", "a", "b"}, "QwenImageParity.load", {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryOf(c.arguments), c.entry) << c.arguments[0];
    EXPECT_EQ(argsOf(c.arguments), c.args) << c.arguments[0];
  }
}

TEST(CommandTable, EveryWordIsUniqueAndBuilt) {
  std::set<std::string_view> words;
  for (const auto& c : velmora::commandTable()) {
    EXPECT_TRUE(words.insert(c.word).second) << c.word;
    EXPECT_NE(c.entry, nullptr) << c.word;
  }
  // Adding or removing a command means changing this count as well.
  EXPECT_EQ(words.size(), 67u);
}

TEST(ProcessSetUp, EnvironmentDefaultsNeverOverwrite) {
  // Two variables are set and one is cleared beforehand, so one call shows both that existing
  // values survive and that a missing one is filled in.
  setenv("MLX_ENABLE_TF32", "1", 1);
  unsetenv("MLX_ENABLE_CACHE_THRASHING_CHECK");
  setenv("MLX_CUDA_CONV_CACHE_SIZE", "7", 1);
  velmora::setUpProcess(true);
  EXPECT_STREQ(std::getenv("MLX_ENABLE_TF32"), "1");
  EXPECT_STREQ(std::getenv("MLX_ENABLE_CACHE_THRASHING_CHECK"), "0");
  EXPECT_STREQ(std::getenv("MLX_CUDA_CONV_CACHE_SIZE"), "7");
  // The variable is cleared again so that the second call has to supply its default; with the "1"
  // still in place, the call would leave it alone.
  unsetenv("MLX_ENABLE_TF32");
  velmora::setUpProcess(false);
  EXPECT_STREQ(std::getenv("MLX_ENABLE_TF32"), "0");
}
