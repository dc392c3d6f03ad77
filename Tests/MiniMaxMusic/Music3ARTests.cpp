/*
 * Exercises an autoregressive music model on small generated checkpoints, from prompt ids to
 * finished code frames. A prompt is tokenized and prefilled as a pair of rows, the global layers
 * extend a key/value cache, and a depth decoder with its own cache handles the positions within a
 * frame. The suite shares one constant model, and tests that need caches make their own. Further
 * tests build special models to check stopping, load errors and the forward pass against two
 * written-out references. The cancel flag is process-wide, so a test that sets it must reset it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyMusic3.hpp"
#include "MiniMaxMusic/Music3AR.hpp"
#include "MiniMaxMusic/Music3Error.hpp"
#include "MiniMaxMusic/Music3Prompt.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Compute/Compute.hpp"

namespace {

using music3::Music3AR;

// Returns the message of the exception so that tests can compare the whole text. If nothing is
// thrown, "no error" makes the comparison fail with a readable difference.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// One hidden-256 code model for the suite: its prompt table alone is 78 MB.
class Music3ARTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::ScratchDir();
    path_ = fixtures::TinyMusic3AR{}.write(*dir_ / "ar.safetensors").string();
    model_ = new Music3AR(path_, core::Int8Storage::packed);
  }
  static void TearDownTestSuite() {
    // The model goes first, so the directory with its checkpoint outlives it.
    delete model_;
    delete dir_;
  }
  static const Music3AR& model() { return *model_; }
  static inline fixtures::ScratchDir* dir_ = nullptr;
  static inline std::string path_;
  static inline Music3AR* model_ = nullptr;
};

// The hidden width 256 over a head width of 128 gives two query heads, which share one key/value
// head.
TEST_F(Music3ARTest, ReadsItsWidthsFromTheShapes) {
  EXPECT_EQ(model().hidden, 256);
  EXPECT_EQ(model().heads, 2);
  EXPECT_EQ(model().kvHeads, 1);
  EXPECT_EQ(model().headDim, 128);
  EXPECT_EQ(model().depthHeads, 1);
  EXPECT_EQ(model().layerCount(), 2);
  EXPECT_EQ(model().depthLayers.size(), 1u);
}

TEST_F(Music3ARTest, CacheGrowsByThePromptThenOnePerStep) {
  std::vector<int64_t> ids = model().tokenize("jazz", "la");
  // Room for the prompt and three more positions, so the three calls below fill the cache and the
  // fourth must be refused.
  auto cache = model().makeCache(static_cast<int64_t>(ids.size()) + 3);
  at::Tensor t = model().prefill(ids, cache);
  EXPECT_EQ(cache.length, static_cast<int64_t>(ids.size()));
  // The two rows are the prompt pair, and just the last position comes back, not one result per
  // token.
  EXPECT_EQ(t.sizes(), (at::IntArrayRef{2, 256}));
  at::Tensor x = at::randn({2, 1, 256}).to(at::kBFloat16);
  model().forward(x, cache);
  EXPECT_EQ(cache.length, static_cast<int64_t>(ids.size()) + 1);
  model().forward(x, cache);
  model().forward(x, cache);
  EXPECT_EQ(errorOf([&] { model().forward(x, cache); }),
            "the key/value cache holds " + std::to_string(ids.size() + 3) + " positions; " +
                std::to_string(ids.size() + 3) + " are filled and 1 more do not fit");
  // The benchmark call sets the length itself: from a cache one short of full it ends at 2, where
  // appending would have ended at the capacity.
  cache.length = cache.capacity - 1;
  model().benchForward(x, cache);
  EXPECT_EQ(cache.length, 2);
}

// Generation feeds a frame's depth positions one by one through the depth cache; every step must
// give, bit for bit, what the depth decoder gives over the whole sequence so far.
TEST_F(Music3ARTest, DepthFedPositionByPositionGivesTheWholeSequencesResults) {
  at::manual_seed(4);
  const at::Tensor x = at::randn({2, 8, 256}).to(at::kBFloat16);
  auto cache = model().makeDepthCache(2, 8);
  // The first step feeds positions 0 and 1 together; after that one position at a time is added,
  // up to 7.
  at::Tensor step = model().depthStep(x.narrow(1, 0, 2), cache);
  EXPECT_TRUE(at::equal(step, model().depth(x.narrow(1, 0, 2))));
  for (int64_t i = 2; i < 8; ++i) {
    step = model().depthStep(x.narrow(1, i, 1), cache);
    // The reference recomputes positions 0 to i from nothing, so a wrong mask, position or cache
    // offset in the step would show at the first i it affects.
    EXPECT_TRUE(at::equal(step, model().depth(x.narrow(1, 0, i + 1)))) << "position " << i;
  }
  EXPECT_EQ(cache.length, 8);
  // The limit comes from the 8 rows of the position table, so a ninth position is an error, not a
  // wrap to the start.
  EXPECT_EQ(errorOf([&] { model().depthStep(x.narrow(1, 0, 1), cache); }),
            "the depth decoder holds 8 positions (rows of model.audio_decoder.pos_embedding.weight); 8 are "
            "filled and 1 more do not fit");
}

TEST_F(Music3ARTest, PromptLimitIsFiveThousandTokens) {
  // Seven tags and "[start]\n" around the caption, one token per byte.
  EXPECT_EQ(model().tokenize(std::string(4985, 'a'), "").size(), 5000u);
  // 7 tags, 8 bytes of "[start]\n" and 4985 letters make exactly 5000. One letter more is refused;
  // the prompt is not shortened.
  EXPECT_EQ(errorOf([&] { model().tokenize(std::string(4986, 'a'), ""); }),
            "the prompt has 5001 tokens; at most 5000");
}

TEST_F(Music3ARTest, GenerationRunsToTheFrameLimitAndRepeats) {
  std::vector<int64_t> ids = model().tokenize("jazz", "la");
  std::vector<int64_t> calls;
  // Seed 7 and a limit of 4 frames.
  Music3AR::Settings settings{7, 4, 1.7f, 50};
  auto a = model().generate(ids, settings, std::nullopt, false, [&](int64_t n) { calls.push_back(n); });
  EXPECT_EQ(a.frames(), 4);
  EXPECT_EQ(a.hidden.sizes(), (at::IntArrayRef{4, 8 * 256}));
  EXPECT_EQ(a.hidden.scalar_type(), at::kBFloat16);
  // The code lists have one entry more than there are frames: they include frame 0, which the
  // hidden rows leave out.
  EXPECT_EQ(a.c0.size(), 5u);
  EXPECT_EQ(a.codes.size(), 5u);
  EXPECT_EQ(calls, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  for (size_t m = 0; m < a.codes.size(); ++m) {
    // c0 is shifted by one because its value 0 is the end token; a c0 of 5 means code 4.
    EXPECT_EQ(a.codes[m][0], a.c0[m] - 1);
    for (int k = 1; k < 8; ++k) EXPECT_TRUE(a.codes[m][k] >= 0 && a.codes[m][k] < 1024);
  }
  auto b = model().generate(ids, settings);
  // The same seed must repeat codes and hidden rows to the bit, and the progress callback used in
  // the first run must not influence them. Another seed has to lead elsewhere.
  EXPECT_EQ(a.codes, b.codes);
  EXPECT_TRUE(at::equal(a.hidden, b.hidden));
  settings.seed = 8;
  auto c = model().generate(ids, settings);
  EXPECT_NE(a.codes, c.codes);
}

TEST_F(Music3ARTest, ForcedCodesAreFollowedAndTheModelsOwnChoicesKept) {
  std::vector<int64_t> ids = model().tokenize("jazz", "");
  // Each forced frame pairs a c0 with eight codes. The frames include a c0 of 0 in the middle,
  // which would end a free run.
  std::vector<Music3AR::ForcedFrame> force{{5, {0, 1, 2, 3, 4, 5, 6, 7}}, {0, {9, 8, 7, 6, 5, 4, 3, 2}},
                                           {12, {0, 0, 0, 0, 0, 0, 0, 1000}}};
  auto out = model().generate(ids, {1, 100, 1.7f, 50}, force, true);
  // The run ends after the three forced frames although the limit is 100.
  EXPECT_EQ(out.c0, (std::vector<int64_t>{5, 0, 12}));
  // The first code is derived from c0, 5 - 1 = 4, and replaces the 0 given in the list; the other
  // seven are taken as they are.
  EXPECT_EQ(out.codes[0], (Music3AR::Codes{4, 1, 2, 3, 4, 5, 6, 7}));
  // For the c0 of 0 the first code is 0, not -1, and the 9 in the list is dropped.
  EXPECT_EQ(out.codes[1], (Music3AR::Codes{0, 8, 7, 6, 5, 4, 3, 2}));
  EXPECT_EQ(out.frames(), 2);  // the token 0 is no stop, and frame 0 is never kept
  // The last argument asks generate to keep what the model itself would have chosen, one entry per
  // frame, next to the forced codes.
  EXPECT_EQ(out.sampledCodes.size(), 3u);
  EXPECT_EQ(out.sampledFrom.size(), 3u);
  EXPECT_EQ(out.sampledFrom[0].sizes(), (at::IntArrayRef{2, 256}));
  // The codes must number eight and lie from 0 to 1023. Both errors name the frame by its index,
  // so a caller can find the bad entry.
  force[1].codes.resize(5);
  EXPECT_EQ(errorOf([&] { model().generate(ids, {1, 100, 1.7f, 50}, force); }), "forced frame 1 has 5 codes; needs 8");
  force[1].codes = {0, 1, 2, 3, 4, 5, 6, 1024};
  EXPECT_EQ(errorOf([&] { model().generate(ids, {1, 100, 1.7f, 50}, force); }),
            "forced frame 1: code 1024 is outside 0 to 1023");
  // A single forced frame is frame 0, which is not kept, so nothing remains and the run fails
  // instead of returning an empty result.
  EXPECT_EQ(errorOf([&] { model().generate(ids, {1, 100, 1.7f, 50}, std::vector<Music3AR::ForcedFrame>{force[0]}); }),
            "the encoder generated no audio frames");
}

TEST_F(Music3ARTest, CancelStopsGenerationAtTheNextFrame) {
  std::vector<int64_t> ids = model().tokenize("jazz", "");
  EXPECT_THROW(model().generate(ids, {1, 10, 1.7f, 50}, std::nullopt, false,
                                [](int64_t n) {
                                  // The callback only sets the flag; generate has to notice it by
                                  // itself and throw, well before the limit of 10 frames.
                                  if (n == 1) core::Cancellation::cancel();
                                }),
               core::Cancellation::Cancelled);
  core::Cancellation::reset();
}

TEST_F(Music3ARTest, PromptIdsBeyondThePrefillTableAreRefused) {
  auto cache = model().makeCache(4);
  // 151670 rows hold ids 0 to 151669, so the first id past the end must be caught before the table
  // is indexed.
  EXPECT_EQ(errorOf([&] { model().prefill({1, 151670}, cache); }),
            "id 151670 is beyond the 151670 rows of model.embed_tokens_prefill.weight");
}

TEST(Music3AR, SeedsPromptRowsAndSampling) {
  // Fixed 64-bit results pin the seed derivation: a change there would alter the output of
  // existing seeds without any other test noticing.
  EXPECT_EQ(Music3AR::deriveSeed(0, {"ar"}), 9167819359166134923ull);
  EXPECT_EQ(Music3AR::deriveSeed(123, {"ar"}), 3183602053306182552ull);
  auto [c3, u3] = Music3AR::promptPair({1, 2, 3});
  // The second row keeps the last three ids and has one fill id in place of the rest. Three ids
  // leave nothing to replace, so the rows are equal; of ten ids, seven are replaced.
  EXPECT_EQ(u3, c3);
  auto [c10, u10] = Music3AR::promptPair({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(u10, (std::vector<int64_t>{151654, 151654, 151654, 151654, 151654, 151654, 151654, 8, 9, 10}));
  EXPECT_EQ(c10.size(), 10u);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  // q holds the random draws, passed in so that the choice is repeatable. The outcomes fit
  // probability divided by q: logits 0.1, 3 and 2 are about 0.04, 0.70 and 0.26, so q = 0.001
  // lifts index 0 to about 39 and it wins unless the top-k cut removes it first. A k above the
  // number of logits keeps all of them.
  struct Case {
    std::vector<float> logits, q;
    int64_t k;
    int32_t chosen;
  } cases[] = {
      {{0.1f, 3.0f, 2.0f}, {1, 1, 1}, 2, 1},                    // q all 1: the most probable
      {{0.1f, 3.0f, 2.0f}, {1, 100, 1}, 2, 2},                  // the race: a large q loses
      {{0.1f, 3.0f, 2.0f}, {0.001f, 100, 100}, 2, 1},           // cut below the top 2: index 0 can't win
      {{0.1f, 3.0f, 2.0f}, {0.001f, 100, 100}, 3, 0},           // k = V keeps every candidate
      {{0.1f, 3.0f, 2.0f}, {0.001f, 100, 100}, 99, 0},
      {{1.0f, 1.0f, 0.0f}, {1, 1, 1}, 1, 0},                    // ties at the threshold stay; first wins
      {{nan, -inf, inf}, {1, 1, 1}, 1, 2},
  };
  for (const auto& c : cases) {
    at::Tensor chosen = Music3AR::sampleTopK(at::tensor(c.logits), c.k, at::tensor(c.q));
    EXPECT_EQ(chosen.scalar_type(), at::kInt);
    EXPECT_EQ(chosen.item<int32_t>(), c.chosen) << c.k;
  }
  // Row 0 is the conditioned one and row 1 the other: 1 + 2 x (3 - 1) = 5 and 2 + 2 x (1 - 2) = 0.
  at::Tensor g = Music3AR::guided(at::tensor({3.0f, 1.0f, 1.0f, 2.0f}).view({2, 2}), 2.0f);
  EXPECT_TRUE(at::allclose(g, at::tensor({5.0f, 0.0f})));
}

TEST(Music3AR, StopsAtTheEndTokenKeepingFramesAfterTheFirst) {
  fixtures::ScratchDir dir;
  // This checkpoint has no global layers and is made to pick 2, 3 and then 0; the 1 in the
  // settings below is the top-k, which leaves one candidate apart from ties.
  Music3AR stops(fixtures::writeMusic3Picker(dir / "a.safetensors", 2, 3, 0).string(), core::Int8Storage::packed);
  EXPECT_EQ(stops.layerCount(), 0);
  auto ids = stops.tokenize("x", "");
  auto out = stops.generate(ids, {0, 100, 1.7f, 1});
  // The end token is recorded in c0 before the run stops, well short of the limit of 100.
  EXPECT_EQ(out.c0, (std::vector<int64_t>{2, 3, 0}));
  EXPECT_EQ(out.codes.back()[0], 0);
  // Of the three entries, frame 0 and the end token do not count, so one frame remains.
  EXPECT_EQ(out.frames(), 1);
  // A run whose first pick is already the end token has no frame to return and must fail.
  Music3AR early(fixtures::writeMusic3Picker(dir / "b.safetensors", 0, 0, 0).string(), core::Int8Storage::packed);
  EXPECT_EQ(errorOf([&] { early.generate(ids, {0, 100, 1.7f, 1}); }), "the encoder generated no audio frames");
}

TEST(Music3AR, RefusesTablesTheCodeIndexesOutside) {
  fixtures::ScratchDir dir;
  struct Case {
    fixtures::TinyMusic3AR spec;
    std::string message;
  } cases[] = {
      {{.audioRows = 16000}, "model.embed_tokens_audio.weight is 16000x256; needs at least 16383 rows of 256"},
      {{.lmHeadOut = 1024}, "model.lm_head_pruned maps 256 to 1024; expected 256 to 16384"},
      {{.omit = {"model.layers.1.mlp.down_proj.weight"}}, "tensor not found: model.layers.1.mlp.down_proj.weight in "},
      // A layer without its first norm is a gap, not the end of the stack.
      {{.omit = {"model.layers.1.input_layernorm.weight"}},
       "tensor not found: model.layers.1.input_layernorm.weight in "},
  };
  int n = 0;
  for (auto& c : cases) {
    // Three layers put the missing pieces of layer 1 in the middle of the stack, since layer 2
    // still follows. Eight prefill rows keep the files small.
    c.spec.layers = 3;
    c.spec.prefillRows = 8;
    auto file = c.spec.write(dir / ("m" + std::to_string(n++) + ".safetensors"));
    const std::string message = errorOf([&] { Music3AR(file.string(), core::Int8Storage::int8); });
    // A message ending in " in " continues with the file path, which is known only at run time,
    // and with the highest layer index found, here 2.
    if (c.message.ends_with(" in ")) {
      EXPECT_EQ(message, c.message + file.string() + ", whose model.layers run to 2");
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

// A forward-only model of hidden 512 (4 query heads of 128) with `layers` global layers.
fixtures::TinyMusic3AR forwardModel(int64_t layers) {
  // forward takes ready-made vectors, so the prompt table can shrink to 8 rows and the depth
  // decoder can have no layers.
  fixtures::TinyMusic3AR spec;
  spec.hidden = 512;
  spec.layers = layers;
  spec.depthLayers = 0;
  spec.prefillRows = 8;
  return spec;
}

// The global forward pass as separate array operations, in the order and with the roundings
// that the model's fused loops keep.
at::Tensor chainForward(const Music3AR& m, const at::Tensor& input, Music3AR::Cache& cache,
                        std::vector<at::Tensor>& layerOut) {
  // c is the number of positions already cached and t the number of new ones; the new ones occupy
  // c to c + t - 1.
  const int64_t b = input.size(0), t = input.size(1), c = cache.length, d = m.headDim;
  at::Tensor x = input.to(at::kBFloat16);
  for (size_t i = 0; i < m.layers.size(); ++i) {
    const auto& l = m.layers[i];
    // The rotary angles start at position c, not 0, so a decoded position continues where the
    // prompt ended.
    auto [cos, sin] = m.rope(c, t);
    at::Tensor qkv = (*l.qkv)(core::rmsNorm(x, l.inputNorm, m.eps));
    // Cuts n heads of d columns from the joint projection and moves the head axis before the
    // positions. Queries begin at column 0, keys at hidden and values at hidden + kvHeads * d.
    auto heads4 = [&](int64_t offset, int64_t n) {
      return qkv.narrow(-1, offset, n * d).reshape({b, t, n, d}).transpose(1, 2);
    };
    at::Tensor q = Music3AR::applyRope(core::rmsNorm(heads4(0, m.heads), l.qNorm, m.eps), cos, sin);
    at::Tensor k = Music3AR::applyRope(core::rmsNorm(heads4(m.hidden, m.kvHeads), l.kNorm, m.eps), cos, sin);
    // Keys are stored after normalization and rotation, so cached ones need no further work in
    // later steps.
    cache.keys[i].narrow(2, c, t).copy_(k);
    cache.values[i].narrow(2, c, t).copy_(heads4(m.hidden + m.kvHeads * d, m.kvHeads));
    core::AttentionOptions mask;
    // Several new positions must not see those after them. A single new one is the latest, so it
    // may attend to the whole filled cache without a mask.
    mask.kind = t > 1 ? core::AttentionMask::causal : core::AttentionMask::none;
    at::Tensor a = core::scaledDotProductAttention(q, cache.keys[i].narrow(2, 0, c + t),
                                                   cache.values[i].narrow(2, 0, c + t), 1.0f / std::sqrt(128.0f), mask);
    x = x + (*l.o)(a.transpose(1, 2).reshape({b, t, m.hidden}));
    at::Tensor gu = (*l.gateUp)(core::rmsNorm(x, l.postNorm, m.eps));
    const int64_t n = gu.size(-1) / 2;
    // Here the gate is the first half of the projection and the value it multiplies the second.
    at::Tensor gate = gu.narrow(-1, 0, n).to(at::kFloat), up = gu.narrow(-1, n, n).to(at::kFloat);
    // With w8a8 the product stays in float32 and is rounded once; the other storages round the
    // activated gate to bfloat16 before multiplying. The two ways can differ in the last bit, so
    // the reference must follow the storage.
    at::Tensor act = m.storage == core::Int8Storage::w8a8
                         ? (gate * at::sigmoid(gate) * up).to(at::kBFloat16)
                         : ((gate * at::sigmoid(gate)).to(at::kBFloat16).to(at::kFloat) * up).to(at::kBFloat16);
    x = x + (*l.down)(act);
    layerOut.push_back(x);
  }
  // The length moves on after the last layer, because all layers write at the same offset c.
  cache.length = c + t;
  return core::rmsNorm(x.select(1, t - 1), m.norm, m.eps);
}

// A prompt of 5 positions, then two decoded ones, for every storage: layer outputs, caches and
// results keep the chain's bits.
TEST(Music3AR, ForwardHasTheBitsOfTheArrayChain) {
  fixtures::ScratchDir dir;
  fixtures::TinyMusic3AR spec = forwardModel(2);
  spec.kvHeads = 2;
  const std::string int8File = spec.write(dir / "q.safetensors").string();
  // The same description is written a second time without int8 layers; the resident storage reads
  // this dense file, the other three the quantized one.
  spec.int8 = false;
  const std::string denseFile = spec.write(dir / "d.safetensors").string();
  for (auto storage : {core::Int8Storage::packed, core::Int8Storage::w8a8, core::Int8Storage::int8,
                       core::Int8Storage::resident}) {
    Music3AR m(storage == core::Int8Storage::resident ? denseFile : int8File, storage);
    // Separate caches keep an error in one side from feeding the other.
    auto cache = m.makeCache(8), chainCache = m.makeCache(8);
    at::manual_seed(9);
    // The cache of 8 is filled to 5, 6 and 7, which covers the masked prompt pass and two single
    // steps that depend on earlier contents.
    for (int64_t t : {5, 1, 1}) {
      at::Tensor x = (at::randn({2, t, 512}) * 2).to(at::kBFloat16);
      Music3AR::Trace trace;
      std::vector<at::Tensor> layers;
      at::Tensor got = m.forward(x, cache, &trace);
      at::Tensor want = chainForward(m, x, chainCache, layers);
      const std::string where = std::string(core::storageName(storage)) + " at " + std::to_string(cache.length);
      EXPECT_TRUE(at::equal(got, want)) << where;
      for (size_t i = 0; i < layers.size(); ++i) EXPECT_TRUE(at::equal(trace.layers.at(i), layers[i])) << where;
      for (size_t i = 0; i < layers.size(); ++i) {
        // The whole capacity is compared, so a stray write into the unused eighth position would
        // show as well.
        EXPECT_TRUE(at::equal(cache.keys[i], chainCache.keys[i])) << where;
        EXPECT_TRUE(at::equal(cache.values[i], chainCache.values[i])) << where;
      }
    }
  }
}

// Layer 0 of a 4-head model with one key/value head, against plain float64 operations.
TEST(Music3AR, GlobalLayerMatchesAPlainReference) {
  fixtures::ScratchDir dir;
  fixtures::TinyMusic3AR spec = forwardModel(1);
  spec.int8 = false;
  Music3AR model(spec.write(dir / "m.safetensors").string(), core::Int8Storage::resident);
  ASSERT_EQ(model.heads, 4);
  ASSERT_EQ(model.kvHeads, 1);
  const int64_t t = 3, d = 128;
  at::Tensor x = (at::randn({2, t, 512}) * 0.5).to(at::kBFloat16);
  auto cache = model.makeCache(8);
  // The trace gives the output of layer 0 before the final norm, which the reference leaves out.
  Music3AR::Trace trace;
  model.forward(x, cache, &trace);

  const auto& l = model.layers[0];
  auto dd = [](const at::Tensor& a) { return a.to(at::kDouble); };
  auto rms = [&](const at::Tensor& v, const at::Tensor& w) {
    return v * at::rsqrt(v.pow(2).mean(-1, true) + 1e-6) * dd(w);
  };
  // Running the identity matrix through a layer yields its weight transposed, whatever form the
  // layer stores it in. This holds for a layer without a bias.
  auto weight = [&](const core::LinearPtr& p) { return dd(p->forward(at::eye(p->inFeatures()).to(at::kBFloat16))).t(); };
  at::Tensor xd = dd(x);
  at::Tensor qkv = at::matmul(rms(xd, l.inputNorm), weight(l.qkv).t());
  // With 4 query heads and one key/value head of 128, the columns are 0 to 511 for q, 512 to 639
  // for k and 640 to 767 for v.
  at::Tensor q = qkv.narrow(-1, 0, 512).reshape({2, t, 4, d}).transpose(1, 2);
  at::Tensor k = qkv.narrow(-1, 512, d).reshape({2, t, 1, d}).transpose(1, 2);
  at::Tensor v = qkv.narrow(-1, 640, d).reshape({2, t, 1, d}).transpose(1, 2);
  auto rot = [&](const at::Tensor& y) {
    // 64 frequencies fall from 1 with base 1e6; each turns column i together with column i + 64.
    at::Tensor inv = at::pow(1e6, -at::arange(0, 64, at::kDouble) / 64.0);
    at::Tensor ang = at::arange(0, t, at::kDouble).view({t, 1}) * inv.view({1, 64});
    at::Tensor y1 = y.narrow(-1, 0, 64), y2 = y.narrow(-1, 64, 64);
    return at::cat({y1 * ang.cos() - y2 * ang.sin(), y1 * ang.sin() + y2 * ang.cos()}, -1);
  };
  q = rot(rms(q, l.qNorm));
  k = rot(rms(k, l.kNorm));
  at::Tensor scores = at::matmul(q, k.transpose(-1, -2)) / std::sqrt(128.0);  // kv head 0 serves all 4
  // Scores above the diagonal become minus infinity, so the softmax gives later positions a weight
  // of exactly 0.
  scores = scores.masked_fill(at::ones({t, t}, at::kBool).triu(1), -INFINITY);
  at::Tensor a = at::matmul(at::softmax(scores, -1), v).transpose(1, 2).reshape({2, t, 512});
  at::Tensor h = xd + at::matmul(a, weight(l.o).t());
  at::Tensor gu = at::matmul(rms(h, l.postNorm), weight(l.gateUp).t());
  const int64_t n = gu.size(-1) / 2;
  at::Tensor gate = gu.narrow(-1, 0, n), up = gu.narrow(-1, n, n);
  at::Tensor expected = h + at::matmul(gate * at::sigmoid(gate) * up, weight(l.down).t());
  at::Tensor got = dd(trace.layers.at(0));
  double err = (got - expected).abs().max().item<double>() / expected.abs().max().item<double>();
  // The model computes in bfloat16 and the reference in float64, so the bound allows 3 percent of
  // the largest value; a wrong head split or rotation would be expected to miss it by far.
  EXPECT_LT(err, 0.03);
}

}  // namespace
