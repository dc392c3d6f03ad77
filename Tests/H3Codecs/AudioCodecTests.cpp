#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/ForEachCpuClass.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3AudioVAE.hpp"
#include "Fixtures/Model/UnitCounts.hpp"
#include "H3/H3AudioConv.hpp"
#include "H3/H3AudioDecoder.hpp"
#include "H3/H3AudioEncoder.hpp"

namespace {

using h3::H3AudioDecoder;
using h3::H3AudioEncoder;

core::AudioClip ramp(int64_t channels, int64_t frames) {
  core::AudioClip clip;
  clip.sampleRate = 32000;
  for (int64_t c = 0; c < channels; ++c) {
    std::vector<float> s(frames);
    for (int64_t i = 0; i < frames; ++i) s[i] = static_cast<float>(c * 10000 + i);
    clip.channels.push_back(s);
  }
  return clip;
}

class AudioCodec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::ScratchDir;
    fixtures::TinyH3AudioVAE{}.write(*dir_ / "audio.safetensors");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path() { return (*dir_ / "audio.safetensors").string(); }
  static fixtures::ScratchDir* dir_;
};
fixtures::ScratchDir* AudioCodec::dir_ = nullptr;

TEST(H3AudioEncoderPrepare, TakesTwoChannelsOfWholeHops) {
  auto mono = H3AudioEncoder::prepare(ramp(1, 1600));
  ASSERT_EQ(mono.sizes(), at::IntArrayRef({2, 1600}));
  EXPECT_TRUE(mono[0].equal(mono[1]));
  auto six = H3AudioEncoder::prepare(ramp(6, 800));
  EXPECT_EQ(six[1][0].item<float>(), 10000.0f);
  EXPECT_EQ(six.size(0), 2);
  auto cut = H3AudioEncoder::prepare(ramp(2, 1000));
  ASSERT_EQ(cut.size(1), 800);
  EXPECT_EQ(cut[0][0].item<float>(), 100.0f);
  EXPECT_EQ(cut[0][799].item<float>(), 899.0f);
  EXPECT_THROW(H3AudioEncoder::prepare(ramp(2, 799)), std::invalid_argument);
}

TEST_F(AudioCodec, EncoderPadsToWholeHopsAndTracesItsStages) {
  H3AudioEncoder encoder(path());
  EXPECT_EQ(encoder.width(), 256);
  auto audio = fixtures::randomTensor({2, 1601}) * 0.3;
  std::vector<std::string> names;
  auto z = encoder.encode(audio, [&](const std::string& n, const at::Tensor&) { names.push_back(n); });
  EXPECT_EQ(z.sizes(), at::IntArrayRef({1, 32, 2, 3}));
  EXPECT_EQ(names, (std::vector<std::string>{"encoder.block.1", "encoder.block.2", "encoder.block.3",
                                             "encoder.block.4", "encoder.block.5", "encoder", "pre_block"}));
  EXPECT_TRUE(encoder.encode(audio).equal(z));
  auto mono = H3AudioEncoder::prepare([] {
    core::AudioClip c;
    c.sampleRate = 32000;
    c.channels.push_back(std::vector<float>(2400, 0.25f));
    for (int i = 0; i < 2400; ++i) c.channels[0][i] = 0.3f * std::sin(i * 0.05f);
    return c;
  }());
  // The convolutions give both columns the same bits; the pre-block's products may round the
  // two batch rows of a GEMM tile differently.
  auto columns = encoder.encode(mono, [&](const std::string& n, const at::Tensor& t) {
    if (n != "pre_block") {
      EXPECT_TRUE(t[0].equal(t[1])) << n;
    }
  });
  EXPECT_TRUE(at::allclose(columns.select(2, 0), columns.select(2, 1), 1e-5, 1e-5));
}

