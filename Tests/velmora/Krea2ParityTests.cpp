// The four Krea 2 parity stages on a dump written by our own stages: exact agreement, the lines
// of perturbed dumps, teacher forcing, the dtype rule of the decode and the dump errors.
#include <gtest/gtest.h>

#include "Support/AtomicFile.hpp"
#include "velmora/Krea2Fixture.hpp"
#include "velmora/Krea2/Krea2Parity.hpp"
#include "velmora/ParityRun.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Gives the dump suite the two things it needs from this family: the installed fixture type and
// the call that fills a dump folder from it.
struct Krea2DumpFiles {
  using Installed = test::InstalledKrea2;
  static void write(const Installed& installed, const fs::path& dump) {
    test::writeKrea2Dump(installed, dump, "a red fox\n");
  }
};
struct Krea2Dump : test::DumpSuite<Krea2DumpFiles> {
  static std::map<std::string, at::Tensor> arrays(const fs::path& file) {
    return Ideogram4Parity::readArrays(file.string());
  }
};

using test::agrees;

// The comparison line of `name` is there and shows a difference.
bool differs(const std::string& out, const std::string& name) {
  // The line itself has to be found first, so a comparison that was never printed fails here
  // whatever agrees makes of it.
  return out.find("  " + name + ": rel max err ") != std::string::npos && !agrees(out, name);
}

TEST_F(Krea2Dump, TheTextStageChecksTheFp8LayerTheCutAndEveryTap) {
  const Args stage{"krea2-text", "--dump", dump.string(), "--prompt-file", (dump / "prompt.txt").string()};
  const std::string out = run(stage);
  EXPECT_NE(out.find("  layer 0 q_proj: Fp8Linear\n"), std::string::npos) << out;
  EXPECT_TRUE(agrees(out, "fp8 linear"));
  EXPECT_NE(out.find("loaded 35-layer encoder in "), std::string::npos);
  // One search string spans the line break, which pins the order as well as the text: the cut line
  // must come directly after the token line.
  EXPECT_NE(out.find(" tokens, identical\n  cut: "), std::string::npos);
  EXPECT_NE(out.find(", identical\nencoded in "), std::string::npos);
  // The taps are layers 2, 5, 8 and so on up to 35, which makes 12 comparison lines.
  for (int tap = 2; tap <= 35; tap += 3) EXPECT_TRUE(agrees(out, "tap " + std::to_string(tap))) << tap;
  EXPECT_TRUE(agrees(out, "context"));
  // find gives npos, the largest size_t, for missing text. A lost "tap 35" would therefore fail
  // here, while a lost context line is caught by the check above.
  EXPECT_LT(out.find("tap 35"), out.find("  context"));

  // A reference cut of 0 and perturbed taps: the cut line names both, the taps mismatch.
  const fs::path perturbed = edited("text-perturbed", [](nlohmann::json&) {}, [](const fs::path& d) {
    // The whole map is read, changed and written back, so the arrays that are not touched stay in
    // the file and only the cut and the taps can cause a mismatch.
    auto text = arrays(d / "text.safetensors");
    text["cut"] = at::zeros({1}, at::kInt);
    text["taps"] = text["taps"] + at::randn_like(text["taps"]);
    test::saveArrays(d / "text.safetensors", text);
  });
  const std::string other = run({"krea2-text", "--dump", perturbed.string(), "--prompt-file",
                                 (dump / "prompt.txt").string()});
  // A mismatch is a result to print and not an error, so this run does not pass the 1 that the
  // failing runs below do.
  EXPECT_NE(other.find(", MISMATCH, ComfyUI's 0\n"), std::string::npos) << other;
  EXPECT_TRUE(differs(other, "tap 2"));

  EXPECT_EQ(run({"krea2-text", "--dump", dump.string()}, 1), "error: --prompt-file <f> is required\n");
  // The key is still there but its tensor has no elements, so looking up the name is not enough:
  // the stage must fail with an error that names "cut".
  const fs::path emptyCut = edited("text-emptycut", [](nlohmann::json&) {}, [](const fs::path& d) {
    auto text = arrays(d / "text.safetensors");
    text["cut"] = at::zeros({0}, at::kInt);
    test::saveArrays(d / "text.safetensors", text);
  });
  EXPECT_NE(run({"krea2-text", "--dump", emptyCut.string(), "--prompt-file", (dump / "prompt.txt").string()}, 1)
                .find("\"cut\""),
            std::string::npos);
  const fs::path noClip = edited("text-noclip", [](nlohmann::json& r) { r.erase("clip"); });
  EXPECT_NE(run({"krea2-text", "--dump", noClip.string(), "--prompt-file", (dump / "prompt.txt").string()}, 1)
                .find("\"clip\""),
            std::string::npos);
}

