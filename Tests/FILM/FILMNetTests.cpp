/*
 * Tests FILMNet with tiny checkpoints and tensors small enough to work out by hand. TinyFILM
 * writes a checkpoint into a scratch directory and a FILMNet is built from its path. A whole pass
 * takes the features of two frames, joins them in pairFlow and synthesises a frame at a time
 * between the two. Such passes are checked for shapes, names and agreement between runs, while
 * exact values are checked on the static resampling and convolution functions. Images are laid out
 * as [1, height, width, channels].
 */
#include <gtest/gtest.h>

#include "FILM/FILMError.hpp"
#include "FILM/FILMNet.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyFILM.hpp"

using film::FILMError;
using film::FILMNet;

namespace {

// Gives the text of a FILMError, or "loaded" if construction succeeds; another kind of exception
// passes through and fails the test.
std::string loadFailure(const std::filesystem::path& path) {
  try {
    FILMNet net(path.string());
  } catch (const FILMError& error) {
    return error.what();
  }
  return "loaded";
}

// The width is taken from the first row, so the rows must be equally long for the view to fit the
// values.
at::Tensor image(std::initializer_list<std::initializer_list<float>> rows) {
  std::vector<float> values;
  for (auto row : rows) values.insert(values.end(), row.begin(), row.end());
  const auto h = static_cast<int64_t>(rows.size()), w = static_cast<int64_t>(rows.begin()->size());
  return at::tensor(values, at::kFloat).view({1, h, w, 1});
}

// The same displacement for each pixel, as [1, h, w, 2] with dx before dy on the last axis.
at::Tensor flowOf(int64_t h, int64_t w, float dx, float dy) {
  return at::stack({at::full({h, w}, dx), at::full({h, w}, dy)}, -1).unsqueeze(0);
}

void expectValues(const at::Tensor& actual, const at::Tensor& expected) {
  // Compared first because allclose broadcasts: a result of the wrong shape could otherwise still
  // match.
  ASSERT_EQ(actual.sizes(), expected.sizes());
  EXPECT_TRUE(at::allclose(actual.to(at::kFloat), expected, 1e-6, 1e-6)) << actual << "\nexpected\n" << expected;
}

// The sigmoid brings the random values between 0 and 1, and different seeds give different frames.
at::Tensor frame(int64_t h, int64_t w, uint64_t seed) {
  return fixtures::randomTensor({1, h, w, 3}, at::kFloat, seed).sigmoid().to(at::kHalf);
}

}  // namespace

TEST(FILMNet, LoadsATinyCheckpointInItsOwnDtype) {
  fixtures::ScratchDir dir;
  fixtures::TinyFILM spec;
  // Unequal widths make a swapped axis visible: the second level takes the 2 channels of the first
  // and gives 3, hence the shape [3, 3, 3, 2] below.
  spec.sub = {2, 3, 1, 2};
  FILMNet net(spec.write(dir / "film.safetensors").string());
  EXPECT_EQ(net.dtype, at::kHalf);
  ASSERT_EQ(net.extract.size(), 4u);
  EXPECT_EQ(net.extract[1][0].weight.sizes(), (std::vector<int64_t>{3, 3, 3, 2}));  // [out, kH, kW, in]
  EXPECT_EQ(net.predictors.size(), 3u);
  // predictors[0] is sized for level 2 and takes two sets of that level's features, hence twice
  // the width.
  EXPECT_EQ(net.predictors[0][0].weight.size(3), 2 * spec.featureWidth(2));
  EXPECT_EQ(net.fuse[0][0].size, 2);
  EXPECT_FALSE(net.fuse[0][0].activation);
  EXPECT_TRUE(net.fuse[0][1].activation);
  EXPECT_FALSE(net.deepPredictor[4].activation);
  EXPECT_EQ(net.deepPredictor[3].size, 1);
  EXPECT_FALSE(net.stageClock);
}