TEST_F(AudioCodec, ConvolutionsAsProductsAgree) {
  H3AudioEncoder encoder(path());
  auto audio = fixtures::randomTensor({2, 2400}, at::kFloat, 3) * 0.3;
  auto plain = encoder.encode(audio);
  H3AudioEncoder::convsAsMatmul = true;
  auto products = encoder.encode(audio);
  H3AudioEncoder::convsAsMatmul = false;
  const float gap = (plain - products).abs().max().item<float>();
  EXPECT_LE(gap, 2e-6f * plain.abs().max().item<float>() * 10) << gap;
}

TEST(H3AudioEncoderLoad, RefusesAPreBlockWidthOff256) {
  fixtures::ScratchDir dir;
  fixtures::TinyH3AudioVAE vae;
  vae.width = 96;
  vae.decoder = false;
  vae.write(dir / "a.safetensors");
  try {
    H3AudioEncoder encoder((dir / "a.safetensors").string());
    ADD_FAILURE();
  } catch (const core::LoadError& e) {
    EXPECT_EQ(e.kind(), core::LoadError::Kind::unsupported);
    EXPECT_EQ(std::string(e.what()),
              "a.safetensors: encoder.block.7.weight gives 96 channels; the pre-block needs a multiple of 256");
  }
  fixtures::TinyH3AudioVAE decoderOnly;
  decoderOnly.encoder = false;
  decoderOnly.write(dir / "d.safetensors");
  EXPECT_THROW(H3AudioEncoder((dir / "d.safetensors").string()), core::LoadError);

  // A shape the loader's own arithmetic cannot take is named with its file and tensor.
  fixtures::TinyCheckpoint narrow;
  fixtures::TinyH3AudioVAE{}.addTo(narrow).add("mean_proj.weight", fixtures::randomTensor({32, 16, 1}));
  const std::string file = (dir / "n.safetensors").string();
  narrow.write(file);
  try {
    H3AudioEncoder encoder(file);
    ADD_FAILURE();
  } catch (const core::LoadError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(file + ": mean_proj.weight: shape '[32, 32]' is invalid", 0), 0u)
        << e.what();
  }
}

// A bias of another length than its kernel's outputs (a transposed kernel's are its second
// axis) is refused at load naming the file and the tensor, not in the first decode as engine text.
TEST(H3AudioDecoderLoad, ABiasOfAnotherLengthThanItsKernelIsRefused) {
  fixtures::ScratchDir dir;
  for (const std::string name : {"decoder.ups.0.0.bias", "decoder.conv_post.bias"}) {
    fixtures::TinyCheckpoint lying;
    fixtures::TinyH3AudioVAE{}.addTo(lying).add(name, fixtures::randomTensor({7}));
    const std::string file = (dir / "bias.safetensors").string();
    lying.write(file);
    const std::string message = fixtures::errorText([&] { H3AudioDecoder decoder(file); });
    EXPECT_EQ(message.rfind(file + ": " + name + " is [7], expected [", 0), 0u) << message;
  }
}

TEST(H3AudioDecoderChunks, WindowsOfChunkPlusContext) {
  using C = H3AudioDecoder::Chunk;
  EXPECT_EQ(H3AudioDecoder::chunks(1264, 1200), (std::vector<C>{{0, 1264, 0}}));
  EXPECT_EQ(H3AudioDecoder::chunks(1265, 1200), (std::vector<C>{{0, 1200, 0}, {1200, 1265, 1}}));
  EXPECT_EQ(H3AudioDecoder::chunks(2000, 600),
            (std::vector<C>{{0, 600, 0}, {600, 1200, 568}, {1200, 1800, 1168}, {1800, 2000, 1336}}));
  const std::pair<const char*, int64_t> env[] = {
      {nullptr, 1200}, {"", 1200}, {"abc", 1200}, {"600", 600}, {"+600", 600},
      {"0", 1200},     {"-5", 1200}, {"12x", 1200}, {" 7", 1200}};
  for (auto [text, want] : env) EXPECT_EQ(H3AudioDecoder::parseChunk(text), want) << (text ? text : "null");
}

