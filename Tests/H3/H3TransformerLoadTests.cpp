/*
 * Writes tiny checkpoints to scratch folders, loads them as towers, and checks both what gets
 * built and how bad files are refused. Each failure case starts from a valid fixture and alters
 * one thing, such as a dropped tensor, a shape, a dtype or the metadata, then compares the error
 * text. That text matters because it names the tensor at load time, before a first step could fail
 * on it. The remaining tests cover the storage choice for fallback layers, finding and replacing
 * layers by name, what a reset clears, and the sigma window of sparse attention.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "H3/H3FallbackStorage.hpp"
#include "TinyTower.hpp"
#include "VelmoraCore/ConcatLinear.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/FactoredLinear.hpp"
#include "VelmoraCore/Int8Linear.hpp"

using fixtures::TinyH3Transformer;
using h3::H3FallbackStorage;
using h3test::TinyTower;
using Storage = core::Int8Storage;
using Time = TinyH3Transformer::Time;

namespace {

// Loads the spec from a temporary folder and returns the error text; an empty string means that it
// loaded.
std::string loadError(const TinyH3Transformer& spec, Storage storage = Storage::resident) {
  fixtures::ScratchDir dir;
  spec.write(dir / "dit.safetensors");
  try {
    h3::H3Transformer model((dir / "dit.safetensors").string(), storage);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(H3FallbackStorage, KeepsOutAndFc2ResidentInMainBlocksOnly) {
  using P = H3FallbackStorage::Projection;
  // A value of 0 and an absent variable both mean off, and then the requested storage passes
  // through unchanged, even kinds that the switch itself would refuse.
  H3FallbackStorage off({{"VELMORA_H3_RESIDENT_FALLBACKS", "0"}}, Storage::packed);
  H3FallbackStorage absent({}, Storage::w8a8);
  for (P p : H3FallbackStorage::allCases) {
    EXPECT_EQ(off.storage(p, true), Storage::packed);
    EXPECT_EQ(absent.storage(p, true), Storage::w8a8);
  }
  // When on, out and fc2 become resident while qkv and fc1 keep int8. The second argument marks a
  // main block; with false nothing changes.
  H3FallbackStorage on({{"VELMORA_H3_RESIDENT_FALLBACKS", "1"}}, Storage::int8);
  EXPECT_EQ(on.storage(P::qkv, true), Storage::int8);
  EXPECT_EQ(on.storage(P::out, true), Storage::resident);
  EXPECT_EQ(on.storage(P::fc1, true), Storage::int8);
  EXPECT_EQ(on.storage(P::fc2, true), Storage::resident);
  for (P p : H3FallbackStorage::allCases) EXPECT_EQ(on.storage(p, false), Storage::int8);
  // The value must be exactly 1. With a leading space the switch stays off, so packed storage is
  // not refused here as it is just below.
  EXPECT_FALSE(H3FallbackStorage({{"VELMORA_H3_RESIDENT_FALLBACKS", " 1"}}, Storage::packed).enabled());
  try {
    H3FallbackStorage({{"VELMORA_H3_RESIDENT_FALLBACKS", "1"}}, Storage::packed);
    // Reached only if the constructor accepted packed storage with the switch on.
    FAIL();
  } catch (const H3FallbackStorage::ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "VELMORA_H3_RESIDENT_FALLBACKS=1 needs int8 storage, not packed");
  }
  EXPECT_EQ(H3FallbackStorage::projection("fc2"), P::fc2);
  // A name that is not one of the four projections yields an empty optional, not an error.
  EXPECT_FALSE(H3FallbackStorage::projection("adaln"));
}

TEST(H3TransformerLoad, EveryTowerFormLoadsWithItsSizes) {
  struct Case {
    const char* name;
    TinyH3Transformer spec;
    Storage storage;
  };
  // Builds a spec from the defaults plus one edit, so each row of the table shows only what
  // differs.
  auto spec = [](auto edit) {
    TinyH3Transformer s;
    edit(s);
    return s;
  };
  // Each row changes the time embedding, the layer form, the storage or the modality. The checks
  // below derive their expectations from the row's spec, so a new row needs no checks of its own.
  const Case cases[] = {
      {"table", {}, Storage::resident},
      {"no prefix", spec([](auto& s) { s.prefix = false; }), Storage::resident},
      {"plain", spec([](auto& s) { s.time = Time::plain; }), Storage::resident},
      {"endpoint", spec([](auto& s) { s.time = Time::endpoint; }), Storage::resident},
      {"hyperflow", spec([](auto& s) { s.time = Time::hyperflow; }), Storage::resident},
      {"q/k/v", spec([](auto& s) { s.separateQKV = true; s.heads = 2; }), Storage::resident},
      {"factored", spec([](auto& s) { s.factoredAdaln = true; }), Storage::resident},
      {"int8", spec([](auto& s) { s.int8 = true; }), Storage::int8},
      {"int8 convrot", spec([](auto& s) { s.int8 = true; s.convrotGroup = 16; }), Storage::int8},
      {"image", spec([](auto& s) { s.audio = false; s.pddSigmas = std::vector<double>{1, 0.6, 0.3, 0}; }),
       Storage::resident},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyTower tower(c.spec, c.storage);
    auto& m = *tower;
    // Progress is reported once per main block, in order; the two refiner blocks do not appear.
    EXPECT_EQ(tower.progress, (std::vector<std::string>{"loaded block 0", "loaded block 1", "loaded block 2"}));
    EXPECT_EQ(m.blocks.size(), 3u);
    EXPECT_EQ(m.refiner.size(), 2u);
    EXPECT_EQ(m.config.hidden, 64);
    EXPECT_EQ(m.config.heads, c.spec.heads);
    EXPECT_EQ(m.config.latentsDim, 4);
    EXPECT_EQ(m.invFreq.numel(), 16);
    EXPECT_EQ(m.hasAudio(), c.spec.audio);
    // Without audio the config keeps its default of 32, since there is no audio tensor to read the
    // size from.
    EXPECT_EQ(m.config.audioLatentsDim, c.spec.audio ? 8 : 32);
    // Only the table form fills adalnTable; the forms with an embedder must leave it empty.
    EXPECT_EQ(m.adalnTable.has_value(), c.spec.time == Time::table);
    // Endpoint and hyperflow towers take two times, while the table and plain forms take one.
    EXPECT_EQ(m.twoTime(), c.spec.time == Time::endpoint || c.spec.time == Time::hyperflow);
    EXPECT_EQ(m.refinerNorm.scalar_type(), at::kBFloat16);
    EXPECT_EQ(m.imagePDDSigmas.has_value(), c.spec.pddSigmas.has_value());
    // One head writes 4 x 4 latent channels = 16 values. Four sigmas bound three intervals with a
    // head each, so the image tower writes 48.
    EXPECT_EQ(m.videoOut->outFeatures(), 16 * (c.spec.pddSigmas ? 3 : 1));
    // Separate q, k and v layers are joined behind one interface, so the rest of the block sees a
    // single qkv layer in either form. The dynamic type is the only way to tell them apart.
    EXPECT_EQ(dynamic_cast<core::ConcatLinear*>(m.blocks[0].attn.qkv.get()) != nullptr, c.spec.separateQKV);
    EXPECT_EQ(dynamic_cast<core::FactoredLinear*>(m.blocks[0].adaln.get()) != nullptr, c.spec.factoredAdaln);
    // Looks at the last block, so the INT8 form has to hold beyond the first one.
    EXPECT_EQ(dynamic_cast<core::Int8Linear*>(m.blocks[2].mlp.fc1.get()) != nullptr, c.spec.int8);
    if (c.spec.time == Time::hyperflow) {
      EXPECT_EQ(m.flashSigmas, (std::vector<float>{1, 0.5f, 0}));
      EXPECT_EQ(m.finalAdaln->forward(at::zeros({1, 64}, at::kBFloat16)).scalar_type(), at::kBFloat16);
    }
    // 0.375 is exact in binary, so plain equality holds even if the gate was stored in half
    // precision.
    if (c.spec.time == Time::endpoint) {
      EXPECT_EQ(m.endpointGate, 0.375f);
    }
  }
}

TEST(H3TransformerLoad, TableBeatsEmbedderAndAGapInEitherStackIsRefused) {
  TinyH3Transformer both;
  // The file holds both the table and the embedder; the loader must take the table and leave the
  // embedder unbuilt.
  both.bothTimeForms = true;
  TinyTower tower(both);
  EXPECT_TRUE(tower->adalnTable);
  EXPECT_FALSE(tower->timeEmbedder);

  // A block gone from the middle, a refiner block gone from the front, one norm gone: each is
  // refused naming the tensor and the file, never rendered with the layers before the gap.
  struct Case {
    std::string drop;
    std::string missing;
    std::string stack;
  };
  // Removing block 1 leaves blocks 0 and 2. A loader that counted blocks up to the first gap would
  // stop after one; finding the highest index first is what exposes the gap.
  const Case cases[] = {
      {"blocks.1.", "blocks.1.norm1.weight", "blocks run to 2"},
      {"token_refiner.blocks.0.", "token_refiner.blocks.0.norm1.weight", "token_refiner.blocks run to 1"},
      {"blocks.1.attn.k_norm.weight", "blocks.1.attn.k_norm.weight", "blocks run to 2"},
  };
  for (const auto& c : cases) {
    fixtures::ScratchDir dir;
    const auto file = dir / "dit.safetensors";
    TinyH3Transformer{}.write(file);
    // The full prefix is matched, so dropping blocks.1. does not touch the refiner's block of the
    // same number.
    fixtures::dropTensors(file, "model.diffusion_model." + c.drop);
    std::string error;
    try {
      h3::H3Transformer model(file.string(), Storage::resident);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "tensor not found: model.diffusion_model." + c.missing + " in " + file.string() + ", whose " +
                         c.stack)
        << c.drop;
  }
}

// Integer data where the tower reads floats (the rope table, a norm) is refused naming the file
// and the tensor, not read as numbers.
TEST(H3TransformerLoad, IntegerDataWhereFloatsBelongIsRefused) {
  // One name from the top level, one from a block and one from the final layer, as each is read at
  // a different place.
  for (const std::string name : {"rope.inv_freq", "blocks.0.norm1.weight", "final_layer.norm.weight"}) {
    fixtures::ScratchDir dir;
    fixtures::TinyCheckpoint lying;
    const std::string key = "model.diffusion_model." + name;
    const fixtures::TinyCheckpoint honest = TinyH3Transformer{}.checkpoint();
    // Copies the valid checkpoint tensor by tensor and changes a single one, so that tensor alone
    // can cause the error.
    for (const auto& [stored, tensor] : honest.tensors()) {
      const bool lie = stored == key;
      // The data is converted together with the declared type, so the stored bytes still match the
      // header and the type check is what fails.
      lying.add(stored, lie ? tensor.array.to(at::kInt) : tensor.array, lie ? core::DType::int32 : tensor.dtype);
    }
    lying.write(dir / "dit.safetensors");
    const std::string file = (dir / "dit.safetensors").string();
    try {
      h3::H3Transformer model(file, Storage::resident);
      ADD_FAILURE() << name << " loaded";
    } catch (const core::LoadError& e) {
      EXPECT_EQ(std::string(e.what()), file + ": " + key + " is stored as int32, not float16, bfloat16 or float32");
    }
  }
}

TEST(H3TransformerLoad, ContradictingShapesFailNamingTensorAndSizes) {
  struct Case {
    const char* name;
    std::function<void(fixtures::TinyCheckpoint&)> edit;
    std::string message;
  };
  const std::string p = "model.diffusion_model.";
  // An IntArrayRef only points at the sizes. The lambda runs after the braced list is gone, so it
  // has to hold its own copy, which vec() makes.
  auto replace = [](const std::string& key, at::IntArrayRef shape) {
    return [key, shape = shape.vec()](fixtures::TinyCheckpoint& c) { c.add(key, at::zeros(shape)); };
  };
  // A layer of another width, its bias along with its weight, as a file of another model holds it.
  auto replaceLayer = [](const std::string& layer, int64_t rows, int64_t columns) {
    // The bias gets the same number of rows as the weight. Otherwise the mismatch between the two
    // could be reported before the width under test.
    return [layer, rows, columns](fixtures::TinyCheckpoint& c) {
      c.add(layer + ".weight", at::zeros({rows, columns})).add(layer + ".bias", at::zeros({rows}));
    };
  };
  // The expected sizes follow from hidden width 64 and head width 128: qkv rows come in multiples
  // of 3 x 128 = 384, adaln writes 18 x 64 = 1152, and 6 x 21 = 126 is the most rotated channels
  // that fit into 128, so 21 frequencies are the limit and 24 are refused.
  const Case cases[] = {
      {"qkv rows", replace(p + "blocks.1.attn.qkv_proj.weight", {400, 64}),
       p + "blocks.1.attn.qkv_proj.weight: has 400, expected rows in a multiple of 384 (3 x head width 128)"},
      {"q norm", replace(p + "blocks.0.attn.q_norm.weight", {64}),
       p + "blocks.0.attn.q_norm.weight: holds 64, expected 128 (head width)"},
      {"frequencies", replace(p + "rope.inv_freq", {24}),
       p + "rope.inv_freq: holds 24, expected at most 21 frequencies (6F rotated channels of 128)"},
      {"adaln rows", replaceLayer(p + "blocks.2.adaln_proj.linear", 1000, 64),
       p + "blocks.2.adaln_proj.linear.weight: writes 1000, expected the 18 x hidden width 1152"},
      {"final adaln", replaceLayer(p + "final_layer.adaln_proj.linear", 64, 64),
       p + "final_layer.adaln_proj.linear.weight: writes 64, expected the 2 x hidden width 128"},
      {"video out", replaceLayer(p + "final_layer.video_out", 32, 64),
       p + "final_layer.video_out.weight: writes 32, expected the 1 x 4 x latent channels 4 width 16"},
      {"fc1 width", replace(p + "blocks.0.mlp.fc1.weight", {160, 32}),
       p + "blocks.0.mlp.fc1.weight: reads 32, expected the hidden width 64"},
      {"out proj", replace(p + "blocks.0.attn.out_proj.weight", {64, 64}),
       p + "blocks.0.attn.out_proj.weight: reads 64, expected the attention width 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::ScratchDir dir;
    // Each case edits a checkpoint of its own, so no change leaks into the next one.
    fixtures::TinyCheckpoint ckpt = TinyH3Transformer{}.checkpoint();
    c.edit(ckpt);
    ckpt.write(dir / "dit.safetensors");
    try {
      h3::H3Transformer model((dir / "dit.safetensors").string(), Storage::resident);
      ADD_FAILURE() << "loaded";
    } catch (const core::LoadError& e) {
      // The whole message is compared, so any change to the wording or the sizes has to be made
      // here too.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A bias of another width than its layer would fail only in the first step, as engine text.
TEST(H3TransformerLoad, ABiasOfAnotherWidthIsRefusedNamingTheFile) {
  fixtures::ScratchDir dir;
  const std::string file = (dir / "dit.safetensors").string(), key = "model.diffusion_model.blocks.1.mlp.fc1.bias";
  // Adding a tensor under an existing name replaces it, so only this bias differs from a valid
  // file.
  TinyH3Transformer{}.checkpoint().add(key, fixtures::randomTensor({127})).write(file);
  try {
    h3::H3Transformer model(file, Storage::resident);
    ADD_FAILURE() << "loaded";
  } catch (const core::LoadError& e) {
    // rfind with position 0 tests for a prefix. The end of the message, with the expected width,
    // is left open.
    EXPECT_EQ(std::string(e.what()).rfind(file + ": " + key + " is [127], expected [", 0), 0u) << e.what();
  }
}

TEST(H3TransformerLoad, LoaderMessages) {
  // A tower whose time embedding is missing altogether, r_time with a table or an endpoint.
  fixtures::ScratchDir dir;
  // Writes the checkpoint without the tensors whose names hold `drop` (when given).
  auto write = [&](fixtures::TinyCheckpoint c, const std::string& drop) {
    if (drop.empty()) {
      c.write(dir / "dit.safetensors");
    } else {
      fixtures::TinyCheckpoint kept;
      // Matches anywhere in the name, so one word can remove several tensors. Only names and
      // arrays are copied; metadata set on the checkpoint does not reach this branch.
      for (const auto& [name, t] : c.tensors())
        if (name.find(drop) == std::string::npos) kept.add(name, t.array);
      kept.write(dir / "dit.safetensors");
    }
    try {
      h3::H3Transformer model((dir / "dit.safetensors").string(), Storage::resident);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(write(TinyH3Transformer{}.checkpoint(), "adaln_t_table"),
            "H3 checkpoint with neither adaln_t_table nor time_embedder");
  TinyH3Transformer hyper;
  hyper.time = Time::hyperflow;
  fixtures::TinyCheckpoint withTable = hyper.checkpoint();
  // A hyperflow tower already brings its own time embedders, so a table beside them is a
  // contradiction. This differs from the plain embedder, where the table simply wins.
  withTable.add("model.diffusion_model.adaln_t_table", at::zeros({4, 64}));
  EXPECT_EQ(write(withTable, ""), "H3 checkpoint with r_time_embedder and also adaln_t_table");
  fixtures::TinyCheckpoint withEndpoint = hyper.checkpoint();
  withEndpoint.add("model.diffusion_model.endpoint_time_embedder.proj_in.weight", at::zeros({40, 32}));
  EXPECT_EQ(write(withEndpoint, ""), "H3 checkpoint with r_time_embedder and also endpoint_time_embedder");
  // The name starts at diffusion_model because blocks.1.mlp.fc2.weight alone would also match the
  // refiner's block 1.
  EXPECT_EQ(write(TinyH3Transformer{}.checkpoint(), "diffusion_model.blocks.1.mlp.fc2.weight"),
            "tensor not found: model.diffusion_model.blocks.1.mlp.fc2.weight in " + (dir / "dit.safetensors").string() +
                ", whose blocks run to 2");
  TinyH3Transformer image;
  image.audio = false;
  image.pddSigmas = std::vector<double>{1, 0.5, 0};
  // The tower is written with two video heads for three sigmas. The metadata then claims four
  // sigmas, which would need three heads.
  fixtures::TinyCheckpoint wrongCount = image.checkpoint();
  wrongCount.metadata("config", R"({"transformer":{"pdd_sigmas":[1,0.6,0.3,0]}})");
  EXPECT_EQ(write(wrongCount, ""), "H3 checkpoint with 4 pdd_sigmas for 2 video heads");
  fixtures::TinyCheckpoint malformed = image.checkpoint();
  // A text value in the list makes the whole list unusable, so the loader falls back to one head
  // and the width check fails instead.
  malformed.metadata("config", R"({"transformer":{"pdd_sigmas":[1,"x"]}})");
  // Ignored metadata leaves a two-head video_out that a one-head tower cannot use.
  const std::string oneHead =
      "model.diffusion_model.final_layer.video_out.weight: writes 32, expected the 1 x 4 x latent channels 4 width 16";
  EXPECT_EQ(write(malformed, ""), oneHead);
  // Metadata that is not JSON at all must end in the same message as a bad list, not in a parser
  // error.
  malformed.metadata("config", "{not json");
  EXPECT_EQ(write(malformed, ""), oneHead);
  // A sinusoid of odd width and an empty endpoint gate are named, not left to the first forward.
  TinyH3Transformer plain;
  plain.time = Time::plain;
  // Half of the sinusoid is cosines and half sines, so an odd width such as 31 cannot be split.
  plain.freqDim = 31;
  EXPECT_EQ(write(plain.checkpoint(), ""),
            "model.diffusion_model.time_embedder.proj_in.weight: reads 31, expected an even sinusoid width (cos and "
            "sin halves)");
  TinyH3Transformer endpoint;
  endpoint.time = Time::endpoint;
  fixtures::TinyCheckpoint emptyGate = endpoint.checkpoint();
  // The gate is read as a single number, so a tensor without elements has to be refused before
  // that read.
  emptyGate.add("model.diffusion_model.hyperflow_gate", at::zeros({0}));
  EXPECT_EQ(write(emptyGate, ""), "model.diffusion_model.hyperflow_gate: holds 0, expected 1 value (the endpoint gate)");
  TinyH3Transformer factored;
  factored.factoredAdaln = true;
  fixtures::TinyCheckpoint unchained = factored.checkpoint();
  // The second factor reads 12 values, which the first factor does not write. Only the layer's
  // name is looked for, so the wording stays free.
  unchained.add("model.diffusion_model.blocks.0.adaln_proj.linear_2.weight", at::zeros({1152, 12}));
  EXPECT_NE(write(unchained, "").find("blocks.0.adaln_proj"), std::string::npos);
}

TEST(H3TransformerLoad, ResidentFallbacksReportTheirCounts) {
  // Set before the first load because the loader reads the switch from the environment. It is
  // removed at the end so that later tests in the same process load normally.
  setenv("VELMORA_H3_RESIDENT_FALLBACKS", "1", 1);
  TinyH3Transformer spec;
  spec.int8 = true;
  spec.convrotGroup = 16;
  // The refusal reaches the caller of the tower's constructor with the same text as the storage
  // class gives on its own.
  EXPECT_EQ(loadError(spec, Storage::packed), "VELMORA_H3_RESIDENT_FALLBACKS=1 needs int8 storage, not packed");
  // The summary is printed while the tower loads, so the capture has to surround its construction.
  testing::internal::CaptureStdout();
  TinyTower tower(spec, Storage::int8);
  std::string out = testing::internal::GetCapturedStdout();
  // out [64, 128] and fc2 [64, 80] of three blocks, as float32.
  EXPECT_EQ(out, "H3 resident fallbacks {\"counts\":{\"fc1\":3,\"fc2\":3,\"out\":3,\"qkv\":3},\"main_blocks\":3,"
                 "\"materialized\":true,\"resident_weight_bytes\":" +
                     std::to_string(3 * (64 * 128 + 64 * 80) * 2) + "}\n");
  // The layer stays an Int8Linear; only its storage differs, so the cast has to succeed before the
  // storage can be read.
  auto* out0 = dynamic_cast<core::Int8Linear*>(tower->blocks[0].attn.out.get());
  ASSERT_TRUE(out0);
  EXPECT_EQ(out0->storage(), Storage::resident);
  // The refiner's out layer has the same role but lies outside the main blocks, so it keeps the
  // requested storage.
  EXPECT_EQ(dynamic_cast<core::Int8Linear*>(tower->refiner[0].attn.out.get())->storage(), Storage::int8);
  TinyH3Transformer dense;
  // Asking for int8 storage is not enough: the file's main-block projections must be INT8
  // themselves, and here they are dense.
  EXPECT_EQ(loadError(dense, Storage::int8), "resident fallback experiment requires INT8 main-block projections");
  unsetenv("VELMORA_H3_RESIDENT_FALLBACKS");
}

TEST(H3TransformerLoad, LayerNamesFindAndReplaceMainBlockProjections) {
  TinyTower tower;
  auto& m = *tower;
  // This only parses the name and knows no tower, so block 3 is accepted although the tower ends
  // at 2. The range is checked by linear() below.
  EXPECT_EQ(h3::H3Transformer::blockLinear("blocks.3.attn.qkv_proj"), std::make_pair(int64_t{3}, std::string("attn.qkv_proj")));
  // In order: an index that is no number, a block of the refiner, a layer that is not one of the
  // projections, and a name without a layer.
  for (const char* bad : {"blocks.x.mlp.fc1", "token_refiner.blocks.0.mlp.fc1", "blocks.1.adaln_proj.linear", "blocks.1"})
    EXPECT_THROW(h3::H3Transformer::blockLinear(bad), std::invalid_argument) << bad;
  // Returns the very object the block uses, not a copy, so a change made through it reaches the
  // tower.
  EXPECT_EQ(m.linear("blocks.2.mlp.fc2"), m.blocks[2].mlp.fc2);
  EXPECT_THROW(m.linear("blocks.3.mlp.fc2"), std::invalid_argument);
  // The out projection maps attention width 128 to hidden width 64, and its replacement must keep
  // that shape.
  auto replacement = std::make_shared<core::DenseLinear>(at::zeros({64, 128}), std::nullopt, at::kBFloat16);
  // The previous layer is handed back, so a caller can restore it later, as the last line of this
  // test does.
  auto old = m.replaceLinear("blocks.1.attn.out_proj", replacement);
  EXPECT_EQ(m.blocks[1].attn.out, replacement);
  EXPECT_EQ(m.replaceLinear("blocks.1.attn.out_proj", old), replacement);
}

TEST(H3TransformerLoad, ResetClearsRenderSettingsAndKeepsTheRest) {
  TinyTower tower;
  auto& m = *tower;
  // Gives each setting a value other than its default, so a cleared field and a kept one can be
  // told apart after the reset.
  m.sparseAttention = h3::H3Transformer::SparseAttention{};
  m.firstBlockCache = 0.1f;
  m.int8Dense = true;
  m.fbcCache = std::make_pair(at::zeros({1}), at::zeros({1}));
  m.setTimeRoute(h3::H3VSARoute({}, {}));
  m.routedForwards = 3;
  m.timeRouteForwards = 2;
  m.runningSigmas = std::vector<float>{1, 0};
  m.ropeSlowTimeScale = 0.5f;
  m.lvsaRope = true;
  m.forwardCalls = 7;
  m.imageHeads["0-1"] = {at::zeros({1}), at::zeros({1})};
  // Render settings, the cache and the route go back to their defaults. The running sigmas, the
  // rope settings, the call counter and the image heads stay, so a caller that wants them changed
  // must do it itself.
  m.resetForNewRender();
  EXPECT_FALSE(m.sparseAttention);
  EXPECT_EQ(m.firstBlockCache, 0);
  EXPECT_FALSE(m.int8Dense);
  EXPECT_FALSE(m.fbcCache);
  EXPECT_FALSE(m.timeRoute());
  EXPECT_EQ(m.routedForwards, 0);
  EXPECT_FALSE(m.timeRouteForwards);
  EXPECT_TRUE(m.runningSigmas);
  EXPECT_EQ(m.ropeSlowTimeScale, 0.5f);
  EXPECT_TRUE(m.lvsaRope);
  EXPECT_EQ(m.forwardCalls, 7);
  EXPECT_EQ(m.imageHeads.size(), 1u);
}

TEST(H3TransformerLoad, SparseWindowFollowsTheShiftedProgress) {
  h3::H3Transformer::SparseAttention sparse;
  // Single-precision sigmas compared in double: 0.8f lies just above 0.8.
  EXPECT_TRUE(sparse.active(0.79999f, 1, 12288));
  EXPECT_FALSE(sparse.active(0.8f, 1, 12288));
  EXPECT_FALSE(sparse.active(0.5f, 1, 12287));
  EXPECT_TRUE(sparse.active(0.0f, 1, 20000));
  // The bound moves with the shift: raw 0.8 at shift 5 becomes 5 x 0.8 / (1 + 4 x 0.8) = 0.95238,
  // so 0.952 is inside and 0.953 is outside.
  EXPECT_TRUE(sparse.active(0.952f, 5, 20000));
  EXPECT_FALSE(sparse.active(0.953f, 5, 20000));
  sparse.startPercent = 0;
  // With both ends at 0 the window shrinks to the very start, sigma 1, which no shift moves. Both
  // bounds are inclusive, so that one step still counts.
  sparse.endPercent = 0;
  EXPECT_TRUE(sparse.active(1.0f, 3, 20000));
  EXPECT_FALSE(sparse.active(0.99f, 3, 20000));
}
