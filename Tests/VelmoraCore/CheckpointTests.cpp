/*
 * Writes small safetensors files with TinyCheckpoint, opens them through Checkpoint and checks
 * what comes back: tensors, metadata, quantization records, stored types and the exact wording of
 * refusals. The first tests cover how several shards and several sources of records combine. The
 * later ones cover prefixes, dropping and renaming tensors, type checks, and counting numbered
 * layers. Each test has its own scratch folder, and each file is written in full before a
 * Checkpoint opens it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/SafeTensors.hpp"

using core::Checkpoint;
using fixtures::TinyCheckpoint;
using LayerQuant = Checkpoint::LayerQuant;

namespace {

// Turns the outcome into text, so one string comparison checks both that something was thrown and
// what it said. A call that returns normally gives "(no error)", which matches no expected
// message.
std::string describe(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(Checkpoint, ShardsInNameOrderFirstTensorAndMetadataWinLastQuantRecordWins) {
  fixtures::ScratchDir dir;
  TinyCheckpoint()
      .add("shared", at::full({2}, 1.0f))
      .add("only1", at::zeros({1}))
      .metadata("who", "first")
      .quantRecord("layer", {{"format", "int8_tensorwise"}})
      .write(dir / "model-00001-of-00002.safetensors");
  // Repeats the tensor, the metadata key and the record of the first shard with other values, so
  // each lookup below shows which shard won.
  TinyCheckpoint()
      .add("shared", at::full({2}, 2.0f))
      .add("only2", at::zeros({1}))
      .metadata("who", "second")
      .quantRecord("layer", {{"format", "float8_e4m3fn"}})
      .write(dir / "model-00002-of-00002.safetensors");
  // A file with another extension in the folder must be passed over, not opened as a shard.
  std::ofstream(dir / "notes.txt") << "not a shard";

  Checkpoint ckpt(dir.path().string());
  EXPECT_EQ(ckpt.tensor("shared")[0].item<float>(), 1.0f);
  EXPECT_TRUE(ckpt.has("only1") && ckpt.has("only2"));
  EXPECT_EQ(ckpt.metadata().at("who"), "first");
  // Quantization records go the other way from tensors and metadata: the later shard replaces the
  // earlier one.
  EXPECT_EQ(ckpt.quantization("layer"), (LayerQuant{"float8_e4m3fn", std::nullopt}));
}

TEST(Checkpoint, DirectoryWithoutShardsIsMissing) {
  fixtures::ScratchDir dir;
  // The folder exists and is not empty, so the error is about shards and not about the path.
  std::ofstream(dir / "readme.md") << "x";
  try {
    Checkpoint ckpt(dir.path().string());
    FAIL();
  } catch (const core::LoadError& e) {
    EXPECT_EQ(e.kind(), core::LoadError::Kind::missing);
    EXPECT_EQ(std::string(e.what()), "tensor not found: " + dir.path().string() + ": no .safetensors files");
  }
}

TEST(Checkpoint, BadShardOrQuantMetadataFailsConstruction) {
  fixtures::ScratchDir dir;
  // A safetensors file opens with an eight-byte header length. These letters read as a length far
  // beyond the 16 bytes of the file.
  std::ofstream(dir / "a.safetensors") << "garbage!garbage!";
  EXPECT_THROW(Checkpoint((dir / "a.safetensors").string()), core::SafeTensorsError);
  TinyCheckpoint().add("x", at::zeros({1})).metadata("_quantization_metadata", "{not json").write(dir / "b.safetensors");
  // The tensors in this file are sound. Metadata that does not parse still fails the constructor,
  // and the message has to name the key at fault.
  EXPECT_NE(describe([&] { Checkpoint((dir / "b.safetensors").string()); }).find("_quantization_metadata"),
            std::string::npos);
  EXPECT_THROW(Checkpoint((dir / "absent.safetensors").string()), core::SafeTensorsError);
}

TEST(Checkpoint, QuantRecordsReadTheirDefaults) {
  fixtures::ScratchDir dir;
  TinyCheckpoint()
      .add("x", at::zeros({1}))
      .quantRecord("a", {{"format", "int8_tensorwise"}, {"convrot", true}})
      .quantRecord("b", {{"format", "int8_tensorwise"}, {"convrot", false}, {"convrot_groupsize", 64}})
      .quantRecord("c", {{"convrot", true}, {"convrot_groupsize", 16}})
      .quantRecord("d", {{"format", 5}, {"convrot", "yes"}})
      .write(dir / "q.safetensors");
  Checkpoint ckpt((dir / "q.safetensors").string());
  // "convrot" turned on without a group size takes 256.
  EXPECT_EQ(ckpt.quantization("a"), (LayerQuant{"int8_tensorwise", 256}));
  // Turned off, the group size of 64 in the record is ignored.
  EXPECT_EQ(ckpt.quantization("b"), (LayerQuant{"int8_tensorwise", std::nullopt}));
  EXPECT_EQ(ckpt.quantization("c"), (LayerQuant{"", 16}));
  // Values of the wrong type count as absent. The record itself remains, with an empty format,
  // whereas "e" below has no record.
  EXPECT_EQ(ckpt.quantization("d"), (LayerQuant{"", std::nullopt}));
  EXPECT_EQ(ckpt.quantization("e"), std::nullopt);
}

TEST(Checkpoint, UnusableLayersObjectRecordsNothing) {
  fixtures::ScratchDir dir;
  // An array at the top, a number for the layers, and one bad layer beside a good one. In the last
  // case the good record "a" is dropped too, and construction succeeds in all three.
  for (const char* meta : {R"([1])", R"({"layers": 3})", R"({"layers": {"a": {"format": "nvfp4"}, "b": 1}})"}) {
    TinyCheckpoint().add("x", at::zeros({1})).metadata("_quantization_metadata", meta).write(dir / "m.safetensors");
    Checkpoint ckpt((dir / "m.safetensors").string());
    EXPECT_TRUE(ckpt.quant().empty()) << meta;
  }
}

TEST(Checkpoint, MetadataRecordWinsOverComfyQuantWhichIsReadOtherwise) {
  fixtures::ScratchDir dir;
  TinyCheckpoint()
      .quantRecord("p.a", {{"format", "nvfp4"}})
      .comfyQuant("p.a", R"({"format": "float8_e4m3fn"})")
      .comfyQuant("p.b", R"({"format": "int8_tensorwise", "convrot": true, "convrot_groupsize": 4})")
      .comfyQuant("p.c", R"(not json)")
      .comfyQuant("p.d", R"([1, 2])")
      .write(dir / "c.safetensors");
  // The prefix applies to records as well as tensors, so "p.a" in the file is asked for as "a".
  Checkpoint ckpt((dir / "c.safetensors").string(), "p.");
  EXPECT_EQ(ckpt.quantization("a"), (LayerQuant{"nvfp4", std::nullopt}));
  // The losing record is not discarded: comfyQuant still returns it, while quantization prefers
  // the metadata.
  EXPECT_EQ(ckpt.comfyQuant("a"), (LayerQuant{"float8_e4m3fn", std::nullopt}));
  EXPECT_EQ(ckpt.quantization("b"), (LayerQuant{"int8_tensorwise", 4}));
  // Unlike bad metadata, a per-layer record that is no JSON, or no JSON object, does not fail the
  // load. The layer just has no record.
  EXPECT_EQ(ckpt.quantization("c"), std::nullopt);
  EXPECT_EQ(ckpt.quantization("d"), std::nullopt);
}

TEST(Checkpoint, PrefixIsPrependedWithoutSeparator) {
  fixtures::ScratchDir dir;
  TinyCheckpoint().add("model.x", at::ones({3})).add("other", at::ones({1})).write(dir / "p.safetensors");
  // The dot belongs to the prefix the caller passes, since nothing is inserted between prefix and
  // name.
  Checkpoint ckpt((dir / "p.safetensors").string(), "model.");
  EXPECT_TRUE(ckpt.has("x"));
  EXPECT_FALSE(ckpt.has("other"));
  // Names come back without the prefix, and tensors outside it are not listed.
  EXPECT_EQ(ckpt.names(), std::vector<std::string>{"x"});
  EXPECT_EQ(ckpt.optionalTensor("y"), std::nullopt);
  // The error gives the full key as stored in the file, not the short name that was asked for.
  EXPECT_EQ(describe([&] { ckpt.tensor("y"); }), "tensor not found: model.y");
}

TEST(Checkpoint, ForgetIsAPlainStringPrefixAndReleaseKeepsRecords) {
  fixtures::ScratchDir dir;
  TinyCheckpoint t;
  for (int i : {1, 2, 10, 15, 19}) t.add("blocks." + std::to_string(i) + ".w", at::zeros({1}));
  t.quantRecord("blocks.2.w", {{"format", "int8_tensorwise"}}).write(dir / "f.safetensors");
  Checkpoint ckpt((dir / "f.safetensors").string());
  // Matches 1 and also 10, 15 and 19, because the text is compared without regard to where a
  // number ends. A caller that means block 1 alone has to pass "blocks.1." with the dot.
  ckpt.forget("blocks.1");
  EXPECT_EQ(ckpt.names(), std::vector<std::string>{"blocks.2.w"});
  ckpt.release();
  EXPECT_FALSE(ckpt.has("blocks.2.w"));
  // The record outlives its tensor, so a layer's format can still be looked up after release.
  EXPECT_TRUE(ckpt.quantization("blocks.2.w").has_value());
  // Nothing is left to read after the release, so the sum is 0 bytes.
  EXPECT_EQ(ckpt.materializeAll(64), 0);
}

TEST(Checkpoint, MaterializeAllSumsEveryTensorsBytes) {
  fixtures::ScratchDir dir;
  TinyCheckpoint t;
  int64_t expected = 0;
  for (int i = 0; i < 130; ++i) {
    // Each tensor has its own length, and the types alternate between two and four bytes. A tensor
    // skipped or counted twice therefore changes the sum.
    t.add("t" + std::to_string(i), at::zeros({i + 1}, i % 2 ? at::kFloat : at::kBFloat16));
    expected += (i + 1) * (i % 2 ? 4 : 2);
  }
  t.write(dir / "m.safetensors");
  Checkpoint ckpt((dir / "m.safetensors").string());
  EXPECT_EQ(ckpt.materializeAll(64), expected);
  // The argument may change how the work is done but not the total, and 0 is accepted.
  EXPECT_EQ(ckpt.materializeAll(1), expected);
  EXPECT_EQ(ckpt.materializeAll(0), expected);
}

TEST(Checkpoint, RekeyedSharesTensorsUnderNewNames) {
  fixtures::ScratchDir dir;
  TinyCheckpoint()
      .add("old.w", at::ones({2}))
      .quantRecord("old", {{"format", "nvfp4"}})
      .metadata("k", "v")
      .write(dir / "r.safetensors");
  Checkpoint ckpt((dir / "r.safetensors").string());
  // Set so that its absence from the renamed checkpoint below proves it is not carried over.
  ckpt.lowRank = core::LowRankPlan{};
  // Replaces the first three characters: "old.w" becomes "new.w" and the record "old" becomes
  // "new". The function is applied to record names as well as tensor names, so it must cope with
  // both.
  auto renamed = ckpt.rekeyed([](const std::string& k) { return "new" + k.substr(3); });
  EXPECT_TRUE(renamed.has("new.w"));
  EXPECT_FALSE(renamed.has("old.w"));
  EXPECT_EQ(renamed.quantization("new"), (LayerQuant{"nvfp4", std::nullopt}));
  EXPECT_EQ(renamed.metadata().at("k"), "v");
  EXPECT_FALSE(renamed.lowRank.has_value());
  // Equal addresses show that the tensor is shared and not copied.
  EXPECT_EQ(renamed.tensor("new.w").data_ptr(), ckpt.tensor("old.w").data_ptr());
}

TEST(Checkpoint, StoredTypesTravelBesideTheTensors) {
  fixtures::ScratchDir dir;
  // The third argument is the type written to the file, given apart from the tensor that supplies
  // the bytes.
  TinyCheckpoint()
      .add("u32", at::zeros({2}, at::kInt), core::DType::uint32)
      .add("f8", at::zeros({2}, at::kByte), core::DType::float8_e4m3fn)
      .write(dir / "d.safetensors");
  Checkpoint ckpt((dir / "d.safetensors").string());
  EXPECT_EQ(ckpt.dtype("u32"), core::DType::uint32);
  EXPECT_EQ(ckpt.storedDType("f8"), core::DType::float8_e4m3fn);
  // The same tensor has two types: storedDType tells what the file declares, dtype what the bytes
  // are held as. A reader that must tell float8 from plain bytes has to ask for the first.
  EXPECT_EQ(ckpt.dtype("f8"), core::DType::uint8);
  // Asking for float8 explicitly lifts the refusal, but the tensor still arrives as raw bytes and
  // is not converted.
  EXPECT_EQ(ckpt.tensor("f8", {core::DType::float8_e4m3fn}).scalar_type(), at::kByte);
}

// Integer or boolean data where a float belongs would be read as numbers: a tensor is taken
// only in the types its reader allows, and a refusal names the file and the tensor.
TEST(Checkpoint, FloatTensorsRefuseIntegerAndBooleanData) {
  fixtures::ScratchDir dir;
  const auto file = (dir / "lies.safetensors").string();
  // One tensor for each refused type, one accepted, and an integer weight for the separate check
  // in linear. float64 is refused as well, although it is a floating type.
  TinyCheckpoint()
      .add("norm.weight", at::ones({4}, at::kShort))
      .add("embed.weight", at::ones({4, 2}, at::kByte))
      .add("mask", at::ones({4}, at::kBool))
      .add("scale", at::ones({4}, at::kInt))
      .add("wide", at::ones({4}, at::kDouble))
      .add("f8", at::zeros({4}, at::kByte), core::DType::float8_e4m3fn)
      .add("ok", at::ones({4}, at::kBFloat16))
      .add("layer.weight", at::ones({2, 2}, at::kInt))
      .write(file);
  const Checkpoint ckpt(file, "");
  const std::pair<const char*, const char*> lies[] = {{"norm.weight", "int16"}, {"embed.weight", "uint8"},
                                                      {"mask", "bool"},         {"scale", "int32"},
                                                      {"wide", "float64"},      {"f8", "float8_e4m3fn"}};
  for (const auto& [name, dtype] : lies) {
    EXPECT_EQ(describe([&] { ckpt.tensor(name); }),
              file + ": " + name + " is stored as " + dtype + ", not float16, bfloat16 or float32");
    // An optional tensor may be missing, but one that is present in a wrong type is still an
    // error.
    EXPECT_THROW(ckpt.optionalTensor(name), core::LoadError) << name;
  }
  EXPECT_EQ(ckpt.tensor("ok").scalar_type(), at::kBFloat16);
  EXPECT_EQ(ckpt.tensor("embed.weight", {core::DType::uint8}).scalar_type(), at::kByte);
  // Absence gives an empty result here, where tensor would throw.
  EXPECT_FALSE(ckpt.optionalTensor("absent"));
  // linear reports the layer and the type in its own wording, without the file.
  EXPECT_EQ(describe([&] { ckpt.linear("layer", at::kFloat); }), "layer: weight dtype int32");
  // The shape is read whatever the type.
  EXPECT_EQ(ckpt.shape("scale"), (std::vector<int64_t>{4}));
}

// An engine error in a loader's own arithmetic names the file and the tensor it took last.
TEST(Checkpoint, LoadingNamesTheFileAndTheTensorOfAnEngineError) {
  fixtures::ScratchDir dir;
  const auto file = (dir / "m.safetensors").string();
  TinyCheckpoint().add("a", at::ones({3})).add("b", at::ones({5})).write(file);
  const Checkpoint ckpt(file, "");
  const std::string message = describe([&] {
    ckpt.loading([&] {
      const at::Tensor a = ckpt.tensor("a");
      // Three elements cannot form a 2 by 2 tensor, so reshape throws. "b" is in the file but
      // never taken, so the message must name "a".
      return (a.reshape({2, 2}) + 1).sum().item<float>();
    });
  });
  EXPECT_EQ(message.rfind(file + ": a: shape '[2, 2]' is invalid", 0), 0u) << message;
  // An engine error can carry a backtrace on further lines. The message must be a single line.
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  // Other errors pass unchanged.
  EXPECT_EQ(describe([&] { ckpt.loading([&] { return ckpt.tensor("c"); }); }), "tensor not found: c");
}

// A stack's depth is read from the file: the highest index stored, every index below it present
// with each tensor its layers need. A gap is refused naming the first missing tensor and the
// file, never loaded as a shorter stack.
TEST(Checkpoint, NumberedStacksCountToTheHighestIndexAndRefuseGaps) {
  fixtures::ScratchDir dir;
  const auto write = [&](const std::string& name, const std::vector<std::string>& keys) {
    TinyCheckpoint tiny;
    for (const auto& key : keys) tiny.add(key, at::ones({2}));
    const auto file = (dir / (name + ".safetensors")).string();
    // A decoy in every file: "blocksx" begins with the same letters as "blocks". A count that
    // ignored the dot would find a layer in the "none" case, which expects 0.
    tiny.add("blocksx.0.norm.weight", at::ones({2})).write(file);
    return file;
  };
  const std::vector<std::string> needs{"norm.weight", "proj.weight"};
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::string expected;  // the count, or the missing key
  };
  // In "factored layer" the down and up weights together stand for proj.weight. In "ten and up"
  // the highest index is 10, so the first missing key belongs to layer 0. Where several keys are
  // missing, the lowest layer is named first and, within it, the first entry of needs.
  const Case cases[] = {
      {"whole", {"blocks.0.norm.weight", "blocks.0.proj.weight", "blocks.1.norm.weight", "blocks.1.proj.weight"}, "2"},
      {"none", {"other.0.norm.weight"}, "0"},
      {"a layer gone", {"blocks.0.norm.weight", "blocks.0.proj.weight", "blocks.2.norm.weight", "blocks.2.proj.weight"},
       "blocks.1.norm.weight"},
      {"one norm gone",
       {"blocks.0.norm.weight", "blocks.0.proj.weight", "blocks.1.proj.weight", "blocks.2.norm.weight",
        "blocks.2.proj.weight"},
       "blocks.1.norm.weight"},
      {"factored layer", {"blocks.0.norm.weight", "blocks.0.proj.down.weight", "blocks.0.proj.up.weight"}, "1"},
      {"ten and up", {"blocks.10.norm.weight", "blocks.10.proj.weight"}, "blocks.0.norm.weight"},
  };
  for (const auto& c : cases) {
    const auto file = write(c.name, c.keys);
    const Checkpoint ckpt(file, "");
    std::string got;
    try {
      got = std::to_string(core::numberedStack(ckpt, "blocks", needs));
    } catch (const core::LoadError& e) {
      EXPECT_EQ(e.kind(), core::LoadError::Kind::missing) << c.name;
      // Apart from "ten and up", the cases that are refused all have 2 as their highest index.
      const std::string highest = c.name == "ten and up" ? "10" : "2";
      EXPECT_EQ(std::string(e.what()),
                "tensor not found: " + c.expected + " in " + file + ", whose blocks run to " + highest)
          << c.name;
      // Stores the missing key in place of a count, so the comparison after the block serves both
      // outcomes. A case that should be refused but returns a number fails there.
      got = c.expected;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Under a prefix the keys are named in full.
  TinyCheckpoint().add("m.blocks.1.norm.weight", at::ones({2})).write(dir / "p.safetensors");
  // Only layer 1 is stored, so the gap is at layer 0. The missing key is given with its "m."
  // prefix, while the stack is still called "blocks".
  EXPECT_EQ(describe([&] { core::numberedStack(Checkpoint((dir / "p.safetensors").string(), "m."), "blocks", needs); }),
            "tensor not found: m.blocks.0.norm.weight in " + (dir / "p.safetensors").string() +
                ", whose blocks run to 1");
}