TEST(FILMNet, MissingStemsAndForeignFilesAreNamed) {
  fixtures::ScratchDir dir;
  // Leaving out a weight or a bias gives the same message, which names the unit without that
  // ending. The first extract weight is the exception: without it the file is not taken for a FILM
  // checkpoint at all.
  struct Case {
    std::string omit, message;
  } cases[] = {
      {"fuse.convs.2.1.conv.bias", ": missing fuse.convs.2.1.conv"},
      {"fuse.output_conv.bias", ": missing fuse.output_conv"},
      {"predict_flow._predictors.1._convs.3.conv.weight", ": missing predict_flow._predictors.1._convs.3.conv"},
      {"extract.extract_sublevels.convs.0.0.conv.weight", " is not a FILM checkpoint"},
  };
  for (const auto& c : cases) {
    fixtures::TinyFILM spec;
    spec.omit = {c.omit};
    const auto path = spec.write(dir / "film.safetensors");
    EXPECT_EQ(loadFailure(path), path.string() + c.message) << c.omit;
  }
}

TEST(FILMNet, WidthsThatDoNotChainFailNamingTheTensor) {
  fixtures::ScratchDir dir;
  // Shapes here are in file order, [out, in, height, width], unlike the loaded weights with their
  // inputs last. A star marks an output count the unit may choose itself; the input count has to
  // equal what feeds it. The last flow unit and the output convolution have fixed outputs, 2 and
  // 3.
  struct Case {
    std::string name;
    std::vector<int64_t> shape;
    std::string message;
  } cases[] = {
      {"extract.extract_sublevels.convs.2.0.conv.weight", {2, 5, 3, 3},
       "extract.extract_sublevels.convs.2.0.conv.weight is [2, 5, 3, 3], expected [*, 2, 3, 3]"},
      {"extract.extract_sublevels.convs.0.1.conv.weight", {2, 2, 1, 1},
       "extract.extract_sublevels.convs.0.1.conv.weight is [2, 2, 1, 1], expected [*, 2, 3, 3]"},
      {"predict_flow._predictor._convs.4.conv.weight", {3, 4, 1, 1},
       "predict_flow._predictor._convs.4.conv.weight is [3, 4, 1, 1], expected [2, 4, 1, 1]"},
      {"predict_flow._predictors.2._convs.0.conv.weight", {4, 6, 3, 3},
       "predict_flow._predictors.2._convs.0.conv.weight is [4, 6, 3, 3], expected [*, 4, 3, 3]"},
      {"fuse.convs.0.1.conv.weight", {4, 8, 3, 3}, "fuse.convs.0.1.conv.weight is [4, 8, 3, 3], expected [*, 30, 3, 3]"},
      {"fuse.output_conv.weight", {4, 4, 1, 1}, "fuse.output_conv.weight is [4, 4, 1, 1], expected [3, 4, 1, 1]"},
      {"fuse.convs.3.0.conv.weight", {4, 4, 2}, "fuse.convs.3.0.conv.weight is [4, 4, 2], expected a 4-dimensional weight"},
      {"fuse.convs.1.2.conv.bias", {5}, "fuse.convs.1.2.conv.bias is [5], expected [4]"},
  };
  // Each case starts from a complete checkpoint and puts one faulty tensor in place of a good one.
  // For a four-dimensional shape the bias is exchanged too; its name comes from cutting the six
  // letters of "weight" and adding "bias".
  for (const auto& c : cases) {
    auto checkpoint = fixtures::TinyFILM().build();
    checkpoint.add(c.name, at::zeros(c.shape, at::kHalf));
    // A weight with other outputs comes with a bias to match, so that the widths are what fails.
    if (c.shape.size() == 4) checkpoint.add(c.name.substr(0, c.name.size() - 6) + "bias", at::zeros({c.shape[0]}, at::kHalf));
    const auto path = dir / "film.safetensors";
    checkpoint.write(path);
    EXPECT_EQ(loadFailure(path), path.string() + ": " + c.message);
  }
}

