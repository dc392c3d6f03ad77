/*
 * Checks the linear attention mixer at three depths: its elementwise helpers, the chunked rule on
 * random tensors, and the whole layer loaded from a small written checkpoint. The numeric tests
 * compare against slow plain references or against the layer's own result on a shorter input.
 * Layer tests set a shape, write it to a scratch directory, open it as a checkpoint and build the
 * net from that. The directory is declared first in each scope, so it is destroyed after the
 * checkpoint and the net that came from it.
 */
#include "Qwen35/GatedDeltaNet.hpp"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "MaxRelativeError.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwen35.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace {

using fixtures::randomTensor;
using qwen35::GatedDeltaNet;

// The prefix is given to the checkpoint, so tests name tensors from "layers." on, while error
// messages show the full name. The caller owns the directory and must keep it while the checkpoint
// is in use.
core::Checkpoint writtenLayers(const fixtures::TinyQwen35& shape, const fixtures::ScratchDir& dir) {
  return core::Checkpoint(shape.write(dir / "qwen35.safetensors").string(), shape.prefix);
}

TEST(GatedDeltaNet, ChunkRuleEqualsPerTokenRecurrence) {
  struct Case {
    int64_t tokens;
    double decay;  // scale of the per-token log decay
    const char* what;
  };
  const Case cases[] = {
      {1, 0.1, "one token padded to a chunk"},
      {64, 0.1, "one whole chunk"},
      {65, 0.1, "a second chunk of 63 padded positions"},
      {200, 0.1, "four chunks"},
      {130, 40.0, "strong decay over long chunks"},
  };
  for (const Case& c : cases) {
    const int64_t t = c.tokens, h = 3, dk = 16, dv = 8;
    // Each case gets its own seeds, and the five tensors use seed to seed + 4. One token uses 10
    // to 14 and 64 tokens use 640 to 644, so no two tensors share a seed.
    const uint64_t seed = 10 * t;
    at::Tensor key = randomTensor({t, h, dk}, at::kFloat, seed + 1);
    key[0][1].zero_();  // a zero key normalises to zeros, not NaN
    const at::Tensor query = randomTensor({t, h, dk}, at::kFloat, seed);
    const at::Tensor value = randomTensor({t, h, dv}, at::kFloat, seed + 2);
    // Log decays are never positive, so the state can only shrink from token to token. The scale
    // of 40 drives many decay factors close to zero, where dividing by them would overflow.
    const at::Tensor g = -randomTensor({t, h}, at::kFloat, seed + 3).abs() * c.decay;
    const at::Tensor beta = at::sigmoid(randomTensor({t, h}, at::kFloat, seed + 4));

    const at::Tensor got = GatedDeltaNet::chunkRule(query, key, value, g, beta);
    ASSERT_EQ(got.sizes(), (std::vector<int64_t>{t, h, dv})) << c.what;
    EXPECT_EQ(got.scalar_type(), at::kFloat);
    EXPECT_TRUE(at::isfinite(got).all().item<bool>()) << c.what;
    EXPECT_LT(maxRelativeError(got, fixtures::reference::deltaRule(query, key, value, g, beta)), 1e-5)
        << c.what;
    // The chunks and heads split over worker threads give the same numbers.
    const int threads = at::get_num_threads();
    // The thread count is a process-wide setting, so the old value is put back straight after the
    // call, before the check.
    at::set_num_threads(4);
    const at::Tensor threaded = GatedDeltaNet::chunkRule(query, key, value, g, beta);
    at::set_num_threads(threads);
    EXPECT_LT(maxRelativeError(threaded, got), 1e-6) << c.what;
  }
}

TEST(GatedDeltaNet, LaterTokensNeverChangeEarlierOutputs) {
  fixtures::ScratchDir dir;
  fixtures::TinyQwen35 shape;
  // One layer is enough, because layer 0 is a linear attention layer.
  shape.layers = 1;
  const core::Checkpoint ck = writtenLayers(shape, dir);
  const GatedDeltaNet net(ck, "layers.0.linear_attn", {}, core::Int8Storage::resident);
  const at::Tensor x = randomTensor({150, shape.hidden}, at::kFloat, 5);
  const at::Tensor whole = net(x);
  // The prefixes are a single token, exactly one chunk of 64, and one chunk plus 6 tokens of the
  // next. An output that read later tokens of its own chunk would differ in the first and the
  // last.
  for (int64_t prefix : {1, 64, 70}) {
    EXPECT_LT(maxRelativeError(whole.narrow(0, 0, prefix), net(x.narrow(0, 0, prefix))), 1e-5)
        << prefix << " tokens";
  }
}

