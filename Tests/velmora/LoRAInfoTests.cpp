/*
 * Checks how the lora-info command reads its arguments and reports LoRA files, and which module
 * names the H3 transformer offers as LoRA targets. The parsing helpers and the target list are
 * called directly, while the reports come from running the built program on small checkpoints
 * written to a scratch folder. Exact output is compared, so column widths, order and number format
 * are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Support/Subprocess.hpp"
#include "H3/H3Transformer.hpp"
#include "velmora/Checks/LoRAInfo.hpp"
#include "velmora/InstalledProgram.hpp"

using fixtures::randomTensor;

namespace {

support::RunResult runInfo(const std::vector<std::string>& args) {
  return velmora::test::runProgram(velmora::test::builtProgram(), args, 120);
}

// Writes a low-rank pair: A is rank x in and B is out x rank, so B times A has the module's out x
// in shape. Without alpha no such key is written.
void addPair(fixtures::TinyCheckpoint& ckpt, const std::string& module, int64_t rank, int64_t out, int64_t in,
             std::optional<float> alpha) {
  ckpt.add(module + ".lora_A.weight", randomTensor({rank, in})).add(module + ".lora_B.weight", randomTensor({out, rank}));
  if (alpha) ckpt.add(module + ".alpha", at::tensor({*alpha}));
}

}  // namespace

TEST(LoRAInfo, ArgumentsSplitOffAStrengthOnlyWhenItReads) {
  using velmora::LoRAInfo::parseArgument;
  // Only the last colon can start a strength, so "dir:1/" stays in the path. If the text after it
  // is no number, the whole argument is the file and the strength is 1.
  EXPECT_EQ(parseArgument("style.safetensors:0.8"), std::make_pair(std::string("style.safetensors"), 0.8f));
  EXPECT_EQ(parseArgument("dir:1/style.safetensors:2"), std::make_pair(std::string("dir:1/style.safetensors"), 2.0f));
  for (const char* whole : {"style.safetensors:", "style.safetensors:x", "style.safetensors"})
    EXPECT_EQ(parseArgument(whole), std::make_pair(std::string(whole), 1.0f)) << whole;
  // Drops the block number so that equal modules of different blocks share one report row.
  EXPECT_EQ(velmora::LoRAInfo::groupName("blocks.12.attn.qkv_proj"), "blocks.attn.qkv_proj");
  EXPECT_EQ(velmora::LoRAInfo::groupName("token_refiner.blocks.1.mlp.fc1"), "token_refiner.blocks.mlp.fc1");
}

TEST(LoRAInfo, SummarisesFilesAndReportsUnusableOnes) {
  fixtures::ScratchDir dir;
  fixtures::TinyCheckpoint good;
  addPair(good, "diffusion_model.blocks.0.attn.qkv_proj", 16, 12, 4, 8.0f);
  addPair(good, "diffusion_model.blocks.12.attn.qkv_proj", 8, 12, 4, std::nullopt);
  addPair(good, "diffusion_model.blocks.3.adaln_proj.linear", 16, 6, 4, 8.0f);
  // This pair uses the underscore spelling and must still be reported under
  // token_refiner.blocks.mlp.fc2.
  addPair(good, "lora_unet_token_refiner_blocks_1_mlp_fc2", 4, 4, 8, 2.0f);
  good.add("diffusion_model.proj_out.weight", randomTensor({3072})).add("proj_out.bias", randomTensor({5}));
  good.write(dir / "style.safetensors");
  fixtures::TinyCheckpoint bad;
  addPair(bad, "blocks.0.attn.to_q", 4, 4, 4, std::nullopt);
  bad.write(dir / "other.safetensors");

  auto run = runInfo({"lora-info", (dir / "other.safetensors").string(), (dir / "style.safetensors").string() + ":0.8"});
  // One unusable file makes the status 1, but the next file is still summarised, and the failure
  // is printed on stdout.
  EXPECT_EQ(run.status.code, 1);
  std::string bad1 = (dir / "other.safetensors").string();
  // The scale is strength times alpha over rank: 0.8 x 8 / 16 = 0.4 for block 0. Block 12 has no
  // alpha, so its scale is the strength, 0.8, and the shared row shows both.
  EXPECT_EQ(run.out,
            "other.safetensors: FAILED " + bad1 + ": 2 keys match no model module: blocks.0.attn.to_q.lora_A.weight, "
            "blocks.0.attn.to_q.lora_B.weight\n"
            "style.safetensors: 4 modules, strength 0.8, extras: proj_out.bias [5], proj_out.weight [3072]\n"
            "  blocks.adaln_proj.linear           1    rank 16  scale 0.4\n"
            "  blocks.attn.qkv_proj               2    rank 8/16  scale 0.4/0.8\n"
            "  token_refiner.blocks.mlp.fc2       1    rank 4  scale 0.4\n");
  EXPECT_EQ(run.err, "");

  auto ok = runInfo({"lora-info", (dir / "style.safetensors").string()});
  EXPECT_EQ(ok.status.code, 0);
  EXPECT_EQ(ok.out.substr(0, ok.out.find('\n')),
            "style.safetensors: 4 modules, strength 1.0, extras: proj_out.bias [5], proj_out.weight [3072]");
}

TEST(LoRAInfo, GroupColumnIsThirtyFourWideAndNoArgumentsIsAUsageError) {
  fixtures::ScratchDir dir;
  fixtures::TinyCheckpoint ckpt;
  addPair(ckpt, "token_refiner.blocks.0.attn.qkv_proj", 2, 4, 4, std::nullopt);
  ckpt.write(dir / "r.safetensors");
  auto run = runInfo({"lora-info", (dir / "r.safetensors").string()});
  EXPECT_EQ(run.status.code, 0) << run.err;
  // This name is exactly 34 characters long, so a single space is left before the count.
  EXPECT_NE(run.out.find("\n  token_refiner.blocks.attn.qkv_proj 1    rank 2  scale 1\n"), std::string::npos) << run.out;

  auto usage = runInfo({"lora-info"});
  EXPECT_EQ(usage.status.code, 1);
  EXPECT_EQ(usage.err, "error: usage: velmora lora-info <file>[:strength]...\n");
}

TEST(H3LoRATargets, RefinerBlocksFirstThenMainBlocks) {
  // The main block count is the first argument, yet the refiner's names come first in the list.
  EXPECT_EQ(h3::H3Transformer::loraTargets(2, 1),
            (std::vector<std::string>{"token_refiner.blocks.0.attn.qkv_proj", "token_refiner.blocks.0.attn.out_proj",
                                      "token_refiner.blocks.0.mlp.fc1", "token_refiner.blocks.0.mlp.fc2",
                                      "blocks.0.attn.qkv_proj", "blocks.0.attn.out_proj", "blocks.0.mlp.fc1",
                                      "blocks.0.mlp.fc2", "blocks.0.adaln_proj.linear", "blocks.1.attn.qkv_proj",
                                      "blocks.1.attn.out_proj", "blocks.1.mlp.fc1", "blocks.1.mlp.fc2",
                                      "blocks.1.adaln_proj.linear"}));
  auto full = h3::H3Transformer::loraTargets(50, 2);
  // A refiner block has 4 targets and a main block 5, the extra one being adaln_proj.linear: 8 +
  // 250 = 258.
  EXPECT_EQ(full.size(), 4u * 2 + 5u * 50);
  EXPECT_EQ(full.back(), "blocks.49.adaln_proj.linear");
}