TEST(FILMNet, ResamplingMatchesHandTables) {
  // Odd sizes drop the last row and column.
  expectValues(FILMNet::avgPool(image({{0, 1, 2}, {3, 4, 5}, {6, 7, 8}})), image({{2}}));
  // Each output is the mean of a 2x2 block: (0 + 1 + 4 + 5) / 4 = 2.5 and (2 + 3 + 6 + 7) / 4 =
  // 4.5.
  expectValues(FILMNet::avgPool(image({{0, 1, 2, 3}, {4, 5, 6, 7}})), image({{2.5, 4.5}}));
  // Half-pixel centres, the edge sample repeated.
  expectValues(FILMNet::bilinear(image({{0}, {1}}), 4, 1), image({{0}, {0.25}, {0.75}, {1}}));
  // The centre of output i lies at (i + 0.5) * 2 - 0.5 in the input, so at 0.5 and 2.5, and the
  // values equal the positions.
  expectValues(FILMNet::bilinear(image({{0, 1, 2, 3}}), 1, 2), image({{0.5, 2.5}}));
  // The centres fall at about -0.17, 0.5 and 1.17; the outer two are held at the edge samples 0
  // and 2.
  expectValues(FILMNet::bilinear(image({{0, 2}}), 1, 3), image({{0, 1, 2}}));
  // Output i takes input floor(i * 3 / 5), which gives the indices 0, 0, 1, 1, 2.
  expectValues(FILMNet::nearest(image({{1, 2, 3}}), 1, 5), image({{1, 1, 2, 2, 3}}));
  // Here the step is 5 / 2, so the indices are 0 and floor(2.5) = 2, which hold 1 and 3.
  expectValues(FILMNet::nearest(image({{1}, {2}, {3}, {4}, {5}}), 2, 1), image({{1}, {3}}));

  // The value at row r and column c is 3r + c, so an interpolated result can be read back as a
  // position.
  const at::Tensor x = image({{0, 1, 2}, {3, 4, 5}});
  expectValues(FILMNet::warpGather(x, flowOf(2, 3, 0, 0)), x);
  // The flow says where to read from: each pixel looks half a column to the right, and the last
  // column stays at the edge value.
  expectValues(FILMNet::warpGather(x, flowOf(2, 3, 0.5, 0)), image({{0.5, 1.5, 2}, {3.5, 4.5, 5}}));
  // The pixel at row 0, column 2 reads row 1, column 1, which holds 4. Positions outside the image
  // are held at the border, so row 1 reads itself and column 0 stays in column 0.
  expectValues(FILMNet::warpGather(x, flowOf(2, 3, -1, 1)), image({{3, 3, 4}, {3, 3, 4}}));
  // Row 0 reads 3 * 0.5 + 0.25 = 1.75. Row 1 would read row 1.5, is held at row 1 and gives 3.25.
  expectValues(FILMNet::warpGather(x, flowOf(2, 3, 0.25, 0.5)).narrow(2, 0, 1), image({{1.75}, {3.25}}));
  // Resampling keeps the caller's dtype.
  EXPECT_EQ(FILMNet::warpGather(x.to(at::kHalf), flowOf(2, 3, 0.5, 0)).scalar_type(), at::kHalf);
}

TEST(FILMNet, ConvolutionUnitsPadEvenKernelsBelowAndRight) {
  FILMNet::Conv conv;
  conv.size = 2;
  conv.activation = true;
  conv.computeWeight = at::ones({1, 1, 2, 2}).contiguous(at::MemoryFormat::ChannelsLast);
  // The four windows sum to 10, 6, 7 and 4, since padding adds zeros below and to the right. Minus
  // 5 that leaves 5, 1, 2 and -1, and the activation turns -1 into -0.2.
  conv.computeBias = at::full({1}, -5.0f);
  // Sums of the 2x2 window below and right, minus 5, then max(y, 0.2 y).
  expectValues(FILMNet::apply(conv, image({{1, 2}, {3, 4}})), image({{5, 1}, {2, -0.2f}}));
  conv.size = 3;
  conv.activation = false;
  conv.computeWeight = at::zeros({1, 1, 3, 3}).contiguous(at::MemoryFormat::ChannelsLast);
  // A lone 1 in the centre returns the input only if the 3x3 kernel is padded equally on all
  // sides; -2 stays as it is because the activation is off.
  conv.computeWeight[0][0][1][1] = 1;
  conv.computeBias = at::zeros({1});
  expectValues(FILMNet::apply(conv, image({{1, -2}, {3, 4}})), image({{1, -2}, {3, 4}}));
}

