#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMusic3.hpp"
#include "MiniMaxMusic/Music3DAV.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace {

using music3::Music3DAV;

TEST(Music3DAV, DecodesFiveHundredTwelveSamplesPerFrameInTiles) {
  fixtures::ScratchDir dir;
  Music3DAV dav(fixtures::TinyMusic3DAV{}.write(dir / "dav.safetensors").string());
  at::Tensor three = dav.decode(at::randn({128, 3}));
  EXPECT_EQ(three.sizes(), (at::IntArrayRef{2, 1536}));
  EXPECT_LE(three.abs().max().item<float>(), 1.0f);
  EXPECT_EQ(Music3DAV::tileStarts(1537, 1536, 64), (std::vector<int64_t>{0, 1472}));
  // A tile as long as the song decodes in one pass.
  at::Tensor small = at::randn({128, 40});
  std::vector<std::pair<int64_t, int64_t>> seen;
  EXPECT_TRUE(at::equal(dav.decodeTiled(small, 40, 4, [&](int64_t d, int64_t n) { seen.emplace_back(d, n); }),
                        dav.decode(small)));
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}}));
  EXPECT_EQ(Music3DAV::tileCount(40, 40, 4), 1);
  EXPECT_EQ(Music3DAV::tileCount(40, 16, 4), 3);
  seen.clear();
  // Tiles of 16 with an overlap of 4: every sample away from the shared frames is the tile's own.
  at::Tensor tiled = dav.decodeTiled(small, 16, 4, [&](int64_t d, int64_t n) { seen.emplace_back(d, n); });
  EXPECT_EQ(tiled.sizes(), (at::IntArrayRef{2, 40 * 512}));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>(3, 3)));
  at::Tensor first = dav.decode(small.narrow(1, 0, 16));
  EXPECT_TRUE(at::allclose(tiled.narrow(1, 0, 12 * 512), first.narrow(1, 0, 12 * 512), 1e-5, 1e-5));
  EXPECT_FALSE(at::isnan(tiled).any().item<bool>());
}

// A bias of another length than its kernel's outputs is refused at load naming the file and the
// tensor (a transposed kernel's outputs are its second axis), not in the first decode.
TEST(Music3DAV, ABiasOfAnotherLengthThanItsKernelIsRefused) {
  fixtures::ScratchDir dir;
  for (const std::string name : {"decoder.model.0.bias", "decoder.model.1.block.1.bias"}) {
    fixtures::TinyCheckpoint lying = fixtures::TinyMusic3DAV{}.build();
    lying.add(name, at::zeros({7}));
    const std::string file = (dir / "dav.safetensors").string();
    lying.write(file);
    const std::string message = fixtures::errorText([&] { Music3DAV dav(file); });
    EXPECT_EQ(message.rfind(file + ": " + name + " is [7], expected [", 0), 0u) << message;
  }
}

// Tiles accumulated into whole-song sums and weights, then divided once.
at::Tensor accumulatedTiles(const Music3DAV& dav, const at::Tensor& z, int64_t tile, int64_t overlap) {
  const int64_t l = z.size(1), ramp = overlap * 512;
  at::Tensor out = at::zeros({2, l * 512}), weight = at::zeros({1, l * 512});
  for (int64_t s : Music3DAV::tileStarts(l, tile, overlap)) {
    const int64_t c = std::max<int64_t>(0, std::min(s, l - overlap)), len = std::min(l - c, tile);
    at::Tensor y = dav.decode(z.narrow(1, c, len));
    const int64_t m = y.size(1);
    at::Tensor window = at::ones({m});
    float* w = window.data_ptr<float>();
    if (ramp < m) {
      for (int64_t j = 0; j < ramp; ++j) {
        const float f = static_cast<float>(static_cast<double>(j + 1) / static_cast<double>(ramp));
        w[j] *= f;
        w[m - 1 - j] *= f;
      }
    }
    const int64_t k = std::min(l * 512 - c * 512, m);
    out.narrow(1, c * 512, k).add_(y.narrow(1, 0, k) * window.narrow(0, 0, k));
    weight.narrow(1, c * 512, k).add_(window.narrow(0, 0, k));
  }
  return out / weight;
}