TEST_F(AudioCodec, ChunkedDecodeKeepsTheWindowCentres) {
  H3AudioDecoder decoder(path());
  auto z = fixtures::randomTensor({1, 32, 2, 20}, at::kFloat, 4);
  auto whole = decoder.decodeWhole(z);
  ASSERT_EQ(whole.sizes(), at::IntArrayRef({1, 2, 16000}));
  EXPECT_LE(whole.abs().max().item<float>(), 1.0f);
  fixtures::UnitCounts one;
  EXPECT_TRUE(decoder.decode(z, 1200, one.callback()).equal(whole));
  one.expectOneByOne(1);
  // Windows of chunk + 64 frames longer than the clip decode in one pass; otherwise each piece
  // comes from its window.
  auto longer = fixtures::randomTensor({1, 32, 1, 100}, at::kFloat, 6);
  fixtures::UnitCounts four;
  auto chunked = decoder.decode(longer, 30, four.callback());
  four.expectOneByOne(4);
  ASSERT_EQ(chunked.size(2), 80000);
  const auto plan = H3AudioDecoder::chunks(100, 30);
  ASSERT_EQ(plan.size(), 4u);
  for (const auto& c : {plan[1], plan[3]}) {
    auto window = decoder.decodeWhole(longer.narrow(3, c.window, 94));
    auto want = window.narrow(2, (c.begin - c.window) * 800, (c.end - c.begin) * 800);
    EXPECT_TRUE(chunked.narrow(2, c.begin * 800, (c.end - c.begin) * 800).equal(want)) << c.begin;
  }
}

// The convolutions on every CPU class here (16 lanes along time on AVX-512, 8 on AVX2, the
// library's convolution below; transposed ones as one plain convolution per output phase) against
// float64: float32 sums of at most in x k products, each within (in k + 3) units of 2^-24 of the
// sum of the terms' magnitudes.
TEST(H3AudioConvolution, StaysWithinFloatRoundingOfFloat64) {
  struct Case {
    int64_t in, out, k, dilation, padding, length;
    bool bias, residual;
    int64_t stride = 1;  // above 1: transposed
  };
  const Case cases[] = {
      {8, 8, 3, 1, 1, 1, true, true},        // shorter than the kernel's reach
      {4, 1, 7, 1, 3, 37, false, false},     // one output channel, ragged time
      {12, 5, 11, 5, 25, 500, true, true},   // a partial channel block over two panels
      {32, 16, 7, 3, 9, 1000, true, false},  //
      {6, 12, 1, 1, 0, 97, true, false},     // a projection
      {3, 4, 4, 1, 0, 20, true, false},      // unpadded: shorter output
      {6, 5, 9, 1, 2, 83, true, false, 5},   // the upsamplings: kernel 9 stride 5, kernel 4 stride 2
      {4, 3, 4, 1, 1, 1, true, false, 2},    //
      {3, 6, 5, 1, 0, 30, false, false, 2},  // phases of 3 and 2 taps, an odd output length
      {5, 4, 3, 1, 3, 17, true, false, 4},   // a phase without taps, padding above the stride
  };
  for (const auto& c : cases) {
    const bool transposed = c.stride > 1;
    const auto label = std::to_string(c.in) + "x" + std::to_string(c.out) + " k" + std::to_string(c.k) + " d" +
                       std::to_string(c.dilation) + " s" + std::to_string(c.stride) + " L" + std::to_string(c.length);
    auto w = transposed ? fixtures::randomTensor({c.in, c.out, c.k}, at::kFloat, 11)
                        : fixtures::randomTensor({c.out, c.in, c.k}, at::kFloat, 11);
    std::optional<at::Tensor> b;
    if (c.bias) b = fixtures::randomTensor({c.out}, at::kFloat, 12);
    auto conv = h3::H3AudioConv::of(w, b, c.stride, c.padding, c.dilation, transposed);
    auto x = fixtures::randomTensor({2, c.in, c.length}, at::kFloat, 13) * 4;
    auto reference = [&](const at::Tensor& x64, const at::Tensor& w64, const at::Tensor& b64) {
      return transposed ? at::conv_transpose1d(x64, w64, b64, c.stride, c.padding)
                        : at::conv1d(x64, w64, b64, 1, c.padding, c.dilation);
    };
    auto bias64 = b ? b->to(at::kDouble) : at::Tensor();
    auto want = reference(x.to(at::kDouble), w.to(at::kDouble), bias64);
    auto scale = reference(x.to(at::kDouble).abs(), w.to(at::kDouble).abs(), b ? bias64.abs() : at::Tensor());
    auto residual = fixtures::randomTensor(want.sizes(), at::kFloat, 14);
    if (c.residual) {
      want = want + residual.to(at::kDouble);
      scale = scale + residual.to(at::kDouble).abs();
    }
    fixtures::forEachCpuClass([&](core::CpuClass) {
      auto got = c.residual ? conv(x, residual) : conv(x);
      ASSERT_EQ(got.sizes(), want.sizes()) << label;
      const auto excess = (got.to(at::kDouble) - want).abs() - scale * ((c.in * c.k + 3) * std::ldexp(1.0, -24));
      EXPECT_LE(excess.max().item<double>(), 0.0) << label;
      if (c.residual) {
        EXPECT_TRUE(got.equal(conv(x) + residual)) << label;
      }
    });
  }
}