// Stripes of rows, the last one short, give what one piece gives, for every kernel size (the
// 2x2 units pad below and right only) and both activations, on an odd frame; so do stripes
// joined from two parts along channels.
TEST(FILMNet, StripedUnitsMatchOnePieceOnOddFrames) {
  struct UnitCase {
    int64_t size, in, out;
    bool activation;
  };
  for (const UnitCase& c : {UnitCase{3, 5, 7, true}, UnitCase{2, 6, 4, false}, UnitCase{1, 8, 2, true},
                            UnitCase{3, 4, 3, false}}) {
    FILMNet::Conv conv;
    conv.size = c.size;
    conv.activation = c.activation;
    // Weights and bias pass through float16, so they hold values a float16 checkpoint can hold.
    conv.computeWeight = fixtures::randomTensor({c.out, c.in, c.size, c.size}, at::kFloat, 5)
                             .to(at::kHalf)
                             .to(at::kFloat)
                             .contiguous(at::MemoryFormat::ChannelsLast);
    conv.computeBias = fixtures::randomTensor({c.out}, at::kFloat, 6).to(at::kHalf).to(at::kFloat);
    const at::Tensor x = fixtures::randomTensor({1, 67, 65, c.in}, at::kFloat, 7).to(at::kHalf);
    const at::Tensor whole = FILMNet::apply(conv, x);
    ASSERT_EQ(whole.sizes(), (std::vector<int64_t>{1, 67, 65, c.out}));
    // 1, 2 and 10 rows per stripe: 67 rows end in a stripe of 1, 1 and 7.
    const std::vector<at::Tensor> halves{x.narrow(3, 0, 1), x.narrow(3, 1, c.in - 1)};
    // 67 rows per stripe is the whole frame in one piece. The two parts are uneven, one channel
    // and the rest, so that a wrong channel offset would show.
    for (int64_t rows : {1, 2, 10, 67}) {
      for (const auto& parts : {std::vector<at::Tensor>{x}, halves}) {
        SCOPED_TRACE("kernel " + std::to_string(c.size) + ", " + std::to_string(rows) + " rows per stripe, " +
                     std::to_string(parts.size()) + " parts");
        // The last argument is a budget in bytes: rows times 65 columns times the input channels
        // times 4 bytes per float. Two rows of 5 channels come to 2600.
        const at::Tensor striped = FILMNet::applyInStripes(conv, parts, rows * 65 * c.in * 4);
        ASSERT_EQ(striped.sizes(), whole.sizes());
        EXPECT_EQ(striped.scalar_type(), at::kHalf);
        EXPECT_TRUE(striped.is_contiguous());
        // At most one float16 rounding apart, should the library sum in another order.
        EXPECT_TRUE(at::allclose(striped.to(at::kFloat), whole.to(at::kFloat), 2e-3, 2e-3))
            << (striped.to(at::kFloat) - whole.to(at::kFloat)).abs().max().item<float>();
      }
    }
    // Held to the tight 1e-6 tolerance of expectValues, not to the wider one used for the stripes.
    expectValues(FILMNet::applyJoined(conv, halves), whole.to(at::kFloat));
  }
}

