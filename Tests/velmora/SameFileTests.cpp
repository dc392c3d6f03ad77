// Every command refuses, before any work, an output that is one of its inputs: a picture, a
// still of an earlier render, a checkpoint, a latents file, a dump's file. The table names each
// command's own way in; no model is loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Support/AtomicFile.hpp"
#include "velmora/H3/H3ImageRender.hpp"
#include "velmora/H3/H3RenderOptions.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/Program/CommandEntries.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Goes through parsing and the option check only, so the refusal has to come from one of these two
// and no render starts.
void h3(const Args& more) {
  Args args{"--prompt", "a fox", "--width", "64", "--height", "64", "--length", "5"};
  args.insert(args.end(), more.begin(), more.end());
  H3Render::checkOptions(H3Render::parse(args));
}

}  // namespace

TEST(SameFile, EveryCommandRefusesToWriteOneOfItsInputs) {
  fixtures::ScratchDir scratch;
  const fs::path d = scratch / "D";
  fs::create_directories(d);
  // The inputs have to exist on disk under names the commands use, but their content is plain text
  // and no real picture or checkpoint. A command that got past the check and tried to read one
  // would fail with some other message.
  for (const char* name : {"frame_000.ppm", "frame_004.ppm", "image_1.png", "run.json", "video.u8", "lat.safetensors",
                           "x.png", "steps.safetensors"}) {
    std::ofstream(d / name) << "an input";
  }
  const std::string D = d.string();
  const auto in = [&](const char* name) { return (d / name).string(); };
  struct Case {
    const char* command;
    std::function<void()> run;
    // How the message must begin: the output's flag, if it has one, and its path as given.
    std::string refusal;
  };
  // The clash comes in two forms. Either the output is the folder D and the input lies inside it,
  // or the output names the input file itself. The --timing-json case sends --out to a separate
  // folder E, so that only the timing file clashes. image-load takes bare paths, so its refusal
  // starts with the path and no flag.
  const Case cases[] = {
      {"h3 --ref", [&] { h3({"--ref", in("frame_000.ppm"), "--out", D}); }, "--out " + D},
      {"h3 --first-frame", [&] { h3({"--first-frame", in("frame_004.ppm"), "--out", D}); }, "--out " + D},
      {"h3-image --image",
       [&] { H3ImageRender::parse({"--prompt", "a fox", "--image", in("image_1.png"), "--out", D}); }, "--out " + D},
      {"h3-image --vae", [&] { H3ImageRender::parse({"--prompt", "a fox", "--vae", in("run.json"), "--out", D}); },
       "--out " + D},
      {"h3-decode --latents", [&] { runH3Decode({"--latents", in("video.u8"), "--out", D}); }, "--out " + D},
      {"h3-decode --timing-json",
       [&] { runH3Decode({"--latents", in("lat.safetensors"), "--out", (scratch / "E").string(), "--timing-json",
                          in("lat.safetensors")}); },
       "--timing-json " + in("lat.safetensors")},
      {"h3-preview", [&] { runH3Preview({"--latents", in("lat.safetensors"), "--out", in("lat.safetensors")}); },
       "--out " + in("lat.safetensors")},
      {"h3-upscale", [&] { runH3Upscale({"--latents", in("lat.safetensors"), "--out", in("lat.safetensors")}); },
       "--out " + in("lat.safetensors")},
      {"h3-sample", [&] { runH3Sample({"--dump", D, "--out", in("steps.safetensors")}); },
       "--out " + in("steps.safetensors")},
      {"image-load", [&] { runImageLoad({in("x.png"), in("x.png")}); }, in("x.png")},
      {"zimage-sample --save", [&] { runZImageParitySample({"--dump", D, "--save", in("steps.safetensors")}); },
       "--save " + in("steps.safetensors")},
  };
  for (const auto& c : cases) {
    // Run one after another on the same folder, so each case also relies on the earlier ones
    // having left the inputs in place.
    const std::string message = fixtures::errorText(c.run);
    // Only the start is compared, up to the slash after D, as in "--out D would overwrite the
    // input D/". The input's file name after it is left open.
    EXPECT_EQ(message.rfind(c.refusal + " would overwrite the input " + D + "/", 0), 0u) << c.command << ": " << message;
  }
  // Read after all the cases have run: the refusals must have come before any write, so the text
  // put there at the start is still whole.
  for (const char* name : {"frame_000.ppm", "frame_004.ppm", "image_1.png", "run.json", "video.u8", "x.png"}) {
    EXPECT_EQ(support::readFile(d / name), "an input") << name;
  }
}

}  // namespace velmora