TEST(GatedDeltaNet, MixerEqualsPlainReference) {
  struct Case {
    int64_t keyHeads, valueHeads;
  };
  // With two value heads per key head, value heads 2h and 2h + 1 read key head h.
  for (const Case c : {Case{2, 4}, Case{2, 2}}) {
    fixtures::ScratchDir dir;
    fixtures::TinyQwen35 shape;
    shape.layers = 1;
    shape.keyHeads = c.keyHeads;
    shape.valueHeads = c.valueHeads;
    const core::Checkpoint ck = writtenLayers(shape, dir);
    // The config is left at its defaults for both cases, so the differing head counts checked
    // below have to come from the tensor shapes.
    const GatedDeltaNet net(ck, "layers.0.linear_attn", {}, core::Int8Storage::resident);
    EXPECT_EQ(net.keyHeads(), c.keyHeads);
    EXPECT_EQ(net.valueHeads(), c.valueHeads);
    EXPECT_EQ(net.kernel(), 4);
    // 70 tokens cross the border between two chunks, so state carried from one to the next is
    // compared too.
    const at::Tensor x = randomTensor({70, shape.hidden}, at::kFloat, 9);
    const at::Tensor got = net(x);
    ASSERT_EQ(got.sizes(), x.sizes());
    EXPECT_LT(maxRelativeError(got, fixtures::reference::deltaNet(ck, "layers.0.linear_attn", x)), 1e-5)
        << c.keyHeads << " key heads, " << c.valueHeads << " value heads";
  }
}

TEST(GatedDeltaNet, ElementwiseHelpersAtTheirEdges) {
  // Above 20 the input is returned unchanged, while 20 itself still takes the logarithm. At -30
  // the result is about 9e-14; computing 1 + exp(x) in float32 first would round it to zero.
  const at::Tensor s = GatedDeltaNet::softplus(at::tensor({21.0f, 20.0f, 0.0f, -30.0f}));
  EXPECT_EQ(s[0].item<float>(), 21.0f);
  EXPECT_FLOAT_EQ(s[1].item<float>(), std::log1p(std::exp(20.0f)));
  EXPECT_FLOAT_EQ(s[2].item<float>(), std::log(2.0f));
  EXPECT_GT(s[3].item<float>(), 0.0f);
  // A zero row has no length to divide by and must come back as zeros, not NaN.
  EXPECT_TRUE(at::equal(GatedDeltaNet::l2(at::zeros({2, 4})), at::zeros({2, 4})));
}

TEST(GatedDeltaNet, ScanAddsLeftToRightInFloat32) {
  // Log decays of a real range: a double accumulator rounds some sums differently.
  const at::Tensor g = -at::rand({4, 3, 64}) * 8.0f;
  const at::Tensor got = GatedDeltaNet::scan(g);
  at::Tensor want = g.clone();
  float* w = want.data_ptr<float>();
  // The 4 x 3 leading positions are 12 rows of 64 values, and the running sum restarts at each
  // row.
  for (int64_t r = 0; r < 12; ++r) {
    float sum = 0.0f;
    for (int64_t i = 0; i < 64; ++i) w[r * 64 + i] = sum += w[r * 64 + i];
  }
  EXPECT_TRUE(at::equal(got, want));
  // This guards the test itself: if cumsum gave the same bits on this input, the equality above
  // would no longer tell the two ways of adding apart.
  EXPECT_FALSE(at::equal(g.cumsum(-1), want)) << "ATen's cumsum now adds in float32";
}

TEST(GatedDeltaNet, ConstructionFailsOnMissingTensorsAndBrokenHeads) {
  struct Case {
    std::string omit;
    int64_t keyHeads, valueHeads, headDim;  // written heads and the configured head width
    std::string message;
    bool exact;
  };
  const std::string p = "model.language_model.layers.0.linear_attn";
  // The first three cases each leave out one tensor. In the fourth, 4 heads of 128 give 512 rows,
  // which 96 does not divide. In the fifth, 3 value heads cannot be split evenly over 2 key heads.
  const Case cases[] = {
      {"layers.0.linear_attn.A_log", 2, 4, 128, "tensor not found: " + p + ".A_log", true},
      {"layers.0.linear_attn.in_proj_b.weight", 2, 4, 128, "tensor not found: " + p + ".in_proj_b.weight", true},
      {"layers.0.linear_attn.norm.weight", 2, 4, 128, "tensor not found: " + p + ".norm.weight", true},
      {"", 2, 4, 96, p + ": in_proj_z has 512 rows, not a whole number of 96-wide value heads", true},
      {"", 2, 3, 128, "3 value heads cannot share 2 key heads", false},
  };
  for (const Case& c : cases) {
    fixtures::ScratchDir dir;
    fixtures::TinyQwen35 shape;
    shape.layers = 1;
    shape.keyHeads = c.keyHeads;
    shape.valueHeads = c.valueHeads;
    if (!c.omit.empty()) shape.omit.insert(c.omit);
    const core::Checkpoint ck = writtenLayers(shape, dir);
    qwen35::Qwen35Config config;
    config.linearHeadDim = c.headDim;
    try {
      // The object is dropped at once, since only the constructor is under test.
      GatedDeltaNet(ck, "layers.0.linear_attn", config, core::Int8Storage::resident);
      ADD_FAILURE() << "built despite: " << c.message;
    } catch (const core::LoadError& e) {
      if (c.exact) {
        EXPECT_EQ(std::string(e.what()), c.message);
      } else {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
