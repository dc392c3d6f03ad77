// The image render family's shared rules: the argument table of the family and of Ideogram 4,
// prompt files, and the render sequence's step lines, files and record on a fake member.
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <type_traits>
#include <variant>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "Fixtures/Model/TinyKrea2.hpp"
#include "Fixtures/Model/TinyMOSS.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/Ideogram4/Ideogram4Models.hpp"
#include "velmora/Ideogram4/Ideogram4Render.hpp"
#include "velmora/Krea2/Krea2Models.hpp"
#include "velmora/Krea2/Krea2Render.hpp"
#include "velmora/MOSSImage/MOSSModels.hpp"
#include "velmora/MOSSImage/MOSSRender.hpp"
#include "velmora/RenderSuite.hpp"

namespace {

using namespace velmora;
using Args = std::vector<std::string>;

// Gives the parser's error text, or "(parsed)" when the arguments are accepted, so refusals and
// acceptances can both be checked by comparing strings.
std::string ideogram4ParseError(const Args& args) { return test::parseError(Ideogram4Render::parse, args); }

const std::string usage = Ideogram4Render::usage;

TEST(ImageArguments, ParseFailuresOfTheFamilyAndOfIdeogram4) {
  const Args ok{"--prompt", "p", "--out", "o"};
  // Appends to a command line that parses by itself, so the added flags are what cause the error.
  auto with = [&](const Args& more) { return test::joined(ok, more); };
  // The messages also fix the order of the checks. Flags are read left to right, so abc is refused
  // before --bogus is seen, and a value is taken as it stands: in --prompt --out o the prompt is
  // "--out" and o is then a flag without a value. The mode is checked before the size, and the
  // width before the height. As for sizes, 1000 is 62.5 times 16, 2064 is 129 times 16 but above
  // 2048, and 240 is 15 times 16 but below 256.
  const std::vector<std::pair<Args, std::string>> cases{
      {with({"--width", "1000"}), "--width must be a multiple of 16 from 256 to 2048, got 1000"},
      {with({"--width", "2064"}), "--width must be a multiple of 16 from 256 to 2048, got 2064"},
      {with({"--height", "240"}), "--height must be a multiple of 16 from 256 to 2048, got 240"},
      {with({"--width", "240", "--height", "240"}), "--width must be a multiple of 16 from 256 to 2048, got 240"},
      {with({"--batch", "0"}), "--batch 1 to 8"},
      {with({"--batch", "9"}), "--batch 1 to 8"},
      {with({"--seed", "-1"}), "--seed: not a seed: -1"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {with({"--seed", "18446744073709551616"}), "--seed: not a seed: 18446744073709551616"
       " (seeds are whole numbers from 0 to 18446744073709551615)"},
      {{"--width", "abc", "--bogus"}, "--width: not a number: abc"},
      {with({"--width", "+"}), "--width: not a number: +"},
      {with({"--batch", "+-2"}), "--batch: not a number: +-2"},
      {with({"--seed"}), "--seed needs a value\n" + usage},
      {with({"--size", "4"}), "unknown flag --size\n" + usage},
      {{"--prompt", "--out", "o"}, "o needs a value\n" + usage},
      {{"--prompt", "--out"}, usage},
      {{"--out", "o"}, usage},
      {with({"--mode", "standard"}), "--mode turbo|default|quality"},
      {with({"--mode", "fast", "--width", "100"}), "--mode turbo|default|quality"},
      {{"--storage", "fp8", "--prompt", "p"}, "unknown storage fp8"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(ideogram4ParseError(args), message) << args[1];

  // Values at the edge of what is accepted: a leading plus sign, the largest 64-bit seed (2 to the
  // 64th minus 1) and both ends of the size range. The second --out replaces the first.
  const auto o = Ideogram4Render::parse(with({"--batch", "+2", "--seed", "18446744073709551615", "--width", "2048",
                                              "--height", "256", "--storage", "packed", "--mode", "turbo",
                                              "--out", "later"}));
  EXPECT_EQ(o.batch, 2);
  EXPECT_EQ(o.seed, 18446744073709551615ull);
  EXPECT_EQ(o.width, 2048);
  EXPECT_EQ(o.out, "later");
  EXPECT_EQ(o.storage, core::Int8Storage::packed);
  const auto defaults = Ideogram4Render::parse(ok);
  EXPECT_EQ(defaults.mode, "default");
  EXPECT_EQ(defaults.width, 1024);
  EXPECT_EQ(defaults.storage, core::Int8Storage::int8);
}

TEST(ImageArguments, PromptFilesLoseOnlyTrailingLineBreaks) {
  fixtures::ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{\"caption\": 1}\r\n\r\n", "{\"caption\": 1}"},
      {"text  ", "text  "},
      {"a\n\x0b\x0c\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "a"},
      {" \nb\n", " \nb"},
      {"\r\n", ""},
  };
  // Binary mode writes the bytes as given. From the end go CR, LF, vertical tab, form feed and the
  // UTF-8 forms of U+0085, U+2028 and U+2029, while trailing spaces and breaks before the text
  // stay. A file of nothing but breaks gives an empty text.
  for (const auto& [bytes, text] : cases) {
    std::ofstream(dir / "p.txt", std::ios::binary) << bytes;
    EXPECT_EQ(ImageArguments::readPrompt((dir / "p.txt").string()), text);
  }
  // The byte 0xFF cannot occur in UTF-8, so such a file is refused with an exception rather than
  // passed on.
  std::ofstream(dir / "bad.txt", std::ios::binary) << "caption \xff";
  EXPECT_THROW(ImageArguments::readPrompt((dir / "bad.txt").string()), std::runtime_error);
  try {
    Ideogram4Render::parse({"--prompt-file", (dir / "none.txt").string(), "--out", "o"});
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("none.txt"), std::string::npos);
  }
}

// The prompt file may not be one of the files the render writes into its folder.
TEST(ImageArguments, AnOutputFolderWhoseFilesAreThePromptFileIsRefused) {
  fixtures::ScratchDir dir;
  std::filesystem::create_directories(dir / "o");
  for (const char* name : {"run.json", "image_2.png"}) std::ofstream(dir / "o" / name) << "a fox";
  const std::string out = (dir / "o").string();
  EXPECT_EQ(ideogram4ParseError({"--prompt-file", out + "/run.json", "--out", out}),
            "--out " + out + " would overwrite the input " + out + "/run.json");
  EXPECT_EQ(ideogram4ParseError({"--prompt-file", out + "/image_2.png", "--out", out, "--batch", "2"}),
            "--out " + out + " would overwrite the input " + out + "/image_2.png");
  // One image leaves image_2.png alone; a later --prompt replaces the file's text and its check.
  EXPECT_EQ(ideogram4ParseError({"--prompt-file", out + "/image_2.png", "--out", out}), "(parsed)");
  EXPECT_EQ(ideogram4ParseError({"--prompt-file", out + "/run.json", "--prompt", "p", "--out", out}), "(parsed)");
}

// A member whose sampler reports `steps` steps and whose decoder returns a grey image.
struct FakeMember {
  // Callbacks below capture this, so a FakeMember must not be copied or moved once built. Tests
  // may replace a callback in m before rendering.
  ImageRender::Member m;
  int64_t steps = 8;
  bool dropped = false;
  std::vector<std::string> stages;
  explicit FakeMember(const std::string& out, int64_t batch) {
    m.word = "fake";
    m.out = out;
    m.width = 256;
    m.height = 256;
    m.batch = batch;
    m.channels = 16;
    m.downscale = 8;
    m.encode = [](const ImageRender::Timer&) {};
    // One more sigma than steps: 8 steps give 9 values, the count the record is checked for. The
    // member steps is read when the callback runs, not when it is made.
    m.loadDiT = [this] { return std::vector<float>(static_cast<size_t>(steps + 1), 0.5f); };
    m.sample = [this](const at::Tensor& noise, const std::vector<float>&, const ImageRender::StepDone& onStep) {
      for (int64_t k = 0; k < steps; ++k) onStep(k);
      return noise;
    };
    m.loadDecoder = [] {};
    // Reports 2 units, in agreement with decodeUnits, since the progress total spans the batch.
    // The added term is 0 for finite latents but NaN for non-finite ones, so a bad latent would
    // show in the image.
    m.decode = [](const at::Tensor& latent, const core::UnitProgress& progress) {
      progress(1, 2);
      progress(2, 2);
      return at::full({256, 256, 3}, 0.5f) + latent.mean() * 0;
    };
    m.decodeUnits = 2;
    m.record = {{"extra", 1}};
  }
};

TEST(ImageRender, StepLinesCountAcrossTheBatchAndTheRecordHoldsTheFamilyKeys) {
  fixtures::ScratchDir dir;
  // Neither out nor nested exists yet, so the render has to create the whole path.
  FakeMember fake((dir / "out/nested").string(), 3);
  Ideogram4Models cache;
  std::vector<std::string> events;
  testing::internal::CaptureStdout();
  ImageRender::render(fake.m, cache, [&] { fake.dropped = true; }, [&](const H3Render::Progress& p) {
    if (auto* s = std::get_if<H3Render::Progress::Stage>(&p.value)) events.push_back(s->name);
    if (auto* s = std::get_if<H3Render::Progress::Step>(&p.value))
      events.push_back(s->phase + std::to_string(s->step) + "/" + std::to_string(s->steps));
  });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  step 1/24 "), std::string::npos);
  EXPECT_NE(out.find("s (image 1/3)\n  step 2/24"), std::string::npos);
  // Step 17 is the first step of the third image: 2 images of 8 steps come before it.
  EXPECT_NE(out.find("  step 17/24 "), std::string::npos);
  EXPECT_NE(out.find("s (image 3/3)\nsampled 3 image(s), 8 steps each, in "), std::string::npos);
  EXPECT_NE(out.find("s: image_1.png, image_2.png, image_3.png\n"), std::string::npos);
  EXPECT_TRUE(fake.dropped);  // a command-line cache drops the DiT before decoding
  // Three stages, 3 x 8 = 24 sampler steps and 3 x 2 = 6 decoder units make 33.
  ASSERT_EQ(events.size(), 33u);
  EXPECT_EQ(events[0], "text encoder");
  EXPECT_EQ(events[1], "DiT");
  EXPECT_EQ(events[2], "base1/24");
  EXPECT_EQ(events[25], "base24/24");
  EXPECT_EQ(events[26], "decode");
  // Each image's decoder blocks, counted on across the batch.
  EXPECT_EQ(events[27], "decode1/6");
  EXPECT_EQ(events[29], "decode3/6");
  EXPECT_EQ(events[32], "decode6/6");

  const auto record = nlohmann::json::parse(support::readFile(dir / "out/nested/run.json"));
  // Nine keys from the render itself and the member's own key, extra.
  EXPECT_EQ(record.size(), 10u);
  EXPECT_EQ(record["model"], "fake");
  EXPECT_EQ(record["steps"], 8);
  EXPECT_EQ(record["sigmas"].size(), 9u);
  EXPECT_EQ(record["images"], nlohmann::json({"image_1.png", "image_2.png", "image_3.png"}));
  EXPECT_EQ(record["extra"], 1);
  EXPECT_TRUE(record["seconds"].is_number());
  EXPECT_EQ(core::RGBImage::load((dir / "out/nested/image_3.png").string()).width, 256);

  // Indexes start at 0 and print from 1; with a batch of one the line has no image count.
  EXPECT_EQ(ImageRender::stepLine(0, 0, 8, 1, 0.5), "  step 1/8 0.50s");
}

TEST(ImageRender, ARenderNamesTheImagesOfAnEarlierRenderItLeavesBeside) {
  fixtures::ScratchDir dir;
  const std::string out = (dir / "out").string();
  Ideogram4Models cache;
  auto rendered = [&](int64_t batch) {
    FakeMember fake(out, batch);
    testing::internal::CaptureStdout();
    ImageRender::render(fake.m, cache, [] {}, [](const H3Render::Progress&) {});
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(rendered(3).find("earlier render"), std::string::npos);
  // Only image_<n>.png beyond the batch counts; other names are not a render's.
  for (const char* name : {"image_10.png", "image_02.png", "image_x.png", "image_.png", "notes.png"}) {
    std::ofstream(dir / "out" / name) << "x";
  }
  // After a batch of 3, a batch of 1 rewrites image_1.png and leaves 2 and 3. The list is ordered
  // by number, not by text, which would put image_10.png first.
  EXPECT_NE(rendered(1).find("\n" + out + " holds image_2.png, image_3.png, image_10.png of an earlier render\n"),
            std::string::npos);
  // With a batch of 10 even image_10.png belongs to the render itself, so nothing is left to name.
  // An absent folder gives the same empty answer, not an error.
  EXPECT_EQ(ImageRender::earlierImages(out, 10), std::nullopt);
  EXPECT_EQ(ImageRender::earlierImages((dir / "absent").string(), 1), std::nullopt);
}

TEST(ImageRender, FailuresNameThePathTheyCouldNotWrite) {
  fixtures::ScratchDir dir;
  // A regular file stands where a folder is needed, so the output folder cannot be created beneath
  // it.
  std::ofstream(dir / "file") << "x";
  FakeMember blocked((dir / "file/out").string(), 1);
  Ideogram4Models cache;
  testing::internal::CaptureStdout();
  try {
    ImageRender::render(blocked.m, cache, [] {}, [](const H3Render::Progress&) {});
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("file/out"), std::string::npos) << error.what();
  }
  FakeMember png((dir / "out").string(), 1);
  // A folder takes the image's name, so the output folder is usable and the write of the PNG
  // itself fails.
  std::filesystem::create_directories(dir / "out/image_1.png");
  try {
    ImageRender::render(png.m, cache, [] {}, [](const H3Render::Progress&) {});
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "cannot write PNG " + (dir / "out/image_1.png").string() + ": Is a directory");
  }
  // A disk that fills while the image is written: the image is named, the earlier one stays
  // whole, and no record claims the render.
  std::filesystem::remove(dir / "out/image_1.png");
  std::ofstream(dir / "out/image_1.png") << "the earlier image";
  FakeMember noisy((dir / "out").string(), 1);
  // Random pixels hardly compress: 256 x 256 x 3 is 196608 bytes, well past the 65536 the disk
  // allows, where a plain grey image would fit.
  noisy.m.decode = [](const at::Tensor& latent, const core::UnitProgress&) {
    return at::rand({256, 256, 3}) + latent.mean() * 0;
  };
  try {
    // The object ends with the try block, before the catch body runs, so the checks below are made
    // without the limit.
    fixtures::FullDisk disk(64 * 1024);
    ImageRender::render(noisy.m, cache, [] {}, [](const H3Render::Progress&) {});
    ADD_FAILURE() << "wrote past the full disk";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "cannot write PNG " + (dir / "out/image_1.png").string() + ": File too large");
  }
  EXPECT_EQ(support::readFile(dir / "out/image_1.png"), "the earlier image");
  EXPECT_FALSE(std::filesystem::exists(dir / "out/run.json"));
  testing::internal::GetCapturedStdout();
}

// A NaN from the sampler (a broken DiT weight) or an overflow in one image of a batch (a float16
// decoder) fails the render with its stage, writing neither PNGs nor the record.
TEST(ImageRender, NonFiniteLatentsOrImagesFailWithoutFiles) {
  Ideogram4Models cache;
  // Catches NonFiniteError alone, so another kind of failure escapes and fails the test, and a
  // render that succeeds gives an empty message.
  const auto failure = [&](FakeMember& fake) {
    testing::internal::CaptureStdout();
    std::string message;
    try {
      ImageRender::render(fake.m, cache, [] {}, [](const H3Render::Progress&) {});
    } catch (const core::NonFiniteError& error) {
      message = error.what();
    }
    testing::internal::GetCapturedStdout();
    return message;
  };
  fixtures::ScratchDir dir;
  FakeMember sampled((dir / "a").string(), 1);
  // NaN would also pass through the fake decoder, so the stage named in the message shows that the
  // latents are checked before the images.
  sampled.m.sample = [](const at::Tensor& noise, const std::vector<float>&, const ImageRender::StepDone&) {
    return noise * NAN;
  };
  EXPECT_EQ(failure(sampled), "non-finite values after DiT");
  FakeMember decoded((dir / "b").string(), 2);
  int64_t calls = 0;
  decoded.m.decode = [&](const at::Tensor&, const core::UnitProgress&) {
    // The counter goes up once per image, so the first is plain grey and the second infinite.
    // Folder b must still be empty, so no image may be written until the whole batch has been
    // checked.
    return at::full({256, 256, 3}, ++calls == 2 ? INFINITY : 0.5f);
  };
  EXPECT_EQ(failure(decoded), "non-finite values after decode");
  // is_empty throws for a path that does not exist, so this also shows that the folders were
  // created.
  for (const char* folder : {"a", "b"})
    EXPECT_TRUE(std::filesystem::is_empty(dir / folder)) << folder;
}

// A DiT that reads text states of another width than its encoder writes is named with the
// encoder before any stage starts, whether the width sits in a norm (Ideogram 4's 13 interleaved
// layers, each of Krea 2's 12 taps) or in an int8 layer's inputs (MOSS), and whichever of
// Ideogram 4's two DiTs it is.
TEST(ImageRender, AnEncoderOfAnotherWidthThanADiTFailsNamingBothBeforeAnyStage) {
  namespace fs = std::filesystem;
  using Render =
      std::function<void(const std::string& root, const std::string& out, const H3Render::ProgressCallback&)>;
  // One mismatch: write builds the model tree, encoder and dit are paths relative to its root, and
  // written and read are the two widths the message must give.
  struct Case {
    const char* family;
    std::function<void(const fs::path& root)> write;
    Render render;
    std::string encoder, dit;
    int64_t written, read;
  };
  // Makes the three families' renders callable through one type. The cache type arrives inside a
  // std::type_identity value, since a lambda argument must be a value, and a new cache is built
  // per call, so no models carry over from another case.
  auto run = [](auto parse, auto render, auto models) {
    return [=](const std::string& root, const std::string& out, const H3Render::ProgressCallback& progress) {
      auto options = parse(Args{"--prompt", "a fox", "--out", out});
      options.models = root;
      typename decltype(models)::type cache;
      render(options, cache, progress);
    };
  };
  // Each write starts from a complete set and then overwrites one DiT file. In the Ideogram 4 case
  // the encoder writes 13 x 16 = 208 and the narrowed DiT reads 13 x 8 = 104; the other DiT is
  // left as written, so checking that one alone would miss the error.
  const std::vector<Case> cases{
      {"ideogram4",
       [](const fs::path& root) {
         fixtures::writeIdeogram4Models(root);
         fixtures::TinyIdeogram4DiT narrow;
         narrow.textWidth = 13 * 8;
         narrow.comfyQuant = true;
         narrow.write(root.string() + Ideogram4Render::kUncondDiT);
       },
       run(Ideogram4Render::parse, Ideogram4Render::render, std::type_identity<Ideogram4Models>{}),
       Ideogram4Render::kTextEncoder, Ideogram4Render::kUncondDiT, 13 * 16, 13 * 8},
      {"krea2",
       [](const fs::path& root) {
         fixtures::writeKrea2Models(root);
         fixtures::TinyKrea2DiT wide;
         wide.textDim = 32;
         wide.write(root.string() + Krea2Render::kDiT);
       },
       run(Krea2Render::parse, Krea2Render::render, std::type_identity<Krea2Models>{}), Krea2Render::kTextEncoder,
       Krea2Render::kDiT, 16, 32},
      {"moss-image",
       [](const fs::path& root) {
         fixtures::writeMOSSModels(root);
         fixtures::TinyMOSSDiT wide;
         wide.textWidth = 48;
         wide.write(root / "diffusion_models/moss/moss_image_base_int8_convrot.safetensors");
       },
       run(MOSSRender::parse, MOSSRender::render, std::type_identity<MOSSModels>{}), MOSSRender::kTextEncoder,
       "/diffusion_models/moss/moss_image_base_int8_convrot.safetensors", 32, 48},
  };
  for (const Case& c : cases) {
    fixtures::ScratchDir dir;
    const std::string root = (dir / "models").string();
    c.write(root);
    std::vector<std::string> stages;
    std::string message;
    testing::internal::CaptureStdout();
    try {
      c.render(root, (dir / "out").string(), [&](const H3Render::Progress& p) {
        if (const auto* stage = std::get_if<H3Render::Progress::Stage>(&p.value)) stages.push_back(stage->name);
      });
    } catch (const std::exception& error) {
      message = error.what();
    }
    // No output, stage event or output folder may appear, so the widths have to be compared before
    // the render starts its work.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.family;
    EXPECT_EQ(message, "the text encoder " + root + c.encoder + " writes states " + std::to_string(c.written) +
                           " wide; the DiT " + root + c.dit + " reads " + std::to_string(c.read))
        << c.family;
    EXPECT_TRUE(stages.empty()) << c.family;
    EXPECT_FALSE(fs::exists(dir / "out")) << c.family;
  }
}

}  // namespace
