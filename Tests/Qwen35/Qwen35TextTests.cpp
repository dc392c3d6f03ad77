/*
 * Checks the text tower on tiny checkpoints of eight layers: the layer pattern, values against a
 * plain reference, partial stacks, int8 storages, cancellation and load errors. Most tests write a
 * shape to a scratch directory, build the tower, turn prompt ids into embeddings with embed and
 * pass those to the tower. The tower's second argument says whether the final norm is applied, and
 * the optional trace collects each layer's output by index. Cancellation is process-wide state, so
 * the test that sets it must also clear it.
 */
#include "Qwen35/Qwen35Text.hpp"

#include <gtest/gtest.h>

#include "Fixtures/Model/ScratchDir.hpp"
#include "MaxRelativeError.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyQwen35.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace {

using fixtures::TinyQwen35;
using qwen35::Qwen35Text;

core::Checkpoint writtenTower(const TinyQwen35& shape, const fixtures::ScratchDir& dir,
                         const std::string& name = "qwen35.safetensors") {
  return core::Checkpoint(shape.write(dir / name).string(), shape.prefix);
}

// Gives a fixed, repeatable prompt: ids 3, 10, 17 and so on, wrapped to stay below vocab, so each
// one is a valid row of the embedding table.
std::vector<int64_t> promptIds(int64_t count, int64_t vocab) {
  std::vector<int64_t> ids(count);
  for (int64_t i = 0; i < count; ++i) ids[i] = (i * 7 + 3) % vocab;
  return ids;
}

// Clears the cancel flag on leaving the scope, even when a failed ASSERT returns early, so later
// tests do not start cancelled.
struct CancelGuard {
  ~CancelGuard() { core::Cancellation::reset(); }
};

TEST(Qwen35Text, EveryFourthLayerIsAttention) {
  int attention = 0;
  // The bool adds 0 or 1: layers 3, 7, 11, 15, 19 and 23 make 6 of 24.
  for (int64_t i = 0; i < 24; ++i) attention += Qwen35Text::Config::isFullAttention(i);
  EXPECT_EQ(attention, 6);
  fixtures::ScratchDir dir;
  const Qwen35Text tower(writtenTower(TinyQwen35{}, dir));
  // This has to stop the test on a mismatch, because the loop below indexes eight layers.
  ASSERT_EQ(tower.layerCount(), 8);
  for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(tower.layers()[i].isAttention(), i == 3 || i == 7) << i;
}

TEST(Qwen35Text, MatchesPlainReferenceLayerByLayer) {
  fixtures::ScratchDir dir;
  const TinyQwen35 shape;
  const core::Checkpoint ck = writtenTower(shape, dir);
  const Qwen35Text tower(ck);
  EXPECT_EQ(tower.hidden(), shape.hidden);
  // The bfloat16 norm offsets get their one in bfloat16, which a float32 sum would not match.
  const at::Tensor stored = ck.tensor("norm.weight");
  EXPECT_TRUE(at::equal(tower.norm(), (stored + 1).to(at::kFloat)));
  // Shows that the stored values make the two orders of adding and widening differ; without that,
  // the equality above would prove nothing about the order.
  EXPECT_FALSE(at::equal(tower.norm(), stored.to(at::kFloat) + 1));

  const at::Tensor x = tower.embed(promptIds(70, shape.vocab));
  ASSERT_EQ(x.sizes(), (std::vector<int64_t>{70, shape.hidden}));
  Qwen35Text::Trace trace;
  // The norm is applied to the returned tensor only; the trace keeps the plain layer outputs.
  const at::Tensor got = tower(x, true, &trace);
  std::vector<at::Tensor> want;
  EXPECT_LT(maxRelativeError(got, fixtures::reference::tower(ck, x, 8, true, &want)), 1e-4);
  ASSERT_EQ(trace.layers.size(), 8u);
  for (int64_t i = 0; i < 8; ++i) {
    // Indexing a map with a missing key would insert an undefined tensor, so presence is checked
    // before the comparison.
    ASSERT_TRUE(trace.layers.count(i)) << i;
    EXPECT_LT(maxRelativeError(trace.layers[i], want[i]), 1e-4) << "layer " << i;
  }
  // Without the final norm the output is exactly what layer 7 produced.
  EXPECT_TRUE(at::equal(tower(x, false), trace.layers[7]));
}

