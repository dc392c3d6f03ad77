// A missing model file's message: the file, the models root and how it was chosen, and what
// fetches the file; in process and through the program for each way the root is chosen.
#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "velmora/InstalledProgram.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/Paths.hpp"

namespace velmora {
namespace {

// The ending expected for a file that lies under a models root but belongs to no download set,
// such as vae/ae.safetensors. Both tests compare it word for word, so the wording here and in the
// messages must change together.
const std::string kNoCommand =
    "no command of this build fetches it (the README's Models section says where it comes from)";

TEST(ModelFiles, MessageNamesTheRootHowItWasChosenAndTheFetchingCommand) {
  fixtures::ScratchDir dir;
  const std::string given = (dir / "given").string(), nested = given + "/deeper";
  // Both roots stay registered at once, one inside the other. The file under given/deeper must be
  // credited to the deeper root, although given is also a prefix of its path.
  ModelFiles::givenRoot(given);
  ModelFiles::givenRoot(nested);
  // The root and the reason expected for the process's own folder are read from Paths, so this
  // case holds whether or not the shell running the tests sets VELMORA_MODELS.
  const std::string process = Paths::models();
  const std::string how = Paths::modelsFromEnvironment() ? "from VELMORA_MODELS" : "the default, as VELMORA_MODELS is unset";
  // An empty expected text means the file is under no known root. The "-other" case shares the
  // characters of given but is a sibling folder, so comparing plain string prefixes would wrongly
  // accept it; the "//" case must still be matched to its root and its download set.
  struct Case {
    std::string file, expected;
  } cases[] = {
      {given + "/vae/minimax_h3_video_vae_fp16.safetensors",
       "under the models root " + given + " (from --models); `velmora h3 download-models` fetches it"},
      {given + "/diffusion_models/pan2/pan2_int8_convrot.safetensors",
       "under the models root " + given + " (from --models); `velmora-server --download-models pan2` fetches it"},
      {given + "/vae/ae.safetensors", "under the models root " + given + " (from --models); " + kNoCommand},
      {nested + "/vae/ae.safetensors", "under the models root " + nested + " (from --models); " + kNoCommand},
      {given + "//frame_interpolation/film_net_fp16.safetensors",
       "under the models root " + given +
           " (from --models); `velmora-server --download-models corvane-h3` (any H3 set) fetches it"},
      {process + "/text_encoders/qwen_3_4b.safetensors",
       "under the models root " + process + " (" + how + "); " + kNoCommand},
      {given + "-other/vae/ae.safetensors", ""},
      {"/elsewhere/dit.safetensors", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelFiles::origin(c.file), c.expected) << c.file;
    // The origin is joined on with "; " only when there is one, so for /elsewhere/dit.safetensors
    // the message stops after "no such model file".
    EXPECT_EQ(ModelFiles::missing(c.file), c.file + ": no such model file" + (c.expected.empty() ? "" : "; " + c.expected));
    EXPECT_THROW(ModelFiles::require(c.file), std::exception);
  }
  // Made only after the loop, because the loop expects require to throw for this same path.
  std::filesystem::create_directories(dir / "given/vae/ae.safetensors");  // a folder of shards counts
  EXPECT_NO_THROW(ModelFiles::require(given + "/vae/ae.safetensors"));

  // A loader that fails on the file itself reports it so; one that fails first on something
  // else (its tokenizer folder) keeps its own error.
  const std::string file = given + "/text_encoders/qwen_3_4b.safetensors";
  // Runs opening with a loader that throws the given text and returns the message that comes out.
  // The file is absent in both calls, so it is the loader's text that decides: one that starts
  // with the file's path becomes the missing-file message, the tokenizer's passes through
  // unchanged.
  auto failure = [&](const std::string& what) {
    try {
      ModelFiles::opening(file, [&]() -> int { throw std::runtime_error(what); });
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("(opened)");
  };
  EXPECT_EQ(failure(file + ": No such file or directory"), ModelFiles::missing(file));
  EXPECT_EQ(failure("tokenizer: /t: no such folder"), "tokenizer: /t: no such folder");
}

TEST(ModelFiles, TheProgramNamesTheMissingFileForEveryWayTheRootIsChosen) {
  test::InstalledProgram installed;
  // HOME is pointed at this folder below, so the default root becomes home/Code/Models inside the
  // test's own install and not the real home of whoever runs the tests.
  const std::string root = installed.models.string(), home = (installed.dir / "home").string();
  const std::string other = (installed.dir / "other").string();
  const std::string out = (installed.dir / "o").string();
  // The error holds what must stand between "error: " and the final newline; unsetModels selects
  // the run in which the default root applies.
  struct Case {
    std::vector<std::string> args;
    bool unsetModels;
    std::string error;
  } cases[] = {
      {{"h3", "--prompt", "p", "--width", "256", "--height", "256", "--length", "5", "--out", out},
       false,
       root + "/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors: no such model file; under the models "
              "root " + root + " (from VELMORA_MODELS); `velmora h3 download-models` fetches it"},
      {{"krea2", "--prompt", "p", "--out", out, "--models", other},
       false,
       other + "/text_encoders/qwen3vl_4b_fp8_scaled.safetensors: no such model file; under the models root " + other +
           " (from --models); " + kNoCommand},
      {{"zimage", "--prompt", "p", "--out", out},
       true,
       home + "/Code/Models/text_encoders/qwen_3_4b.safetensors: no such model file; under the models root " + home +
           "/Code/Models (the default, as VELMORA_MODELS is unset); " + kNoCommand},
      {{"pan2", "--prompt", "p", "--out", out + ".mp4"},
       false,
       "PAN 2's DiT isn't at " + root + "/diffusion_models/pan2/pan2_int8_convrot.safetensors (see the README's PAN 2 "
       "section); under the models root " + root + " (from VELMORA_MODELS); `velmora-server --download-models pan2` "
       "fetches it"},
      {{"interpolate", "--in", "clip.mp4", "--out", out + ".mp4"},
       false,
       root + "/frame_interpolation/film_net_fp16.safetensors: no such model file; under the models root " + root +
           " (from VELMORA_MODELS); `velmora-server --download-models corvane-h3` (any H3 set) fetches it (nor is it "
           "at " + home + "/Code/Models/frame_interpolation/film_net_fp16.safetensors)"},
  };
  for (const auto& c : cases) {
    support::SpawnOptions options;
    options.setEnvironment = installed.environment();
    options.setEnvironment["HOME"] = home;
    // Cleared for every case, so that a value in the caller's shell can't change which file the
    // interpolate case looks for.
    options.unsetEnvironment = {"VELMORA_FILM_MODEL"};
    // Both steps are needed: erasing stops this test from setting the variable, and the unset list
    // stops an inherited value from reaching the program.
    if (c.unsetModels) {
      options.setEnvironment.erase("VELMORA_MODELS");
      options.unsetEnvironment.push_back("VELMORA_MODELS");
    }
    const auto r = test::runProgram(installed.program.string(), c.args, 120, options);
    EXPECT_EQ(r.status.code, 1) << c.args[0];
    // Only the end of stderr is compared, so earlier output is allowed, but the error must be the
    // last line and complete.
    EXPECT_TRUE(r.err.ends_with("error: " + c.error + "\n")) << r.err;
  }
}

}  // namespace
}  // namespace velmora
