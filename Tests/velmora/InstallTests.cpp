// `cmake --install` of this build into a fresh prefix: the four programs in bin/, the tokenizer
// folder in share/velmora/, where the installed program finds it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Support/AtomicFile.hpp"
#include "velmora/InstalledProgram.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(Install, ProgramsAndTokenizerLandUnderThePrefixWhereTheProgramFindsThem) {
  const fs::path shipped = fs::path(VELMORA_SOURCE_DIR) / "Resources/qwen25_tokenizer";
  if (!fs::exists(shipped)) {
    GTEST_SKIP() << shipped.string() << " is absent: bash scripts/setup.sh writes it";
  }
  fixtures::ScratchDir dir;
  const fs::path prefix = dir / "prefix";
  auto r = test::runProgram(VELMORA_CMAKE_COMMAND, {"--install", VELMORA_BUILD_DIR, "--prefix", prefix.string()}, 600);
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  for (const char* program : {"velmora", "velmora-server", "trevik-agent", "trevik-mcp"})
    EXPECT_TRUE(fs::exists(prefix / "bin" / program)) << program;
  const fs::path installed = prefix / "share/velmora/qwen25_tokenizer";
  for (const char* file : {"vocab.json", "merges.txt", "tokenizer_config.json"})
    EXPECT_EQ(support::readFile(installed / file), support::readFile(shipped / file)) << file;

  // h3-tokenize reads the tokenizer folder and compares the prompt's ids with the dump's.
  const fs::path dump = dir / "dump";
  fs::create_directories(dump);
  std::ofstream(dump / "te.json") << nlohmann::json{
      {"args",
       {{"prompt", "A red cube on a wooden table"}, {"ref", nlohmann::json::array()}, {"ref_audio", nlohmann::json::array()}}},
      {"tokens", nlohmann::json::array()},
      {"text_only_ids", {32, 2518, 23739, 389, 264, 22360, 1965}}};
  const std::vector<std::string> tokenize{"h3-tokenize", "--dump", dump.string()};
  r = test::runProgram((prefix / "bin/velmora").string(), tokenize, 120);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("prompt-only tokens: identical (7)"), std::string::npos) << r.out;
  // The folder read is the installed one, not the source tree's.
  std::ofstream(installed / "vocab.json") << "{broken";
  r = test::runProgram((prefix / "bin/velmora").string(), tokenize, 120);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find((installed / "vocab.json").string()), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora
