// The Qwen-Image parity commands on a dump written by our own stages: exact dumps agree exactly,
// perturbed ones print mismatches and still exit 0; the RGBA PNG comparison; the Qwen3-VL tower
// checks against a text-encoder dump.
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/TinyQwen3VLText.hpp"
#include "Fixtures/Model/TinyQwen3VLVision.hpp"
#include "Qwen3VL/Qwen3VLImage.hpp"
#include "Qwen3VL/Qwen3VLPositions.hpp"
#include "Qwen3VL/Qwen3VLText.hpp"
#include "Qwen3VL/Qwen3VLVision.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Nvfp4Linear.hpp"
#include "velmora/QwenImageDump.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/QwenImage/QwenImageParity.hpp"
#include "velmora/RenderSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::Args;
using test::count;

// Beside the dump: the 300 x 200 picture "a.png" it edits.
struct QwenDumpFiles {
  using Installed = test::InstalledQwenImage;
  // The picture has to be on disk first, because the dump writer loads it by path. The prompt ends
  // in a line break on purpose, which puts the stripping before tokenizing to the test.
  static void write(const Installed& installed, const fs::path& dump) {
    const std::string picture = test::writePicture(installed.dir / "a.png", 300, 200);
    test::writeQwenImageDump(installed, dump, "make <image1> blue\n", picture);
  }
};
struct QwenDump : test::DumpSuite<QwenDumpFiles> {
  // Replaces one key of the recorded run. The file is read in full before the stream opens it,
  // since opening empties it, and the temporary stream closes at the end of its statement, so the
  // next command sees the new text. The dump is shared by the suite's tests: whoever changes a key
  // must put the old value back.
  static void setRun(const std::string& key, const nlohmann::json& value) {
    nlohmann::json run = nlohmann::json::parse(support::readFile(dump / "run.json"));
    run[key] = value;
    std::ofstream(dump / "run.json") << run.dump();
  }
};

// Runs the text stage first on the untouched dump, where nothing may mismatch, then with a foreign
// prompt, with unusable slots and with editing switched off.
TEST_F(QwenDump, TheTextStageChecksSizingVisionSlotsAndContext) {
  const std::string out = run({"qwen-image-text", "--dump", dump.string(), "--prompt-file", (dump / "prompt.txt").string()});
  EXPECT_NE(out.find("-layer encoder in "), std::string::npos) << out;
  const auto ids = Ideogram4Parity::tokenIds(core::loadSafeTensors(dump / "text.safetensors").tensors.at("ids").array);
  // cut() gives the number of leading tokens left out of the context, so kept is what remains. The
  // command must print both numbers.
  const int64_t n = static_cast<int64_t>(ids.size()), kept = n - qwenimage::QwenImageText::cut(ids);
  EXPECT_LT(kept, n);  // the system turn is dropped
  EXPECT_NE(out.find("  ids: " + std::to_string(n) + " tokens, identical; " + std::to_string(kept) + " kept\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  image 1 256×256 resized: rel max err 0.000e+00, cosine 1.000000"), std::string::npos) << out;
  EXPECT_NE(out.find("  merged 1: rel max err 0.000e+00, cosine 1.000000"), std::string::npos) << out;
  // Picture 1, level 2: the array saved as deepstack1_2.
  EXPECT_NE(out.find("  deepstack 1.2: "), std::string::npos);
  EXPECT_NE(out.find("  positions: "), std::string::npos);
  EXPECT_NE(out.find(", identical\n"), std::string::npos);
  EXPECT_NE(out.find("  context: rel max err 0.000e+00, cosine 1.000000"), std::string::npos) << out;
  EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;

  // Another prompt and slots of another type: both reported, and the encoder runs on the dump's ids.
  std::ofstream(installed->dir / "other.txt") << "make it red";
  // Taken before the key is overwritten, so the recorded slots can be restored below.
  const nlohmann::json slots = nlohmann::json::parse(support::readFile(dump / "run.json"))["image_slots"];
  // A null in place of the list is reported as an empty list and a mismatch, not as an error.
  setRun("image_slots", nullptr);
  const std::string other = run({"qwen-image-text", "--dump", dump.string(), "--prompt-file", (installed->dir / "other.txt").string()});
  setRun("image_slots", slots);
  EXPECT_NE(other.find("  ids: MISMATCH"), std::string::npos) << other;
  EXPECT_NE(other.find(", ComfyUI [], MISMATCH\n"), std::string::npos) << other;
  // The context still agrees exactly although the prompt differs, which shows that a wrong prompt
  // spoils the ids line without hiding the encoder's result.
  EXPECT_NE(other.find("  context: rel max err 0.000e+00, cosine 1.000000"), std::string::npos) << other;
  // Without "edit" true no picture is read: the one comparison is the context's.
  setRun("edit", "yes");
  // The string "yes" is not the JSON value true, so the run counts as one without a picture.
  const std::string plain = run({"qwen-image-text", "--dump", dump.string(), "--prompt-file", (dump / "prompt.txt").string()});
  setRun("edit", true);
  // The two phrases are added up because the context may be compared by value or rejected for its
  // shape; either way it is a single comparison.
  EXPECT_EQ(count(plain, ": rel max err") + count(plain, "shape mismatch"), 1u) << plain;
  EXPECT_EQ(plain.find("merged"), std::string::npos);
  // The second argument is the expected exit code; for a failing command the returned text is its
  // error message.
  EXPECT_EQ(run({"qwen-image-text", "--dump", dump.string()}, 1), "error: --prompt-file <f> is required\n");
}

TEST_F(QwenDump, TheForwardStageComparesBlocksOfCallZeroOnly) {
  // Without --call the command takes call 0, the one whose blocks were saved.
  const std::string first = run({"qwen-image-forward", "--dump", dump.string()});
  EXPECT_NE(first.find("loaded qwen21/qwen_image_2.1_turbo_int8_convrot.safetensors in "), std::string::npos) << first;
  EXPECT_NE(first.find(" prefix rows (1 references), "), std::string::npos) << first;
  // The search runs over the line break: the comparison of the whole block must be followed at
  // once by one of its target rows.
  EXPECT_NE(first.find("  block00_in: rel max err 0.000e+00, cosine 1.000000\n    target rows: "), std::string::npos) << first;
  // The last block holds image rows only; the reference's 300 extra rows are cut away.
  EXPECT_NE(first.find("  block01_out: rel max err 0.000e+00, cosine 1.000000\n  output: "), std::string::npos) << first;
  EXPECT_EQ(first.find("MISMATCH"), std::string::npos);
  // The dump's call 2 has the same contents as call 0, so the missing block lines come from the
  // call number and not from the data.
  const std::string second = run({"qwen-image-forward", "--dump", dump.string(), "--call", "2"});
  EXPECT_EQ(second.find("block"), std::string::npos) << second;
  // Three lines in all, so no further comparison has slipped in.
  EXPECT_EQ(count(second, "\n"), 3u) << second;
  // A call that is not a number fails, and the message repeats the value given.
  EXPECT_NE(run({"qwen-image-forward", "--dump", dump.string(), "--call", "x"}, 1).find("x"), std::string::npos);
}

TEST_F(QwenDump, TheSampleStageFollowsEveryStep) {
  const std::string out = run({"qwen-image-sample", "--dump", dump.string(), "--save", (installed->dir / "l.safetensors").string()});
  // Nine sigmas bound eight steps, which is the number of step lines counted below.
  EXPECT_NE(out.find("  sigmas: 9, identical"), std::string::npos) << out;
  EXPECT_NE(out.find("  noise: [1, 64, 16, 16], identical"), std::string::npos) << out;
  EXPECT_EQ(count(out, "step "), 8u);
  EXPECT_NE(out.find("  final: rel max err 0.000e+00, cosine 1.000000"), std::string::npos) << out;
  // The saved latent has no batch axis, unlike the one in the dump's final.safetensors.
  EXPECT_EQ(core::loadSafeTensors(installed->dir / "l.safetensors").tensors.at("latent").array.dim(), 3);
  // A perturbed run description: a shorter schedule and another seed are reported, not refused.
  const nlohmann::json recorded = nlohmann::json::parse(support::readFile(dump / "run.json"));
  // These three values lie so close to the start of the real schedule that the difference prints
  // as 0.0; what makes it a mismatch is the length, 9 against 3.
  setRun("sigmas", {1.0, 0.978453, 0.95418});
  // The dump's noise was drawn with seed 3, so seed 4 has to disagree with it.
  setRun("seed", 4);
  const std::string perturbed = run({"qwen-image-sample", "--dump", dump.string()});
  // Both keys go back before the checks, and the mode is then tested on an otherwise intact run.
  setRun("sigmas", recorded["sigmas"]);
  setRun("seed", 3);
  EXPECT_NE(perturbed.find("  sigmas: MISMATCH, max difference 0.0 (9 vs 3): [1.0, 0.978453, "), std::string::npos)
      << perturbed;
  EXPECT_NE(perturbed.find("  noise: MISMATCH, max difference "), std::string::npos) << perturbed;
  // Mode names are case-sensitive, and an unknown one ends the command, whereas a differing
  // schedule or seed is merely reported.
  setRun("mode", "Turbo");
  EXPECT_EQ(run({"qwen-image-sample", "--dump", dump.string()}, 1), "error: unknown mode\n");
  setRun("mode", "turbo");
}

TEST_F(QwenDump, TheVAEStagesDecodeToRGBAAndEncodeTheFirstPictureByLevel) {
  const fs::path png = installed->dir / "ours.png";
  // The decode starts from the dump's latent and should give the very bytes of image.png. With no
  // error at all the PSNR is infinite, printed as inf.
  const std::string out = run({"qwen-image-decode", "--dump", dump.string(), "--out", png.string()});
  EXPECT_NE(out.find("loaded VAE (float32) in "), std::string::npos) << out;
  EXPECT_NE(out.find("decoded [256, 256, 4] in "), std::string::npos) << out;
  EXPECT_NE(out.find("  png: 100.00% of bytes identical, max difference 0, PSNR inf dB (" + png.string() + ")"),
            std::string::npos) << out;
  // A link planted at the output path is replaced by the image, not followed.
  const fs::path victim = installed->dir / "victim.txt", link = installed->dir / "link.png";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, link);
  // Runs in half precision as well, which covers the other value of --vae-dtype; the pixels are
  // not compared here.
  EXPECT_NE(run({"qwen-image-decode", "--dump", dump.string(), "--out", link.string(), "--vae-dtype", "f16"})
                .find("loaded VAE (float16)"),
            std::string::npos);
  EXPECT_EQ(support::readFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  // Four bytes a pixel, 262144 in all: what now stands at the link's path is a complete RGBA
  // image.
  EXPECT_EQ(core::RGBImage::loadRGBA(link.string()).size(), 256u * 256 * 4);
  // The encoder's level states were saved from the same picture and weights, so level0 and the
  // latent must be exact. For the head and the converted latent it is enough that their lines
  // appear.
  const std::string encoded = run({"qwen-image-vae-encode", "--dump", dump.string()});
  for (const char* line : {"image 1 [256, 256, 3]: encoded in ", "  level0: rel max err 0.000e+00, cosine 1.000000",
                           "  head: ", "  latent 1: rel max err 0.000e+00, cosine 1.000000", "  latent 1 in: "}) {
    EXPECT_NE(encoded.find(line), std::string::npos) << line << "\n" << encoded;
  }
  // The encode command refuses the f16 that the decode command accepts.
  EXPECT_NE(run({"qwen-image-vae-encode", "--dump", dump.string(), "--vae-dtype", "f16"}, 1).find("f16"), std::string::npos);
}

TEST(QwenImagePNG, ComparisonsOfRGBABytes) {
  fixtures::ScratchDir dir;
  // Writes an image with one value in all four channels, so that any byte stands for the rest.
  auto write = [&](const std::string& name, int64_t w, int64_t h, float value) {
    const std::string path = (dir / name).string();
    core::RGBImage::writeComfyRGBA(at::full({h, w, 4}, value), path);
    return path;
  };
  // The extra half keeps value * 255 away from a whole number, so a small float error cannot tip
  // the byte when the fraction is dropped: 100.5 gives 100, and the 101.5 of c gives 101.
  const std::string a = write("a.png", 4, 4, 100.5f / 255.0f), b = write("b.png", 4, 4, 100.5f / 255.0f);
  const std::string c = write("c.png", 4, 4, 101.5f / 255.0f), d = write("d.png", 2, 4, 0.5f);
  const std::string same = QwenImageParity::comparePNGLine(a, b);
  EXPECT_EQ(same, "  png: 100.00% of bytes identical, max difference 0, PSNR inf dB (" + a + ")");
  // Every byte one higher, alpha included: 10 log10 65025.
  std::vector<uint8_t> higher = core::RGBImage::loadRGBA(c), base = core::RGBImage::loadRGBA(a);
  // Checks the inputs, not the comparison: the colour byte here and the alpha byte below must
  // really differ by one, or the expected PSNR would mean nothing.
  ASSERT_EQ(higher[0], base[0] + 1);
  const std::string plusOne = QwenImageParity::comparePNGLine(c, a);
  ASSERT_EQ(higher[3], base[3] + 1);
  // A difference of 1 in each byte is a mean squared error of 1, and 10 log10(255 * 255 / 1) is
  // 48.13.
  EXPECT_EQ(plusOne, "  png: 0.00% of bytes identical, max difference 1, PSNR 48.1 dB (" + c + ")");
  // Images of different size, 4 x 4 and 2 x 4, give a line of text and no exception; the missing
  // file below is treated alike.
  EXPECT_EQ(QwenImageParity::comparePNGLine(a, d), "  png: cannot compare " + a + " with " + d);
  EXPECT_EQ(QwenImageParity::comparePNGLine(a, (dir / "none.png").string()),
            "  png: cannot compare " + a + " with " + (dir / "none.png").string());
}

// Builds a text and a vision tower in one checkpoint, runs both in this process to make the dump,
// and then has qwen-text and qwen-vision repeat the work from the saved inputs.
TEST(QwenTowers, TextAndVisionChecksAgainstATextEncoderDump) {
  test::InstalledQwenImage installed;
  const fs::path dump = installed.dir / "te", ckpt = installed.dir / "te-model.safetensors";
  fixtures::TinyQwen3VLText tower;
  tower.vocab = 64;
  // Eleven layers, so that a layer 10 exists. As text "layer10" sorts before "layer2", and the
  // output is checked for the order 2, 3, 10.
  tower.layers = 11;
  tower.heads = 2;
  tower.kvHeads = 1;
  fixtures::TinyCheckpoint tiny = tower.checkpoint();
  fixtures::TinyQwen3VLVision vision;
  // The picture's rows are joined to token embeddings below, so both towers must have the same
  // width.
  vision.out = tower.hidden;
  vision.addTo(tiny);  // "visual." at the file's top
  tiny.write(ckpt);
  const core::Checkpoint file(ckpt.string());
  const qwen3vl::Qwen3VLText text(file, {}, at::kFloat, core::Int8Storage::int8);
  const qwen3vl::Qwen3VLVision eyes(file, {}, at::kFloat);
  const auto pre = qwen3vl::Qwen3VLImage::preprocess(at::rand({64, 64, 3}));
  const auto seen = eyes(pre.patches, pre.grid);
  const int64_t m = seen.merged.size(0);
  const std::vector<int64_t> ids{1, 2, 3, 4, 5};
  // The sequence is three tokens, the picture's m rows, then two tokens: the picture fills rows 3
  // to 2 + m.
  const at::Tensor x = at::cat({text.embed({1, 2, 3}), seen.merged, text.embed({4, 5})}, 0);
  // The triple names the picture's first row, its number of rows and its grid. It must describe
  // the same block as rows and mask below, or the positions would belong to other rows.
  const at::Tensor positions = qwen3vl::Qwen3VLPositions::mrope(x.size(0), {{3, m, pre.grid}});
  std::vector<int32_t> rows;
  for (int64_t r = 3; r < 3 + m; ++r) rows.push_back(static_cast<int32_t>(r));
  qwen3vl::Qwen3VLText::Trace trace({2, 3, 10});
  const at::Tensor out = text(x, positions, at::tensor(rows, at::kInt), seen.deepstack, &trace);
  // Marks the picture's rows with 1, the same rows as the index list above in the form the dump
  // stores.
  at::Tensor mask = at::zeros({x.size(0)}, at::kInt);
  mask.narrow(0, 3, m).fill_(1);
  // Two entries are decoys: layerx has no layer number, and k_proj_weight has no NVFP4 counterpart
  // in this checkpoint, so it must leave no trace in the output. The layers are listed out of
  // order on purpose.
  std::map<std::string, at::Tensor> arrays{{"img0_patches", pre.patches},
                                           {"img0_grid", at::tensor({pre.grid.t, pre.grid.h, pre.grid.w}, at::kInt)},
                                           {"img0_merged", seen.merged}, {"visual_mask", mask},
                                           {"k_proj_weight", at::zeros({128, 16})},
                                           {"position_ids", positions}, {"context", out}, {"layerx", out},
                                           {"layer10", trace.layers.at(10)}, {"layer3", trace.layers.at(3)},
                                           {"layer2", trace.layers.at(2)}};
  for (size_t j = 0; j < seen.deepstack.size(); ++j) arrays["img0_deepstack" + std::to_string(j)] = seen.deepstack[j];
  fs::create_directories(dump);
  test::saveArrays(dump / "te.safetensors", arrays);
  // The -1 stands where the picture's rows go. It counts as a token in the printed "6 tokens",
  // while the embeddings have 5 + m rows.
  std::ofstream(dump / "te.json") << nlohmann::json{{"tokens", {1, 2, 3, -1, 4, 5}}, {"images", {{1}}}}.dump();
  auto run = [&](const Args& args) { return installed.run(args, 120); };
  // --storage is given twice and the later value wins, as the "(int8)" in the output shows.
  const auto t = run({"qwen-text", "--dump", dump.string(), "--checkpoint", ckpt.string(), "--storage", "w8a8", "--storage", "int8"});
  ASSERT_EQ(t.status.code, 0) << t.err;
  EXPECT_NE(t.out.find("loaded 11-layer text model in "), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("s (int8)\nembeds [" + std::to_string(x.size(0)) + ", 16] from 6 tokens and 1 image blocks\n"),
            std::string::npos) << t.out;
  // Layer 2 must match exactly, and the positions found for layers 3 and 10 serve to check the
  // order.
  const size_t l2 = t.out.find("  layer 2: rel max err 0.000e+00, cosine 1.000000"), l3 = t.out.find("  layer 3: "),
               l10 = t.out.find("  layer 10: ");
  // Only l2 needs this check for npos. A missing layer 3 would make l3 the largest size_t, and l3
  // < l10 would then fail.
  ASSERT_NE(l2, std::string::npos) << t.out;
  EXPECT_LT(l2, l3);
  EXPECT_LT(l3, l10);
  EXPECT_NE(t.out.find("  context: rel max err 0.000e+00, cosine 1.000000"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("k_proj"), std::string::npos);
  const auto v = run({"qwen-vision", "--dump", dump.string(), "--checkpoint", ckpt.string()});
  ASSERT_EQ(v.status.code, 0) << v.err;
  EXPECT_NE(v.out.find("image 0: grid [1, 4, 4], "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("    merged: rel max err 0.000e+00, cosine 1.000000"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("    deepstack 2: rel max err 0.000e+00"), std::string::npos) << v.out;
  // --storage belongs to qwen-text; the vision command rejects it by name before it looks for a
  // checkpoint.
  EXPECT_EQ(run({"qwen-vision", "--dump", dump.string(), "--storage", "int8"}).err, "error: unknown flag --storage\n");
  EXPECT_EQ(run({"qwen-text"}).err, "error: --dump <dir> is required\n");
}

// Layer 0's k projection stored as NVFP4 (128 rows, width 64) is decoded against the dump's.
TEST(QwenTowers, AnNvfp4KeyProjectionIsDecodedAgainstTheDump) {
  test::InstalledProgram installed;
  const fs::path dump = installed.dir / "te", ckpt = installed.dir / "te-model.safetensors";
  fixtures::TinyQwen3VLText tower;
  tower.vocab = 16;
  // The packed weight below decodes to 64 columns, and a k projection takes the hidden width as
  // its input, so the two must be equal.
  tower.hidden = 64;
  tower.layers = 1;
  fixtures::TinyCheckpoint tiny = tower.checkpoint();
  const std::string k = "model.layers.0.self_attn.k_proj";
  at::manual_seed(5);
  // 128 x 32 bytes with two codes each give the 128 x 64 weight.
  const at::Tensor codes = at::randint(0, 256, {128, 32}, at::kInt).to(at::kByte);
  tiny.add(k + ".weight", codes);
  tiny.add(k + ".weight_scale", at::full({128, 4}, 0x38, at::kByte), core::DType::float8_e4m3fn);
  tiny.add(k + ".weight_scale_2", at::full({1}, 0.5f));
  tiny.quantRecord(k, {{"format", "nvfp4"}});
  tiny.write(ckpt);
  const auto layer = core::Checkpoint(ckpt.string()).linear(k, at::kFloat);
  // A cast to a reference throws if the checkpoint handed back another kind of layer, so the test
  // cannot go on with a weight that was not stored as NVFP4.
  const at::Tensor decoded = dynamic_cast<const core::Nvfp4Linear&>(*layer).weight();
  fs::create_directories(dump);
  // The context is a placeholder of the right shape, two tokens by 64. Nothing below looks at its
  // comparison, and a difference there does not change the exit code.
  test::saveArrays(dump / "te.safetensors", {{"k_proj_weight", decoded}, {"context", at::zeros({2, 64})}});
  std::ofstream(dump / "te.json") << R"({"tokens": [1, 2], "images": []})";
  const auto r = installed.run({"qwen-text", "--dump", dump.string(), "--checkpoint", ckpt.string()}, 120);
  ASSERT_EQ(r.status.code, 0) << r.err;
  // The decode line must stand between the loading line and the embeddings. No --storage was
  // given, so "(int8)" is the default.
  EXPECT_NE(r.out.find("s (int8)\n  layer 0 k_proj decode: max abs diff 0.000e+00\nembeds [2, 64] from 2 tokens and 0 "
                       "image blocks\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace velmora
