/*
 * Runs the text tower on tiny checkpoints written to scratch directories and compares it with a
 * slow reference that computes the same formulas from the same weights. Tests embed a few token
 * ids, pass the rows through the layers with optional positions, visual rows and deepstack
 * features, and check the result, the traced layers or the exact error text. The same tower is
 * also run in bfloat16, streamed from its file and with int8 weights. The last group tests the
 * rotary table and the causal attention on their own, through static methods that need no
 * checkpoint. Cancellation is state shared by the whole process, so the test that sets it must
 * also clear it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyQwen3VLText.hpp"
#include "Qwen3VL/Qwen3VLText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace {

using qwen3vl::Qwen3VLText;

// Member order matters: the directory must exist before the path is formed, and the comma
// expression writes the file before the checkpoint opens it. Destruction runs backwards, so the
// checkpoint goes before its directory.
struct Tower {
  fixtures::ScratchDir dir;
  std::string path;
  core::Checkpoint checkpoint;
  explicit Tower(const fixtures::TinyQwen3VLText& tiny)
      : path((dir / "tower.safetensors").string()), checkpoint((tiny.write(path), path)) {}
};

// Distinct temporal, height and width ids, as an image block in a prompt gives them.
at::Tensor mixedPositions(int64_t n) {
  const at::Tensor t = at::arange(n, at::kLong);
  // For t = 3 this gives (3, 21 % 5 + 2, 9 % 4 + 1) = (3, 3, 2). The axes differ and the last two
  // are not monotonic, so mixing up two axes changes the result.
  return at::stack({t, (t * 7) % 5 + 2, (t * 3) % 4 + 1});
}

// ---- a plain reference of the tower, straight from its formulas ----------------------------

at::Tensor refRmsNorm(const at::Tensor& x, const at::Tensor& w, double eps) {
  // The mean square is taken over the last dimension and kept as size 1, so one scale per row
  // broadcasts. eps sits inside the root, which keeps an all-zero row finite.
  return x * at::rsqrt(x.pow(2).mean(-1, true) + eps) * w;
}

// Builds cosine and sine tables of shape [n, headDim]. Each angle is stored at f and again at f +
// half, because refRotate() turns feature f together with feature f + half.
std::pair<at::Tensor, at::Tensor> refRope(const at::Tensor& positions, int64_t headDim,
                                          double theta, std::vector<int64_t> sections) {
  const int64_t half = headDim / 2, n = positions.size(1);
  at::Tensor cos = at::empty({n, headDim}), sin = at::empty({n, headDim});
  const at::Tensor pos = positions.to(at::kFloat).contiguous();
  for (int64_t f = 0; f < half; ++f) {
    // Axes alternate 0, 1, 2 until an axis has used up its section, then the frequency falls back
    // to axis 0. With sections {24, 20, 20}, f = 58 has 58 % 3 = 1 and is below 60, so it takes
    // height, while f = 61 is past 60 and takes temporal.
    int64_t axis = 0;
    if (f % 3 == 1 && f < 3 * sections[1]) axis = 1;
    if (f % 3 == 2 && f < 3 * sections[2]) axis = 2;
    // Single precision throughout is deliberate: one test compares this table with the tower's bit
    // for bit, and double arithmetic would round some entries differently.
    const float inv = 1.0f / powf(float(theta), float(2 * f) / float(headDim));
    for (int64_t t = 0; t < n; ++t) {
      const float angle = pos[axis][t].item<float>() * inv;
      cos[t][f] = cosf(angle);
      cos[t][f + half] = cosf(angle);
      sin[t][f] = sinf(angle);
      sin[t][f + half] = sinf(angle);
    }
  }
  return {cos, sin};
}

at::Tensor refRotate(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t half = x.size(-1) / 2;
  // With x split into halves (a, b), the rotated copy is (-b, a), so the sum below gives (a cos -
  // b sin, b cos + a sin), a plane rotation of each pair.
  const at::Tensor rotated = at::cat({-x.narrow(-1, half, half), x.narrow(-1, 0, half)}, -1);
  // The tables are [n, d]. The extra middle dimension lets one row of angles serve all heads of a
  // token.
  return x * cos.unsqueeze(1) + rotated * sin.unsqueeze(1);
}

// q [n, H, d], k and v [n, Hk, d] -> [n, H * d]; every query row sees the key rows up to its own.
at::Tensor refCausalAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  const int64_t n = q.size(0), heads = q.size(1), d = q.size(2);
  // Each key/value head serves this many neighbouring query heads. With 4 query heads and 2
  // key/value heads the ratio is 2, and repeat_interleave lays the heads out as 0, 0, 1, 1,
  // whereas a plain repeat would give 0, 1, 0, 1 and pair them wrongly.
  const int64_t ratio = heads / k.size(1);
  const at::Tensor kq = k.repeat_interleave(ratio, 1).transpose(0, 1);
  const at::Tensor vq = v.repeat_interleave(ratio, 1).transpose(0, 1);
  at::Tensor scores = at::matmul(q.transpose(0, 1), kq.transpose(1, 2)) / std::sqrt(double(d));
  // The mask starts one above the diagonal, so a row still sees itself. Masking the diagonal too
  // would leave row 0 with nothing but minus infinity, and its softmax would be NaN.
  const at::Tensor future = at::ones({n, n}, at::kBool).triu(1);
  scores = scores.masked_fill(future, -std::numeric_limits<float>::infinity());
  return at::matmul(at::softmax(scores, -1), vq).transpose(0, 1).reshape({n, heads * d});
}

at::Tensor referenceTower(const core::Checkpoint& c, const at::Tensor& x,
                          const at::Tensor& positions, int64_t layers, int64_t headDim) {
  const double eps = 1e-6;
  // Theta and the sections are fixed here, so the reference fits only towers built with matching
  // settings. The tests that call it leave the tower's config at its defaults.
  const auto [cos, sin] = refRope(positions, headDim, 5e6, {24, 20, 20});
  const auto w = [&](const std::string& key) { return c.tensor(key).to(at::kFloat); };
  const auto lin = [&](const at::Tensor& in, const std::string& key) {
    // Weights are stored as [out, in], and the rows of the input are the tokens, hence the
    // transpose. These projections have no bias.
    return at::matmul(in, w(key + ".weight").t());
  };
  // Plain pre-norm residual layers: each half normalises h, transforms it and adds the result back
  // to the unnormalised h. No final norm is applied, as the tower's call leaves that to
  // finalNorm().
  at::Tensor h = x.clone();
  const int64_t n = x.size(0);
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    const at::Tensor a = refRmsNorm(h, w(p + "input_layernorm.weight"), eps);
    // The head count is inferred from the projection's output width, so the same reshape yields
    // all query heads here and the fewer key and value heads below.
    at::Tensor q = lin(a, p + "self_attn.q_proj").reshape({n, -1, headDim});
    at::Tensor k = lin(a, p + "self_attn.k_proj").reshape({n, -1, headDim});
    const at::Tensor v = lin(a, p + "self_attn.v_proj").reshape({n, -1, headDim});
    // The norm works on each head's headDim features, which needs the reshape first, and it comes
    // before the rotation. Values get neither step.
    q = refRotate(refRmsNorm(q, w(p + "self_attn.q_norm.weight"), eps), cos, sin);
    k = refRotate(refRmsNorm(k, w(p + "self_attn.k_norm.weight"), eps), cos, sin);
    h = h + lin(refCausalAttention(q, k, v), p + "self_attn.o_proj");
    const at::Tensor b = refRmsNorm(h, w(p + "post_attention_layernorm.weight"), eps);
    const at::Tensor gate = lin(b, p + "mlp.gate_proj");
    // gate * sigmoid(gate) is the SiLU activation, which then scales the up projection element by
    // element.
    h = h + lin(gate * at::sigmoid(gate) * lin(b, p + "mlp.up_proj"), p + "mlp.down_proj");
  }
  return h;
}

std::vector<int64_t> someIds(int64_t n, int64_t vocab) {
  std::vector<int64_t> ids;
  // With a vocabulary of 40 this gives 5, 18, 31, 4, 17 and so on: in range, out of order, and
  // without repeats for up to 40 ids since 13 and 40 share no factor.
  for (int64_t i = 0; i < n; ++i) ids.push_back((i * 13 + 5) % vocab);
  return ids;
}

void expectClose(const at::Tensor& got, const at::Tensor& want, double rtol, double atol) {
  // A fatal assertion in a helper returns from the helper only, so it skips the subtraction of
  // mismatched shapes while the calling test carries on.
  ASSERT_EQ(got.sizes(), want.sizes());
  const at::Tensor diff = (got.to(at::kFloat) - want.to(at::kFloat)).abs().max();
  EXPECT_TRUE(at::allclose(got.to(at::kFloat), want.to(at::kFloat), rtol, atol))
      << "max difference " << diff.item<float>();
}

// Clears the process-wide cancellation when the scope ends, also when a fatal assertion or an
// exception leaves the test early. Without it, later tests in the same process would start out
// cancelled.
struct CancelGuard {
  ~CancelGuard() { core::Cancellation::reset(); }
};

// ---- the tower -----------------------------------------------------------------------------

TEST(Qwen3VLText, WholeTowerMatchesPlainReference) {
  fixtures::TinyQwen3VLText tiny;
  tiny.layers = 3;
  tiny.heads = 4;
  // Two key/value heads for four query heads make the tower share each one between two query
  // heads, so the comparison covers grouped attention as well.
  tiny.kvHeads = 2;
  Tower t(tiny);
  const Qwen3VLText tower(t.checkpoint);
  EXPECT_EQ(tower.hidden(), 16);
  EXPECT_EQ(tower.layerCount(), 3);
  EXPECT_EQ(tower.config().heads, 4);
  EXPECT_EQ(tower.config().kvHeads, 2);

  const int64_t n = 9;
  const at::Tensor x = tower.embed(someIds(n, tiny.vocab));
  ASSERT_EQ(x.sizes(), (std::vector<int64_t>{n, 16}));
  EXPECT_TRUE(at::equal(x, t.checkpoint.tensor("model.embed_tokens.weight")
                               .index_select(0, at::tensor(someIds(n, tiny.vocab)))));

  // Leaving positions out must equal passing 0 to n - 1 on all three axes. The reference takes
  // explicit positions in both rounds.
  for (const bool withPositions : {true, false}) {
    SCOPED_TRACE(withPositions ? "three-axis positions" : "plain positions");
    const at::Tensor positions = withPositions ? mixedPositions(n)
                                               : at::arange(n).unsqueeze(0).expand({3, n});
    const at::Tensor got = withPositions ? tower(x, positions) : tower(x);
    EXPECT_EQ(got.scalar_type(), at::kFloat);
    expectClose(got, referenceTower(t.checkpoint, x, positions, 3, 128), 1e-4, 1e-4);
  }
  // The tower's result is not yet normalised; the final norm is a separate call that the user of
  // the tower makes.
  const at::Tensor normed = tower.finalNorm(tower(x));
  expectClose(normed, refRmsNorm(tower(x), t.checkpoint.tensor("model.norm.weight"), 1e-6), 1e-5,
              1e-5);
}

TEST(Qwen3VLText, Bfloat16TowerComputesInItsDtype) {
  Tower t(fixtures::TinyQwen3VLText{});
  const Qwen3VLText tower(t.checkpoint, {}, at::kBFloat16);
  const at::Tensor x = tower.embed(someIds(5, 40));
  const at::Tensor got = tower(x, mixedPositions(5));
  EXPECT_EQ(got.scalar_type(), at::kBFloat16);
  // bfloat16 carries only 8 significant bits, a relative step of about 1 / 128 = 0.008, and errors
  // add up over the two layers, hence the wide bounds. The reference still computes in float32.
  expectClose(got, referenceTower(t.checkpoint, x, mixedPositions(5), 2, 128), 0.05, 0.05);
}

TEST(Qwen3VLText, TraceHoldsEachLayerBeforeItsDeepstackAddition) {
  fixtures::TinyQwen3VLText tiny;
  tiny.layers = 3;
  Tower t(tiny);
  const Qwen3VLText tower(t.checkpoint);
  const int64_t n = 6;
  const at::Tensor x = tower.embed(someIds(n, tiny.vocab));
  const at::Tensor rows = at::tensor({1, 4}, at::kInt);
  // Entries past the layer count are never read, whatever their shape.
  std::vector<at::Tensor> deepstack{at::randn({2, 16}), at::randn({2, 16}), at::randn({2, 16}),
                                    at::randn({7, 3}), at::randn({1})};

  // A trace is built with the indexes of the layers to record. The one below also asks for -1, 3
  // and 7, which a tower of three layers does not have; they must leave no entry instead of
  // failing.
  Qwen3VLText::Trace plainTrace({0, 2});
  const at::Tensor plain = tower(x, std::nullopt, std::nullopt, {}, &plainTrace);
  Qwen3VLText::Trace trace({-1, 0, 2, 3, 7});
  const at::Tensor mixed = tower(x, std::nullopt, rows, deepstack, &trace);

  ASSERT_EQ(trace.layers.size(), 2u);
  ASSERT_TRUE(trace.layers.count(0) && trace.layers.count(2));
  // Layer 0 ran on the same input either way; its addition came after the record.
  EXPECT_TRUE(at::equal(trace.layers[0], plainTrace.layers[0]));
  // Without deepstack nothing follows the last layer, so its record is the returned tensor itself.
  EXPECT_TRUE(at::equal(plainTrace.layers[2], plain));
  // The additions after layers 0 and 1 feed the layers that follow, so by layer 2 the record must
  // have moved away from the plain run.
  EXPECT_FALSE(at::allclose(trace.layers[2], plainTrace.layers[2]));

  // The last layer's addition lands on the visual rows only.
  const at::Tensor added = mixed - trace.layers[2];
  expectClose(added.index_select(0, rows.to(at::kLong)), deepstack[2], 1e-6, 1e-6);
  // Rows 0, 2, 3 and 5 are the ones not named in rows. Their difference must be exactly zero,
  // since nothing at all may be added to them, not even a rounding error.
  EXPECT_EQ(added.index_select(0, at::tensor({0, 2, 3, 5})).abs().max().item<float>(), 0.0f);

  // Without visual rows the deepstack list is ignored.
  EXPECT_TRUE(at::equal(tower(x, std::nullopt, std::nullopt, deepstack), plain));
}

TEST(Qwen3VLText, StreamingEqualsResident) {
  fixtures::TinyQwen3VLText tiny;
  // Eleven layers bring in a two-digit index. As text, 10 sorts before 2, so the layers have to be
  // run in numeric order for the results to agree.
  tiny.layers = 11;
  tiny.headDim = 8;
  Qwen3VLText::Config config;
  // The head width comes from the config and has to agree with the one the fixture wrote, because
  // the head norms hold one weight per feature of a head.
  config.headDim = 8;
  Tower t(tiny);
  const Qwen3VLText resident(t.checkpoint, config);
  // Giving a file path as the last argument selects streaming: no layer is kept in layers(), yet
  // layerCount() still reports all 11. Results must be bit-identical, as both ways run the same
  // arithmetic on the same weights.
  const Qwen3VLText streaming(t.checkpoint, config, at::kFloat, core::Int8Storage::resident,
                              t.path);
  EXPECT_TRUE(streaming.layers().empty());
  EXPECT_EQ(streaming.layerCount(), 11);
  EXPECT_EQ(resident.layers().size(), 11u);

  const at::Tensor x = resident.embed(someIds(7, tiny.vocab));
  Qwen3VLText::Trace a({1, 10}), b({1, 10});
  const at::Tensor want = resident(x, mixedPositions(7), std::nullopt, {}, &a);
  // Twice: a call leaves the tower as it was.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(at::equal(streaming(x, mixedPositions(7), std::nullopt, {}, &b), want));
  }
  EXPECT_TRUE(at::equal(a.layers[10], b.layers[10]));
  EXPECT_TRUE(at::equal(a.layers[1], b.layers[1]));
}

TEST(Qwen3VLText, StreamingFromAMissingFileFailsTheCall) {
  Tower t(fixtures::TinyQwen3VLText{});
  // Only the streaming path is wrong here, and construction does not notice. Embedding still works
  // because it uses the checkpoint already open, so the failure belongs to the call that runs the
  // layers.
  const Qwen3VLText streaming(t.checkpoint, {}, at::kFloat, core::Int8Storage::resident,
                              (t.dir / "gone.safetensors").string());
  EXPECT_ANY_THROW(streaming(streaming.embed({1, 2})));
}

TEST(Qwen3VLText, Int8StoragesWithConvRotMatchDense) {
  fixtures::TinyQwen3VLText tiny;
  tiny.convrotGroup = 4;
  Tower dense(tiny);
  // The dense file is written before this flag is set, so the two towers differ in how their
  // weights are stored and share every other setting.
  tiny.int8 = true;
  Tower quantised(tiny);
  const Qwen3VLText reference(dense.checkpoint);
  const std::vector<int64_t> ids = someIds(8, tiny.vocab);
  const at::Tensor x = reference.embed(ids);
  const at::Tensor want = reference(x, mixedPositions(8));

  struct Case {
    core::Int8Storage storage;
    double tolerance;
  };
  // The first two storages have to reproduce the dense result closely. The packed and w8a8 ones
  // are allowed 200 and 500 times as much, 2e-2 and 5e-2 against 1e-4.
  for (const Case& c : {Case{core::Int8Storage::resident, 1e-4}, Case{core::Int8Storage::int8, 1e-4},
                        Case{core::Int8Storage::packed, 2e-2}, Case{core::Int8Storage::w8a8, 5e-2}}) {
    SCOPED_TRACE(std::string(core::storageName(c.storage)));
    const Qwen3VLText tower(quantised.checkpoint, {}, at::kFloat, c.storage);
    EXPECT_TRUE(tower.embedTokens().rotation().has_value());
    // The embedding table carries a rotation, yet looked-up rows must equal the dense ones
    // exactly, so embed() has to hand out rows with the rotation already undone.
    EXPECT_TRUE(at::equal(tower.embed(ids), x));
    expectClose(tower(x, mixedPositions(8)), want, c.tolerance, c.tolerance);
  }
}

TEST(Qwen3VLText, CancelBeforeTheCallReturnsTheInputInDtype) {
  Tower t(fixtures::TinyQwen3VLText{});
  const Qwen3VLText tower(t.checkpoint, {}, at::kBFloat16);
  const at::Tensor x = tower.embed(someIds(4, 40));
  // Declared before cancelling, so there is no point after the cancellation at which the test can
  // leave without the reset.
  CancelGuard guard;
  core::Cancellation::cancel();
  Qwen3VLText::Trace trace({0, 1});
  // A cancelled call does not throw. It returns its input cast to the tower's dtype and records no
  // layer, which looks like a normal result, so a caller must ask Cancellation::check() whether
  // the run was completed.
  const at::Tensor got = tower(x, std::nullopt, std::nullopt, {}, &trace);
  EXPECT_TRUE(at::equal(got, x.to(at::kBFloat16)));
  EXPECT_TRUE(trace.layers.empty());
  EXPECT_THROW(core::Cancellation::check(), core::Cancellation::Cancelled);
}

TEST(Qwen3VLText, TowerWithoutLayersReturnsItsInput) {
  fixtures::TinyQwen3VLText tiny;
  tiny.layers = 0;
  Tower t(tiny);
  const Qwen3VLText tower(t.checkpoint, {}, at::kBFloat16);
  EXPECT_EQ(tower.layerCount(), 0);
  const at::Tensor x = tower.embed({3, 1});
  EXPECT_TRUE(at::equal(tower(x), x.to(at::kBFloat16)));
}

// ---- failures ------------------------------------------------------------------------------

TEST(Qwen3VLText, FinalNormWithoutItsWeightThrows) {
  fixtures::TinyQwen3VLText tiny;
  // The final norm's weight is optional when the tower is built, and norm() is then empty. Only
  // finalNorm() needs it, so that call is where the error appears.
  tiny.finalNorm = false;
  Tower t(tiny);
  const Qwen3VLText tower(t.checkpoint);
  EXPECT_FALSE(tower.norm().has_value());
  try {
    tower.finalNorm(tower.embed({1}));
    FAIL() << "no error";
  } catch (const core::LoadError& e) {
    EXPECT_STREQ(e.what(), "tensor not found: model.norm.weight");
  }
}

TEST(Qwen3VLText, CheckpointsContradictingTheConfigFailClearly) {
  struct Case {
    const char* name;
    int64_t heads, kvHeads, headDim, configHeadDim;
    const char* message;
    const char* replaced = nullptr;  // a weight rewritten with 12 columns
  };
  // Each case gets past the checks before its own. Two heads of 12 make 24 rows, or 1.5 heads of
  // width 16. In the norm case 2 × 8 = 16 rows divide evenly into heads of 4, so the projections
  // are accepted and the mismatch shows only at the norm's 8 weights.
  const Case cases[] = {
      {"rows not whole heads", 2, 1, 12, 16,
       "model.layers.0.self_attn.q_proj: 24 output rows are not a whole number of heads of "
       "width 16"},
      {"ungrouped heads", 3, 2, 8, 8,
       "model.layers.0.self_attn: 3 query heads cannot share 2 key/value heads"},
      {"norm of another head width", 2, 2, 8, 4,
       "model.layers.0.self_attn.q_norm.weight: shape [8], expected [4]"},
      {"projection of another width", 2, 1, 8, 8,
       "model.layers.0.mlp.up_proj: 12 input features, expected 16",
       "model.layers.0.mlp.up_proj.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TinyQwen3VLText tiny;
    tiny.heads = c.heads;
    tiny.kvHeads = c.kvHeads;
    tiny.headDim = c.headDim;
    fixtures::TinyCheckpoint written = tiny.checkpoint();
    if (c.replaced) written.add(c.replaced, at::zeros({tiny.mlp, 12}));
    fixtures::ScratchDir dir;
    written.write(dir / "t.safetensors");
    const core::Checkpoint checkpoint((dir / "t.safetensors").string());
    Qwen3VLText::Config config;
    // Set apart from the fixture's head width on purpose: the difference between the two is what
    // the first and third cases test.
    config.headDim = c.configHeadDim;
    try {
      Qwen3VLText tower(checkpoint, config);
      ADD_FAILURE() << "no error";
    } catch (const core::LoadError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A layer's missing tensor, its first norm included (which once ended the stack there and
// encoded with the layers before it), fails naming the tensor and the file.
TEST(Qwen3VLText, MissingLayerTensorEndsConstruction) {
  // The highest layer index in the file, 2, sets the expected length of the stack. A gap at layer
  // 1 is therefore an error and does not shorten the tower.
  fixtures::TinyQwen3VLText spec;
  spec.layers = 3;
  for (const std::string missing :
       {"model.layers.1.self_attn.k_norm.weight", "model.layers.1.input_layernorm.weight", "model.layers.1."}) {
    // A new directory and file for each round, so just one tensor or one layer is missing at a
    // time.
    fixtures::ScratchDir dir;
    spec.checkpoint().write(dir / "t.safetensors");
    fixtures::dropTensors(dir / "t.safetensors", missing);
    const core::Checkpoint checkpoint((dir / "t.safetensors").string());
    try {
      Qwen3VLText tower(checkpoint);
      ADD_FAILURE() << missing << ": no error";
    } catch (const core::LoadError& e) {
      // A name ending in a dot drops the whole layer. The error then names the layer's first norm,
      // the first of its tensors to be looked up.
      const std::string key = missing.ends_with(".") ? missing + "input_layernorm.weight" : missing;
      EXPECT_EQ(std::string(e.what()), "tensor not found: " + key + " in " + (dir / "t.safetensors").string() +
                                           ", whose model.layers run to 2");
    }
  }
}

TEST(Qwen3VLText, ConfigWithoutThreeSectionsIsRejected) {
  Tower t(fixtures::TinyQwen3VLText{});
  Qwen3VLText::Config config;
  config.mropeSections = {24, 20};
  EXPECT_THROW(Qwen3VLText(t.checkpoint, config), std::invalid_argument);
}

TEST(Qwen3VLText, CallWithMismatchedShapesFailsClearly) {
  Tower t(fixtures::TinyQwen3VLText{});
  const Qwen3VLText tower(t.checkpoint);
  const at::Tensor x = tower.embed({1, 2, 3});
  // Returns the text of the argument error or "no error". An exception of another type passes
  // through and fails the test, so the error type is checked as well.
  const auto message = [&](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { tower(x.narrow(1, 0, 8)); }),
            "Qwen3-VL text: input [3, 8], expected [n, 16]");
  EXPECT_EQ(message([&] { tower(x, at::zeros({3, 2})); }),
            "Qwen3-VL text: positions [3, 2], expected [3, 3]");
  // Each deepstack entry needs one row per visual row. Two rows are named here and the entry has
  // three.
  EXPECT_EQ(message([&] { tower(x, std::nullopt, at::tensor({0, 2}), {at::zeros({3, 16})}); }),
            "Qwen3-VL text: deepstack entry 0 [3, 16] for 2 visual rows of width 16");
}

// ---- rotary table and attention ------------------------------------------------------------

TEST(Qwen3VLTextRope, DefaultSectionsInterleaveTheAxes) {
  const std::vector<int64_t> axes = Qwen3VLText::frequencyAxes({});
  ASSERT_EQ(axes.size(), 64u);
  std::vector<int64_t> counts(3, 0);
  for (int64_t f = 0; f < 64; ++f) {
    ++counts[axes[f]];
    // 128 / 2 = 64 frequencies. The first 60 alternate between the axes, 20 for each, and the last
    // 4 fall to temporal, which makes 24, 20 and 20.
    const int64_t want = f >= 60 ? 0 : f % 3;
    EXPECT_EQ(axes[f], want) << "frequency " << f;
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{24, 20, 20}));
}

TEST(Qwen3VLTextRope, SectionsPastHalfStopAtHalf) {
  struct Case {
    std::vector<int64_t> sections;
    int64_t headDim;
    std::vector<int64_t> counts;
  };
  // Width 128 has 64 frequencies: sections of 40 would reach to 120, so the cycle just runs to the
  // end, giving 22, 21 and 21. In {0, 1, 0} height gets only f = 1 and temporal takes the other 7,
  // although its own section says 0: it receives whatever the other two leave.
  const Case cases[] = {
      {{24, 40, 40}, 128, {22, 21, 21}},
      {{24, 20, 20}, 16, {3, 3, 2}},
      {{0, 1, 0}, 16, {7, 1, 0}},
  };
  for (const Case& c : cases) {
    Qwen3VLText::Config config;
    config.mropeSections = c.sections;
    config.headDim = c.headDim;
    const auto axes = Qwen3VLText::frequencyAxes(config);
    ASSERT_EQ(int64_t(axes.size()), c.headDim / 2);
    std::vector<int64_t> counts(3, 0);
    for (int64_t a : axes) ++counts[a];
    EXPECT_EQ(counts, c.counts) << "head width " << c.headDim;
  }
}

TEST(Qwen3VLTextRope, PlainPositionsGiveTheOneAxisTable) {
  const Qwen3VLText::Config config;
  const int64_t n = 300;
  const auto [cos, sin] =
      Qwen3VLText::ropeTable(config, at::arange(n).unsqueeze(0).expand({3, n}), at::kFloat);
  ASSERT_EQ(cos.sizes(), (std::vector<int64_t>{n, 128}));
  for (int64_t t : {0, 1, 57, 299}) {
    for (int64_t f : {0, 1, 2, 31, 63}) {
      // Calculated in float in the same order as the table, because the comparisons below are
      // exact.
      const float angle = float(t) * (1.0f / powf(5000000.0f, float(2 * f) / 128.0f));
      EXPECT_EQ(cos[t][f].item<float>(), cosf(angle));
      EXPECT_EQ(cos[t][f + 64].item<float>(), cosf(angle));
      EXPECT_EQ(sin[t][f].item<float>(), sinf(angle));
      EXPECT_EQ(sin[t][f + 64].item<float>(), sinf(angle));
    }
  }
}

TEST(Qwen3VLTextRope, ThreeAxisTableFollowsEachFrequencysAxis) {
  Qwen3VLText::Config config;
  // Width 16 leaves 8 frequencies, so the sections never run out and the axes alternate to the
  // end.
  config.headDim = 16;
  const at::Tensor positions = mixedPositions(10);
  const auto [cos, sin] = Qwen3VLText::ropeTable(config, positions, at::kFloat);
  const auto [wantCos, wantSin] = refRope(positions, 16, 5e6, {24, 20, 20});
  EXPECT_TRUE(at::equal(cos, wantCos));
  EXPECT_TRUE(at::equal(sin, wantSin));
}

TEST(Qwen3VLTextAttention, BlockedCausalAttentionEqualsUnblocked) {
  // The short length is a plain check. For the long one the reference holds all scores at once, 4
  // × 4097 × 4097 floats or about 270 MB, so raising the length costs memory quadratically.
  for (const int64_t n : {int64_t(5), int64_t(4097)}) {
    SCOPED_TRACE(n);
    const at::Tensor q = fixtures::randomTensor({n, 4, 8}, at::kFloat, 3);
    const at::Tensor k = fixtures::randomTensor({n, 2, 8}, at::kFloat, 4);
    const at::Tensor v = fixtures::randomTensor({n, 2, 8}, at::kFloat, 5);
    // Turns [n, H, d] into [1, H, n, d], the batch-first layout the tower's attention takes.
    const auto heads = [](const at::Tensor& t) { return t.transpose(0, 1).unsqueeze(0); };
    const at::Tensor got = Qwen3VLText::causalAttention(heads(q), heads(k), heads(v),
                                                        1.0f / std::sqrt(8.0f));
    // Undoes that layout and joins the 4 heads of width 8 into 32 columns, the shape the reference
    // returns.
    const at::Tensor flat = got.squeeze(0).transpose(0, 1).reshape({n, 32});
    expectClose(flat, refCausalAttention(q, k, v), 1e-5, 1e-5);
  }
}

}  // namespace