TEST(FILMNet, OddFramesAreFloorHalvedAndSynthesisedAtFullSize) {
  fixtures::ScratchDir dir;
  FILMNet net(fixtures::TinyFILM().write(dir / "film.safetensors").string());
  const auto first = net.features(frame(65, 67, 1));
  const auto second = net.features(frame(65, 67, 2));
  // Each level is half the one before, rounded down: 65 goes to 32, 16, 8, 4, 2, 1 and 67 to 33,
  // 16, 8, 4, 2, 1.
  const std::vector<std::pair<int64_t, int64_t>> sizes{{65, 67}, {32, 33}, {16, 16}, {8, 8}, {4, 4}, {2, 2}, {1, 1}};
  for (int g = 0; g < FILMNet::kLevels; ++g) {
    EXPECT_EQ(first.images[g].size(1), sizes[g].first) << g;
    EXPECT_EQ(first.images[g].size(2), sizes[g].second) << g;
    EXPECT_EQ(first.features[g].sizes().slice(1, 2), first.images[g].sizes().slice(1, 2)) << g;
    EXPECT_EQ(first.features[g].size(3), fixtures::TinyFILM().featureWidth(g)) << g;
  }
  // Seven levels, each with an image and a feature map.
  EXPECT_EQ(first.arrays().size(), 14u);
  const auto pair = net.pairFlow(first, second);
  EXPECT_EQ(pair.arrays().size(), 20u);
  EXPECT_EQ(pair.forward[0].sizes(), (std::vector<int64_t>{1, 65, 67, 2}));
  // Flow indices follow the levels listed above, where level 4 is 4x4.
  EXPECT_EQ(pair.backward[4].sizes(), (std::vector<int64_t>{1, 4, 4, 2}));
  const at::Tensor middle = net.synthesize(pair, 0.5f);
  // Doubling does not undo the halving of odd sides: 32 gives 64, not 65. Coming back to 65x67
  // takes upsampling to the size of the level itself.
  EXPECT_EQ(middle.sizes(), (std::vector<int64_t>{1, 65, 67, 3}));
  EXPECT_EQ(middle.scalar_type(), at::kHalf);
  EXPECT_TRUE(at::isfinite(middle.to(at::kFloat)).all().item<bool>());
}

TEST(FILMNet, StageClockTimesWarpAndFusionOfEverySynthesis) {
  fixtures::ScratchDir dir;
  FILMNet net(fixtures::TinyFILM().write(dir / "film.safetensors").string());
  const auto pair = net.pairFlow(net.features(frame(64, 64, 1)), net.features(frame(64, 64, 2)));
  // Made before the clock is set, as the reference that shows below that timing leaves the result
  // bit for bit the same.
  const at::Tensor plain = net.synthesize(pair, 0.25f);
  std::vector<std::string> stages;
  net.stageClock = [&](const std::string& stage, double seconds) {
    EXPECT_GE(seconds, 0);
    stages.push_back(stage);
  };
  const at::Tensor timed = net.synthesize(pair, 0.25f);
  // Only the synthesis after the clock was set is recorded, one entry for each stage in running
  // order; features and pairFlow had already run.
  EXPECT_EQ(stages, (std::vector<std::string>{"synth.warp", "synth.fuse"}));
  EXPECT_TRUE(at::equal(plain, timed));
}

TEST(FILMNet, TracesNameSixFeatureLevelsAndTenFlows) {
  fixtures::ScratchDir dir;
  FILMNet net(fixtures::TinyFILM().write(dir / "film.safetensors").string());
  const auto a = net.features(frame(64, 64, 1)), b = net.features(frame(64, 64, 2));
  const auto pair = net.pairFlow(a, b);
  const auto trace = net.traces(a, b, pair);
  // Three feature levels for each of two frames, then five flow levels in each direction: 6 + 10 =
  // 16.
  ASSERT_EQ(trace.size(), 16u);
  EXPECT_EQ(trace.front().first, "feat0.0");
  // The feature entries alternate between the frames, so index 3 is the second frame at level 3
  // and index 5 the second frame at level 6.
  EXPECT_EQ(trace[3].first, "feat1.3");
  EXPECT_TRUE(at::equal(trace[5].second, b.features[6]));
  EXPECT_EQ(trace[6].first, "fwd_flow.0");
  EXPECT_EQ(trace.back().first, "bwd_flow.4");
}

TEST(FILMNet, FramesBelowSixtyFourPixelsAreRefused) {
  // One side short by a single pixel is enough to be refused, and each side is tried on its own;
  // pairs are width, then height.
  for (auto [w, h] : {std::pair{63, 64}, {64, 63}, {0, 100}}) {
    try {
      FILMNet::checkFrameSize(w, h);
      // Reached only if no error was thrown, which is itself the failure.
      ADD_FAILURE() << w << "x" << h;
    } catch (const FILMError& error) {
      EXPECT_EQ(error.description(), "FILM needs frames of at least 64x64 pixels, got " + std::to_string(w) + "x" +
                                         std::to_string(h));
    }
  }
  // The limit itself passes. Halved six times, 64 comes to 1 but 63 to 0, so 64 is the smallest
  // side that leaves a pixel on the seventh level.
  EXPECT_NO_THROW(FILMNet::checkFrameSize(64, 64));
}
