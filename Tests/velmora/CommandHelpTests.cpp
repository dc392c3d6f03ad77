// Every command's --help and -h, the usage and version of the program, and the help texts
// against the parsers they describe.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "velmora/H3/H3ImageRender.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/Ideogram4/Ideogram4Render.hpp"
#include "velmora/InstalledProgram.hpp"
#include "velmora/Krea2/Krea2Render.hpp"
#include "velmora/MOSSImage/MOSSRender.hpp"
#include "velmora/Music3/Music3Render.hpp"
#include "velmora/PAN2/PAN2Render.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/CommandTable.hpp"
#include "velmora/Program/Main.hpp"
#include "velmora/QwenImage/QwenImageRender.hpp"
#include "velmora/ZImage/ZImageRender.hpp"

namespace velmora {
namespace {

using Args = std::vector<std::string>;

// The "--name" words a usage text mentions.
std::set<std::string> flagsIn(const std::string& usage) {
  // At least one letter or digit must follow the two dashes, so "-h" and a bare "--" are not
  // names, while "--vae-dtype" is taken whole, inner dash included.
  static const std::regex flag(R"(--[a-z0-9][a-z0-9-]*)");
  std::set<std::string> names;
  // The default-built end is the past-the-end iterator that stops the walk, and the set folds an
  // option the usage mentions twice into one name.
  for (std::sregex_iterator it(usage.begin(), usage.end(), flag), end; it != end; ++it) names.insert(it->str());
  return names;
}

TEST(CommandHelp, EveryCommandAnswersHelpAndHOnStandardOutput) {
  for (const auto& command : commandTable()) {
    const CommandHelp& help = command.help();
    const std::string word(command.word);
    // The second form puts an unknown flag after -h. It must still get the help text, which shows
    // that nothing after the first argument is parsed.
    std::vector<Args> asks{{word, "--help"}, {word, "-h", "--bogus"}};
    // This command can also be reached as two words under h3, and that spelling must give the same
    // help as the one-word form.
    if (word == "download-models") asks.push_back({"h3", "download-models", "--help"});
    for (const auto& args : asks) {
      const auto answer = answerWithoutRunning(args);
      // This has to be an ASSERT, because the lines below dereference the answer.
      ASSERT_TRUE(answer) << word;
      EXPECT_EQ(answer->status, 0) << word;
      EXPECT_EQ(answer->err, "") << word;
      EXPECT_EQ(answer->out, helpText(help) + "\n") << word;
    }
    EXPECT_TRUE(help.usage.starts_with("usage: ")) << word;
    std::set<std::string> described;
    for (const auto& option : help.options) {
      EXPECT_TRUE(described.insert(option.name).second) << word << " describes " << option.name << " twice";
      EXPECT_GE(option.what.size(), 10u) << word << " " << option.name;
    }
    for (const auto& flag : flagsIn(help.usage)) EXPECT_TRUE(described.count(flag)) << word << " leaves out " << flag;
  }
}

TEST(CommandHelp, OnlyTheFirstArgumentAsksForHelp) {
  // Further along, "--help" or "-h" can be the value of the option before it, as in "--width -h".
  // These calls must give no answer at all, which leaves the arguments to the command's own
  // parser.
  EXPECT_FALSE(answerWithoutRunning({"zimage", "--out", "o", "--help"}));
  EXPECT_FALSE(answerWithoutRunning({"h3", "--width", "-h"}));
  EXPECT_FALSE(answerWithoutRunning({"lora-info", "a.safetensors", "--help"}));
}

TEST(CommandHelp, ProgramUsageVersionAndUnknownCommand) {
  const std::string usage = std::string(kUsage) + "\n";
  // Asking for help or the version gives status 0, while a missing or unknown command gives 2. The
  // usage goes to standard output in both cases, and only the complaint about the word goes to
  // standard error. Words are matched by case, so "H3" is unknown although "h3" is a command.
  struct Case {
    Args args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-h", "zimage"}, 0, usage, ""},
      {{"--version"}, 0, "velmora 0.1.0\n", ""},
      {{"--version", "zimage"}, 0, "velmora 0.1.0\n", ""},
      {{"bogus", "--help"}, 2, usage, "unknown command bogus\n"},
      {{"H3"}, 2, usage, "unknown command H3\n"},
  };
  for (const auto& c : cases) {
    const auto answer = answerWithoutRunning(c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->out, c.out);
    EXPECT_EQ(answer->err, c.err);
  }
}

// What a parser says of one option, alone or with a value, when it calls that option unknown.
std::string unknownFlag(const std::function<void(const Args&)>& parse, const std::string& option) {
  const std::string refusal = "unknown flag " + option;
  // Both shapes are tried because an option may take a value or be a plain switch. A parser may
  // still throw for other reasons, such as a bad value or a missing required option, and those
  // errors are passed over since they show that the name itself was recognised.
  for (const Args& args : {Args{option, "1"}, Args{option}}) {
    try {
      parse(args);
    } catch (const std::exception& e) {
      const std::string message = e.what();
      // The refusal must be the whole message or end at a line break. A bare prefix test would let
      // a message about "--ab" count as a refusal of "--a".
      if (message == refusal || message.starts_with(refusal + "\n")) return message;
    }
  }
  return "";
}

// The interpolate command's parser fixes the process's default FILM model, which its own suite sets.
TEST(CommandHelp, EveryDescribedOptionIsOneTheParserKnows) {
  using Parse = std::function<void(const Args&)>;
  const std::pair<HelpEntry, Parse> commands[] = {
      {h3RenderHelp, [](const Args& a) { H3Render::parse(a); }},
      {h3ImageRenderHelp, [](const Args& a) { H3ImageRender::parse(a); }},
      {ideogram4RenderHelp, [](const Args& a) { Ideogram4Render::parse(a); }},
      {zimageRenderHelp, [](const Args& a) { ZImageRender::parse(a); }},
      {krea2RenderHelp, [](const Args& a) { Krea2Render::parse(a); }},
      {mossRenderHelp, [](const Args& a) { MOSSRender::parse(a); }},
      {qwenImageRenderHelp, [](const Args& a) { QwenImageRender::parse(a); }},
      {pan2RenderHelp, [](const Args& a) { PAN2Render::parse(a); }},
      {music3RenderHelp, [](const Args& a) { Music3Render::parse(a); }},
  };
  // Each help text is paired with the parser it describes, so an option dropped or renamed in the
  // parser but left in the help fails here.
  for (const auto& [help, parse] : commands) {
    for (const auto& option : help().options) {
      EXPECT_EQ(unknownFlag(parse, option.name), "") << help().usage.substr(0, 40);
    }
    // This keeps the loop above from passing emptily: if a parser worded its refusal differently,
    // unknownFlag would return "" for each option and nothing would have been tested.
    EXPECT_NE(unknownFlag(parse, "--no-such-option"), "");
  }
}

// The same answers as in the in-process tests, now taken from the real executable, so that its
// exit status and the split between its two output streams are covered too.
TEST(CommandHelp, TheBuiltProgramPrintsHelpVersionAndUnknownCommands) {
  const auto help = test::runProgram(test::builtProgram(), {"lora-info", "--help"}, 60);
  EXPECT_EQ(help.status.code, 0);
  EXPECT_EQ(help.out, helpText(loraInfoHelp()) + "\n");
  EXPECT_EQ(help.err, "");
  const auto version = test::runProgram(test::builtProgram(), {"--version"}, 60);
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, "velmora 0.1.0\n");
  const auto unknown = test::runProgram(test::builtProgram(), {"bogus"}, 60);
  EXPECT_EQ(unknown.status.code, 2);
  EXPECT_EQ(unknown.err, "unknown command bogus\n");
  EXPECT_EQ(unknown.out, std::string(kUsage) + "\n");
}

TEST(CommandHelp, TextLinesUpAndWraps) {
  const CommandHelp help{"usage: x [--a N] [--a-rather-long-option-name <value>]",
                         {{"--a", "N", "short"},
                          {"--a-rather-long-option-name", "<value>", std::string(29, 'w') + " " + std::string(40, 'v') +
                                                                         " " + std::string(30, 'u')},
                          {"<file>", "", "a positional"}}};
  const std::string expected =
      "usage: x [--a N] [--a-rather-long-option-name <value>]\n\noptions:\n  --a N" + std::string(23, ' ') + "short\n"
      "  --a-rather-long-option-name <value>\n" +
      std::string(30, ' ') + std::string(29, 'w') + " " + std::string(40, 'v') + "\n" + std::string(30, ' ') +
      std::string(30, 'u') + "\n  <file>" + std::string(22, ' ') + "a positional";
  EXPECT_EQ(helpText(help), expected);
}

}  // namespace
}  // namespace velmora