TEST(Qwen35Text, MaxLayersBuildsTheFirstLayersOnly) {
  fixtures::ScratchDir dir;
  const TinyQwen35 shape;
  const core::Checkpoint ck = writtenTower(shape, dir);
  // A tower of zero layers still has its embedding table, which makes it a cheap way to get the
  // input.
  const at::Tensor x = Qwen35Text(ck, {}, core::Int8Storage::resident, 0).embed(promptIds(20, shape.vocab));
  Qwen35Text::Trace full;
  const Qwen35Text whole(ck);
  whole(x, false, &full);
  struct Case {
    int64_t maxLayers, built;
  };
  // The limits 3 and 7 stop just before an attention layer, 30 is capped at the 8 layers in the
  // file, and 0 builds none.
  for (const Case c : {Case{3, 3}, Case{7, 7}, Case{8, 8}, Case{30, 8}, Case{0, 0}}) {
    const Qwen35Text tower(ck, {}, core::Int8Storage::resident, c.maxLayers);
    EXPECT_EQ(tower.layerCount(), c.built) << c.maxLayers;
    const at::Tensor out = tower(x, false);
    // With no layers there is no index built - 1 to look up, and the tower must return its input
    // unchanged.
    EXPECT_TRUE(at::equal(out, c.built ? full.layers[c.built - 1] : x)) << c.maxLayers;
  }
  const Qwen35Text none(ck, {}, core::Int8Storage::resident, 0);
  EXPECT_TRUE(at::equal(none(x, true), core::rmsNorm(x, none.norm(), 1e-6f)));
  // An empty prompt is valid input and keeps its shape of 0 rows.
  EXPECT_EQ(none(at::empty({0, shape.hidden}), true).sizes(), (std::vector<int64_t>{0, shape.hidden}));
}

TEST(Qwen35Text, Int8StoragesWithConvRotMatchTheirDequantisedTwin) {
  fixtures::ScratchDir dir;
  TinyQwen35 shape;
  shape.int8 = true;
  shape.convrotGroup = 16;
  const core::Checkpoint ck = writtenTower(shape, dir);
  // The twin holds the same weights already dequantised, so any difference comes from how the int8
  // storage computes. It is opened with the same prefix because the tensor names match.
  fixtures::writeDenseTwin(ck, dir / "twin.safetensors");
  const core::Checkpoint twin((dir / "twin.safetensors").string(), shape.prefix);
  const std::vector<int64_t> ids = promptIds(70, shape.vocab);
  const at::Tensor x = Qwen35Text(twin).embed(ids);
  // Quantised activations lose about 1.5% per layer, so w8a8 runs the first four layers only.
  struct Case {
    core::Int8Storage storage;
    int64_t layers;
    double tolerance;
  };
  // The weight-only storages must agree closely with the twin over all eight layers. Only w8a8
  // gets a wide tolerance, as it rounds the activations too.
  const Case cases[] = {{core::Int8Storage::resident, 8, 1e-6},
                        {core::Int8Storage::int8, 8, 1e-4},
                        {core::Int8Storage::packed, 8, 1e-4},
                        {core::Int8Storage::w8a8, 4, 0.15}};
  for (const Case& c : cases) {
    const Qwen35Text tower(ck, {}, c.storage, c.layers);
    // The twin is cut to the same number of layers, so the final norm follows the same layer in
    // both towers.
    const at::Tensor want = Qwen35Text(twin, {}, core::Int8Storage::resident, c.layers)(x, true);
    // The embeddings must match exactly whatever the storage; this also makes x a fair input for
    // both towers.
    EXPECT_TRUE(at::equal(tower.embed(ids), x));
    EXPECT_LT(maxRelativeError(tower(x, true), want), c.tolerance) << core::storageName(c.storage);
  }
}

