/*
 * Checks how the models folder and the resource folders are located: a value from the environment
 * wins over the home folder, and a resource is looked for in the share folder beside the program's
 * real location before the development folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/Resources.hpp"

namespace fs = std::filesystem;
using velmora::Paths;
using velmora::Resources;

TEST(Paths, ModelsRootFromTheEnvironmentEvenWhenEmpty) {
  EXPECT_EQ(Paths::modelsRoot("/data/models", "/home/u"), "/data/models");
  // Set but empty isn't the same as unset: only a null value falls back to the home folder.
  EXPECT_EQ(Paths::modelsRoot("", "/home/u"), "");
  EXPECT_EQ(Paths::modelsRoot(nullptr, "/home/u"), "/home/u/Code/Models");
}

TEST(Resources, InstalledFolderBesideTheLinkTargetThenTheDevelopmentFolder) {
  fixtures::ScratchDir dir;
  fs::create_directories(dir / "prefix/bin");
  fs::create_directories(dir / "prefix/share/velmora/qwen25_tokenizer");
  fs::create_directories(dir / "elsewhere/bin");
  fs::create_directories(dir / "dev/qwen35_tokenizer");
  std::ofstream(dir / "prefix/bin/velmora") << "";
  // The program is named through this link, and the prefix must come from the link's target, not
  // from elsewhere/bin.
  fs::create_symlink(dir / "prefix/bin/velmora", dir / "elsewhere/bin/velmora");
  const auto link = dir / "elsewhere/bin/velmora";

  EXPECT_EQ(Resources::path("qwen25_tokenizer", link, dir / "dev"),
            (dir / "prefix/share/velmora/qwen25_tokenizer").string());
  // The prefix has no qwen35_tokenizer, so the search moves on to dev.
  EXPECT_EQ(Resources::path("qwen35_tokenizer", link, dir / "dev"), (dir / "dev/qwen35_tokenizer").string());
  // Found in neither place, the name resolves to the installed path, because prefix/share/velmora
  // exists.
  EXPECT_EQ(Resources::path("absent", link, dir / "dev"), (dir / "prefix/share/velmora/absent").string());
  // A program with no share folder beside it (run from a build tree) names the development one.
  std::ofstream(dir / "elsewhere/bin/velmora-copy") << "";
  EXPECT_EQ(Resources::path("absent", dir / "elsewhere/bin/velmora-copy", dir / "dev"), (dir / "dev/absent").string());
}

TEST(Resources, RunningProgramIsFoundThroughProc) {
  // The test binary sits in <build>/Tests/velmora, so its prefix is <build>/Tests (where the
  // fixtures install their tokenizers).
  auto self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(Resources::path("absent_resource"),
            (self.parent_path().parent_path() / "share/velmora/absent_resource").string());
}