// Goes from the full dump to poorer ones: first all states in order, then teacher forcing, a later
// call, block files with some or all states gone, and last the inputs that must fail.
TEST_F(Krea2Dump, TheForwardStageReportsTheStatesInOrderAndTeacherForcing) {
  const std::string out = run({"krea2-forward", "--dump", dump.string()});
  EXPECT_NE(out.find("loaded krea2/krea2_turbo_int8_convrot.safetensors (int8) in "), std::string::npos) << out;
  EXPECT_NE(out.find("call 0 (sigma 1.000000): "), std::string::npos);
  const std::vector<std::string> names{"txtfusion_layerwise", "txtfusion_projector", "txtfusion_out", "txtmlp_out",
                                       "block00_in", "block00_out", "block01_out", "output"};
  // Each line must start after the one before it. Zero works as the first bound because the
  // "loaded" line precedes all the states.
  size_t last = 0;
  for (const auto& name : names) {
    EXPECT_TRUE(agrees(out, name)) << name;
    // The two leading spaces and the colon tie the search to a whole comparison line, so a name
    // cannot match inside a longer one.
    const size_t at = out.find("  " + name + ": ");
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_EQ(out.find("teacher-forced"), std::string::npos);
  const std::string forced = run({"krea2-forward", "--dump", dump.string(), "--teacher", "1"});
  EXPECT_NE(forced.find("  teacher-forced: each block starts from ComfyUI's input to it\n"), std::string::npos);
  EXPECT_TRUE(agrees(forced, "output"));
  // Only the note is looked for: "yes" is accepted without an error but does not turn teacher
  // forcing on, as "1" does.
  EXPECT_EQ(run({"krea2-forward", "--dump", dump.string(), "--teacher", "yes"}).find("teacher-forced"),
            std::string::npos);

  // Call 1 compares the output only; a block file with two states gives two lines.
  const std::string second = run({"krea2-forward", "--dump", dump.string(), "--call", "1", "--teacher", "1"});
  EXPECT_EQ(second.find("block00_in"), std::string::npos);
  EXPECT_EQ(second.find("teacher-forced"), std::string::npos);
  EXPECT_TRUE(agrees(second, "output"));
  // Keeps the input of the first block and the output of the second, and drops everything between
  // them and before them.
  const fs::path two = edited("fwd-two", [](nlohmann::json&) {}, [](const fs::path& d) {
    auto blocks = arrays(d / "blocks.safetensors");
    test::saveArrays(d / "blocks.safetensors", {{"block00_in", blocks["block00_in"]}, {"block01_out", blocks["block01_out"]}});
  });
  const std::string pair = run({"krea2-forward", "--dump", two.string()});
  EXPECT_TRUE(agrees(pair, "block00_in") && agrees(pair, "block01_out"));
  EXPECT_EQ(pair.find("txtfusion"), std::string::npos);
  EXPECT_EQ(pair.find("block00_out"), std::string::npos);
  // Teacher forcing starts each block from its recorded input, and the input of block 1 is the
  // output of block 0. With block00_out gone the run cannot go on, although the same dump passes
  // without the flag.
  EXPECT_NE(run({"krea2-forward", "--dump", two.string(), "--teacher", "1"}, 1).find("block00_out"), std::string::npos);
  // With no block file at all, --teacher 1 has nothing to start from and is passed over: no note,
  // no error, and the output is still compared. This differs from the partial file above, which
  // fails.
  const fs::path none = edited("fwd-none", [](nlohmann::json&) {}, [](const fs::path& d) { fs::remove(d / "blocks.safetensors"); });
  const std::string plain = run({"krea2-forward", "--dump", none.string(), "--teacher", "1"});
  EXPECT_EQ(plain.find("teacher-forced"), std::string::npos);
  EXPECT_TRUE(agrees(plain, "output"));

  EXPECT_NE(run({"krea2-forward", "--dump", dump.string(), "--call", "x"}, 1).find("--call"), std::string::npos);
  // Dimension 1 of the context is cut to its first 13 entries, which is no multiple of 12, and the
  // error has to mention 12.
  const fs::path badContext = edited("fwd-width", [](nlohmann::json&) {}, [](const fs::path& d) {
    auto call = arrays(d / "call00.safetensors");
    call["context"] = call["context"].narrow(1, 0, 13);
    test::saveArrays(d / "call00.safetensors", call);
  });
  EXPECT_NE(run({"krea2-forward", "--dump", badContext.string()}, 1).find("12"), std::string::npos);
  const fs::path noUnet = edited("fwd-nounet", [](nlohmann::json& r) { r.erase("unet"); });
  EXPECT_NE(run({"krea2-forward", "--dump", noUnet.string()}, 1).find("\"unet\""), std::string::npos);
  const fs::path noOut = edited("fwd-noout", [](nlohmann::json&) {}, [](const fs::path& d) {
    auto call = arrays(d / "call00.safetensors");
    call.erase("out");
    test::saveArrays(d / "call00.safetensors", call);
  });
  EXPECT_NE(run({"krea2-forward", "--dump", noOut.string()}, 1).find("out"), std::string::npos);
}

// Runs the sampler on the dump as written, then on one whose seed and schedule were changed in its
// run record, and last with each of these keys removed.
TEST_F(Krea2Dump, TheSampleStageAgreesAndListsBothSchedulesOnAMismatch) {
  const fs::path saved = installed->dir / "latent.safetensors";
  const std::string out = run({"krea2-sample", "--dump", dump.string(), "--save", saved.string()});
  // Nine sigmas belong to eight steps, since the list also holds the closing 0.
  EXPECT_NE(out.find("  sigmas: 9, identical\n  noise: [1, 16, 32, 32], identical\n"), std::string::npos) << out;
  EXPECT_NE(out.find("step 1/8 sigma 1.000000\n  x: "), std::string::npos);
  EXPECT_NE(out.find("step 8/8 sigma 0.310901\n"), std::string::npos);
  EXPECT_TRUE(agrees(out, "x") && agrees(out, "denoised") && agrees(out, "final"));
  // The saved latent has no batch dimension, while the noise above is printed as [1, 16, 32, 32].
  EXPECT_EQ(arrays(saved).at("latent").sizes(), (std::vector<int64_t>{16, 32, 32}));

  const fs::path perturbed = edited("smp-perturbed", [](nlohmann::json& r) {
    r["seed"] = 8;
    r["sigmas"] = {1.0, 0.5, 0.0};
  });
  const std::string other = run({"krea2-sample", "--dump", perturbed.string()});
  // The lists differ in length, so the maximum is taken over the three places they share: 0 for
  // 1.0 against 1.0, about 0.457 for 0.9567 against 0.5, and 0.9045 for the third sigma against
  // 0.0, which is the one printed.
  EXPECT_NE(other.find("  sigmas: MISMATCH, max difference 0.90453076 (9 vs 3): [1.0, 0.9567237, "), std::string::npos)
      << other;
  EXPECT_NE(other.find("0.0] vs [1.0, 0.5, 0.0]\n"), std::string::npos);
  EXPECT_NE(other.find("  noise: MISMATCH, max difference "), std::string::npos);
  EXPECT_TRUE(differs(other, "final"));
  // One key is removed at a time, each in its own edited dump, so the quoted name in the error can
  // only come from that key.
  for (const char* key : {"seed", "sigmas"}) {
    const fs::path missing = edited(std::string("smp-no") + key, [&](nlohmann::json& r) { r.erase(key); });
    EXPECT_NE(run({"krea2-sample", "--dump", missing.string()}, 1).find(std::string("\"") + key + "\""), std::string::npos)
        << key;
  }
}

TEST_F(Krea2Dump, TheDecodeStageFollowsTheDtypeRule) {
  const fs::path png = installed->dir / "ours.png";
  const std::string out = run({"krea2-decode", "--dump", dump.string(), "--repeat", "2", "--out", png.string()});
  // Counts the decode lines by searching again one character past each hit. --repeat 2 must print
  // two of them, both in bfloat16, the dtype used when neither the dump nor a flag asks for
  // float32.
  size_t decoded = 0;
  for (size_t at = out.find("decoded [256, 256, 3] (bfloat16) in "); at != std::string::npos;
       at = out.find("decoded [256, 256, 3] (bfloat16) in ", at + 1)) {
    ++decoded;
  }
  EXPECT_EQ(decoded, 2u) << out;
  EXPECT_TRUE(agrees(out, "image (f32)"));
  EXPECT_NE(out.find("  PNG bytes: PSNR "), std::string::npos);
  EXPECT_NE(out.find("wrote " + png.string()), std::string::npos);

  // This stage accepts f16 and still decodes in bfloat16, whereas the render's own option parser
  // refuses that name.
  EXPECT_NE(run({"krea2-decode", "--dump", dump.string(), "--vae-dtype", "f16"}).find("(bfloat16) in "),
            std::string::npos);
  // fp32_vae in the record switches the default to float32, and vae_tiled adds the note about
  // tiles.
  const fs::path fp32 = edited("dec-fp32", [](nlohmann::json& r) {
    r["fp32_vae"] = true;
    r["vae_tiled"] = true;
  });
  const std::string wide = run({"krea2-decode", "--dump", fp32.string(), "--latent", (dump / "final.safetensors").string()});
  EXPECT_NE(wide.find("  note: ComfyUI decoded this dump in tiles\ndecoded [256, 256, 3] (float32) in "),
            std::string::npos)
      << wide;
  // A latent given by --latent turns both image comparisons off, even though this one is the
  // dump's own final latent.
  EXPECT_EQ(wide.find("image (f32)"), std::string::npos);
  EXPECT_EQ(wide.find("PNG bytes"), std::string::npos);
  // An explicit flag wins over the record: bf16 is used although fp32_vae is set.
  EXPECT_NE(run({"krea2-decode", "--dump", fp32.string(), "--vae-dtype", "bf16"}).find("(bfloat16) in "),
            std::string::npos);
  const fs::path noVae = edited("dec-novae", [](nlohmann::json& r) { r.erase("vae"); });
  EXPECT_NE(run({"krea2-decode", "--dump", noVae.string()}, 1).find("\"vae\""), std::string::npos);
}

}  // namespace
}  // namespace velmora