// Pairs of tiles sharing frames, tiles too short for both ramps, and up to four tiles over one
// sample: dividing each stretch once no later tile reaches it keeps the bits.
TEST(Music3DAV, TilesDividedAsTheyFinishMatchWholeSongWeights) {
  fixtures::ScratchDir dir;
  Music3DAV dav(fixtures::TinyMusic3DAV{}.write(dir / "dav.safetensors").string());
  at::manual_seed(6);
  at::Tensor z = at::randn({128, 25});
  for (auto [tile, overlap] : {std::pair<int64_t, int64_t>{16, 4}, {7, 4}, {8, 6}, {24, 1}}) {
    EXPECT_TRUE(at::equal(dav.decodeTiled(z, tile, overlap), accumulatedTiles(dav, z, tile, overlap)))
        << tile << " / " << overlap;
  }
}

// The decoder in float64 from its definition, channel-first with the checkpoint's own weight
// layouts: weight-normed convolutions, snakes, the four upsampling blocks and their residual
// units.
struct DAVReference {
  std::map<std::string, at::Tensor> weights;

  at::Tensor w(const std::string& name) const { return weights.at(name).to(at::kDouble); }
  at::Tensor normed(const std::string& name) const {
    const at::Tensor v = w(name + ".weight_v");
    return w(name + ".weight_g") * v / v.pow(2).sum({1, 2}, true).sqrt();
  }
  at::Tensor conv(const std::string& name, const at::Tensor& x, int64_t dilation, int64_t padding) const {
    return at::conv1d(x, normed(name), w(name + ".bias"), 1, padding, dilation);
  }
  at::Tensor snake(const std::string& name, const at::Tensor& x) const {
    const at::Tensor alpha = w(name + ".alpha");
    return x + (1 / (alpha + 1e-9)) * at::sin(alpha * x).pow(2);
  }
  // latents [128, L] -> [2, 512 L]: one 64-channel latent per stereo channel, as a batch of two.
  at::Tensor decode(const at::Tensor& latents) const {
    at::Tensor x = latents.to(at::kDouble).reshape({2, 64, -1});
    x = at::conv1d(x, w("dec_in_proj.weight"), w("dec_in_proj.bias"));
    x = conv("decoder.model.0", x, 1, 3);
    const int64_t strides[] = {8, 8, 4, 2};
    for (int b = 1; b <= 4; ++b) {
      const std::string q = "decoder.model." + std::to_string(b) + ".block.";
      const int64_t s = strides[b - 1];
      x = at::conv_transpose1d(snake(q + "0", x), normed(q + "1"), w(q + "1.bias"), s, (s + 1) / 2);
      const int64_t dilations[] = {1, 3, 9};
      for (int unit = 2; unit <= 4; ++unit) {
        const std::string r = q + std::to_string(unit) + ".block.";
        const int64_t d = dilations[unit - 2];
        x = x + conv(r + "3", snake(r + "2", conv(r + "1", snake(r + "0", x), d, 3 * d)), 1, 0);
      }
    }
    x = at::tanh(conv("decoder.model.6", snake("decoder.model.5", x), 1, 3));
    return x.reshape({2, -1});
  }
};

TEST(Music3DAV, DecodesLikeAFloat64Reference) {
  fixtures::ScratchDir dir;
  const auto path = fixtures::TinyMusic3DAV{}.write(dir / "dav.safetensors");
  Music3DAV dav(path.string());
  DAVReference ref;
  for (auto& [name, stored] : core::loadSafeTensors(path).tensors) ref.weights[name] = stored.array;
  at::manual_seed(9);
  const at::Tensor z = at::randn({128, 9});
  const at::Tensor want = ref.decode(z);
  const at::Tensor got = dav.decode(z);
  ASSERT_EQ(got.sizes(), want.sizes());
  const double scale = want.abs().max().item<double>();
  EXPECT_GT(scale, 1e-3);
  EXPECT_LT((got.to(at::kDouble) - want).abs().max().item<double>() / scale, 1e-4);
}

TEST(Music3DAV, NormalizeScalesOnlyLoudMaterial) {
  at::Tensor quiet = at::randn({2, 20000}) * 0.1;
  at::Tensor loud = quiet * 4;
  EXPECT_TRUE(at::equal(Music3DAV::normalize(quiet), quiet));
  const float sigma = loud.std().item<float>();
  EXPECT_TRUE(at::allclose(Music3DAV::normalize(loud), loud / (5 * sigma)));
}

}  // namespace