TEST(Qwen35Text, CancelledBeforeTheCallReturnsItsInput) {
  fixtures::ScratchDir dir;
  const TinyQwen35 shape;
  const Qwen35Text tower(writtenTower(shape, dir));
  const at::Tensor x = tower.embed(promptIds(9, shape.vocab));
  // The guard is in place before the flag is set, and the tower and its input are made while the
  // flag is still clear.
  const CancelGuard guard;
  core::Cancellation::cancel();
  Qwen35Text::Trace trace;
  // A cancelled tower does not throw: it skips its layers, returns the input and leaves the trace
  // empty.
  EXPECT_TRUE(at::equal(tower(x, false, &trace), x));
  EXPECT_TRUE(trace.layers.empty());
  // The final norm still runs when asked for, so the result has a normal shape and type but is not
  // a usable encoding.
  EXPECT_TRUE(at::equal(tower(x, true), core::rmsNorm(x, tower.norm(), 1e-6f)));
  // The tower leaves the flag set. A caller has to call check() after it to tell a cancelled run
  // from a finished one.
  EXPECT_THROW(core::Cancellation::check(), core::Cancellation::Cancelled);
}

TEST(Qwen35Text, MissingTensorsFailWithTheCheckpointError) {
  // The names cover tensors outside the stack, both kinds of mixer, the feed-forward part and a
  // norm inside a layer.
  for (const std::string name :
       {"norm.weight", "embed_tokens.weight", "layers.3.self_attn.k_norm.weight",
        "layers.7.self_attn.o_proj.weight", "layers.5.post_attention_layernorm.weight",
        "layers.6.mlp.up_proj.weight", "layers.2.linear_attn.conv1d.weight"}) {
    fixtures::ScratchDir dir;
    TinyQwen35 shape;
    shape.omit.insert(name);
    const core::Checkpoint ck = writtenTower(shape, dir);
    try {
      Qwen35Text tower(ck);
      ADD_FAILURE() << "built without " << name;
    } catch (const core::LoadError& e) {
      // A layer's own tensors are checked as the stack is counted, naming the file too.
      EXPECT_EQ(std::string(e.what()).rfind("tensor not found: model.language_model." + name, 0), 0u) << e.what();
    }
  }
  // A layer without its input norm is a gap, not the end of the stack.
  fixtures::ScratchDir dir;
  // Layers 6 and 7 are still in the file. Counting up to the first missing input norm would
  // quietly build a tower of 5 layers, so the error must name the gap and the last layer found.
  TinyQwen35 shape;
  shape.omit.insert("layers.5.input_layernorm.weight");
  const core::Checkpoint ck = writtenTower(shape, dir);
  try {
    Qwen35Text tower(ck);
    ADD_FAILURE() << "built " << tower.layerCount() << " layers";
  } catch (const core::LoadError& e) {
    EXPECT_EQ(std::string(e.what()), "tensor not found: model.language_model.layers.5.input_layernorm.weight in " +
                                         ck.path() + ", whose layers run to 7");
  }
}

TEST(Qwen35Text, HeadWidthsTheCheckpointCannotChangeFailClearly) {
  fixtures::ScratchDir dir;
  const core::Checkpoint ck = writtenTower(TinyQwen35{}, dir);
  Qwen35Text::Config wide;
  wide.headDim = 96;
  Qwen35Text::Config linear;
  linear.linearHeadDim = 96;
  // Each message names the first layer of its kind: 3 for attention, 0 for linear attention. An
  // attention head takes 2 * 96 = 192 rows of q_proj, and 2048 / 192 is not whole; neither is 512
  // / 96.
  const std::pair<Qwen35Text::Config, std::string> cases[] = {
      {wide, "model.language_model.layers.3.self_attn: q_proj has 2048 rows, not a whole number of heads of 192"},
      {linear, "model.language_model.layers.0.linear_attn: in_proj_z has 512 rows, not a whole number of 96-wide value heads"},
  };
  for (const auto& [config, message] : cases) {
    try {
      Qwen35Text tower(ck, config);
      ADD_FAILURE() << "built despite: " << message;
    } catch (const core::LoadError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