TEST(H3AudioDecoderLevel, OnlyLoudAudioIsScaled) {
  auto base = fixtures::randomTensor({2, 4000}, at::kFloat, 8);
  base = (base - base.mean()) / base.std();
  auto quiet = base * 0.1;
  EXPECT_TRUE(H3AudioDecoder::comfyLevel(quiet).equal(quiet));
  auto loud = base * 0.4;
  EXPECT_TRUE(at::allclose(H3AudioDecoder::comfyLevel(loud), loud / 2, 1e-5, 1e-6));
}

}  // namespace

namespace {

// The activation as array operations, straight from its formulas.
at::Tensor activationReference(const at::Tensor& x, const H3AudioDecoder::Activation& act) {
  const int64_t m = x.size(0), c = x.size(1), l = x.size(2);
  auto y = at::replication_pad1d(x.reshape({m * c, 1, l}), {5, 5});
  y = at::conv_transpose1d(y, act.up, {}, 2) * 2;
  y = y.narrow(2, 15, y.size(2) - 30).reshape({m, c, -1});
  auto s = at::sin(act.alpha.view({1, c, 1}) * y);
  y = y + s * s * (1.0 / (act.beta.view({1, c, 1}) + 1e-9));
  y = at::replication_pad1d(y.reshape({m * c, 1, -1}), {5, 6});
  return at::conv1d(y, act.down, {}, 2).reshape({m, c, -1});
}

// Every CPU class's form (16 or 8 lanes with a vector sine, and the portable loop) against the
// formulas, over rows shorter than the filters, ragged ones and ones cut into several pieces.
TEST(H3AudioDecoderActivation, FusedRowsEqualTheArrayFormulation) {
  const int64_t c = 3;
  H3AudioDecoder::Activation act{fixtures::randomTensor({c}, at::kFloat, 1).exp(),
                                 fixtures::randomTensor({c}, at::kFloat, 2).exp(),
                                 fixtures::randomTensor({1, 1, 12}, at::kFloat, 3),
                                 fixtures::randomTensor({1, 1, 12}, at::kFloat, 4)};
  fixtures::forEachCpuClass([&](core::CpuClass) {
    for (int64_t l : {1, 2, 37, 9001}) {
      auto x = fixtures::randomTensor({2, c, l}, at::kFloat, 5) * 3;
      auto got = H3AudioDecoder::activation(x, act);
      auto want = activationReference(x, act);
      ASSERT_EQ(got.sizes(), want.sizes()) << l;
      EXPECT_TRUE(at::allclose(got, want, 1e-4, 1e-5)) << l << " " << (got - want).abs().max().item<float>();
    }
  });
}

}  // namespace
