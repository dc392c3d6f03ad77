/*
 * Runs the built program's int8-fp16-check and nvfp4-check commands as child processes and
 * compares their exit codes, stdout and stderr with exact text. For nvfp4-check a fixture writes a
 * small checkpoint to a temporary directory, and reference() decodes layers of that same file in
 * this process, so the command can be held to a difference of exactly zero. The last test runs no
 * command: it calls the formatter of the parity lines directly with tensors whose error and cosine
 * are known beforehand.
 */
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraCore/Nvfp4Linear.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/InstalledProgram.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

support::RunResult velmora(std::vector<std::string> args) {
  return ::velmora::test::runProgram(::velmora::test::builtProgram(), args, 120);
}

TEST(Int8Float16Check, PrintsFourPairsInOrderThenPasses) {
  for (auto args : {std::vector<std::string>{"int8-fp16-check"},
                    std::vector<std::string>{"int8-fp16-check", "--cpu"}}) {
    const auto r = velmora(args);
    ASSERT_EQ(r.status.code, 0) << r.err;
    const std::string& o = r.out;
    // Only d is asserted against npos, which is enough: npos is the largest size_t, so if a, b or
    // c were missing, the chain a < b < c < d would fail.
    const auto a = o.find("  int8 group none: 0 not finite"), b = o.find("  packed group none:"),
               c = o.find("  int8 group 16:"), d = o.find("  packed group 16:");
    ASSERT_NE(d, std::string::npos) << o;
    EXPECT_TRUE(a < b && b < c && c < d);
    // The search string spans the line break, so the verdict must directly follow the last
    // measured line.
    EXPECT_NE(o.find("of peak 236.2\nint8-fp16-check: all checks passed\n"), std::string::npos) << o;
  }
}

TEST(Int8Float16Check, OtherArgumentsAreAUsageError) {
  // A repeated --cpu is refused just like an unknown flag, and the empty stdout shows that no
  // check had begun printing.
  for (auto args : {std::vector<std::string>{"int8-fp16-check", "--gpu"},
                    std::vector<std::string>{"int8-fp16-check", "--cpu", "--cpu"}}) {
    const auto r = velmora(args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("error: usage: velmora int8-fp16-check [--cpu]"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

class Nvfp4CheckFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("velmora-nvfp4-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // A fixed seed makes the codes below, and the inputs reference() draws later, the same on each
    // run.
    at::manual_seed(41);
    fixtures::TinyCheckpoint tiny;
    // b comes before a so that name order in the output cannot be mistaken for the order of
    // writing.
    for (const char* layer : {"b.proj", "a.proj"}) {
      const std::string l = layer;
      // NVFP4 packs two 4-bit codes in a byte, so 128 x 32 bytes decode to a 128 x 64 weight;
      // inputs are therefore 64 wide.
      tiny.add(l + ".weight", at::randint(0, 256, {128, 32}, at::kInt).to(at::kByte));
      // In float8_e4m3fn 0x38 is 1.0 (exponent field 7, bias 7, mantissa 0). Four scales a row
      // cover 64 columns, 16 columns to a scale.
      tiny.add(l + ".weight_scale", at::full({128, 4}, 0x38, at::kByte), core::DType::float8_e4m3fn);
      tiny.add(l + ".weight_scale_2", at::full({1}, 0.5f));
      tiny.quantRecord(l, {{"format", "nvfp4"}});
    }
    // Has no quantRecord call, and serves as the layer that nvfp4-check must refuse.
    tiny.dense("dense", 4, 4);
    tiny.write(checkpoint());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string checkpoint() const { return (dir_ / "model.safetensors").string(); }

  // The exact decoded weight of each layer, an input and the layer's output.
  std::string reference(const std::vector<std::string>& layers, bool withX = true,
                        float weightOffset = 0.0f) {
    const core::SafeTensors ck = core::loadSafeTensors(checkpoint());
    std::map<std::string, core::StoredTensor> out;
    for (const auto& l : layers) {
      const core::Nvfp4Linear layer(ck.tensors.at(l + ".weight").array,
                                    ck.tensors.at(l + ".weight_scale").array,
                                    ck.tensors.at(l + ".weight_scale_2").array, std::nullopt,
                                    std::nullopt, at::kFloat);
      // The offset touches only the saved weight; y below still comes from the unshifted layer, so
      // a nonzero offset breaks the weight comparison alone.
      out[l + ".weight"] = layer.weight() + weightOffset;
      const at::Tensor x = at::randn({2, 64});
      if (withX) out[l + ".x"] = x;
      out[l + ".y"] = layer(x);
    }
    // Each call uses the same file name, so a path returned earlier refers to the newest
    // reference.
    const std::string file = (dir_ / "ref.safetensors").string();
    core::saveSafeTensors(file, out);
    return file;
  }
  fs::path dir_;
};

TEST_F(Nvfp4CheckFiles, ChecksEveryReferenceLayerInNameOrder) {
  // The layers are passed as b, a, yet the expected output lists a first.
  const auto r = velmora({"nvfp4-check", "--cpu", "--ref", reference({"b.proj", "a.proj"}),
                          "--checkpoint", checkpoint()});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  synthetic layer: weight and forward exact\n"
            "  a.proj: weight max abs diff 0.000e+00\n"
            "  a.proj forward: rel max err 0.000e+00, cosine 1.000000\n"
            "  b.proj: weight max abs diff 0.000e+00\n"
            "  b.proj forward: rel max err 0.000e+00, cosine 1.000000\n"
            "nvfp4-check: all checks passed\n");
}

TEST_F(Nvfp4CheckFiles, FailuresNameTheLayer) {
  // The first case shifts the weight by 0.25; the second has an exact weight but no input, so it
  // fails at the forward check.
  struct { std::vector<std::string> layers; bool withX; float offset; std::string error; } cases[] = {
      {{"a.proj"}, true, 0.25f, "error: a.proj: decoded weight differs from ComfyUI's"},
      {{"a.proj"}, false, 0.0f, "a.proj.x is missing"},
  };
  for (const auto& c : cases) {
    const auto r = velmora({"nvfp4-check", "--ref", reference(c.layers, c.withX, c.offset),
                            "--checkpoint", checkpoint()});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // The measured difference is printed before either failure, so stdout holds it even when the
    // exit code is 1.
    EXPECT_NE(r.out.find("  a.proj: weight max abs diff"), std::string::npos);
  }
  // a layer that is not nvfp4
  core::saveSafeTensors(dir_ / "dense.safetensors", {{"dense.weight", at::zeros({4, 4})}});
  const auto r = velmora({"nvfp4-check", "--ref", (dir_ / "dense.safetensors").string(),
                          "--checkpoint", checkpoint()});
  EXPECT_NE(r.err.find("error: dense: not an nvfp4 layer"), std::string::npos) << r.err;
}

TEST(Nvfp4Check, ArgumentErrors) {
  const auto unknown = velmora({"nvfp4-check", "--gpu"});
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_NE(unknown.err.find("error: unknown flag --gpu"), std::string::npos);
  // Here --ref stands last, with no value after it.
  const auto missing = velmora({"nvfp4-check", "--ref"});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_NE(missing.err.find("usage"), std::string::npos);
  // Without --ref the command still succeeds, having checked just its built-in layer.
  const auto plain = velmora({"nvfp4-check"});
  EXPECT_EQ(plain.out, "  synthetic layer: weight and forward exact\nnvfp4-check: all checks passed\n");
}

TEST(ParityReport, LinesForTheCasesThatMatter) {
  using velmora::H3Forward::reportLine;
  // No seed is needed: the expected lines depend on how result and reference relate, not on the
  // drawn values. For -a against a, the largest difference is twice the peak of a, hence 2.
  const at::Tensor a = at::randn({2, 3});
  // The edge cases: a zero reference gives finite numbers instead of infinity or NaN; six elements
  // compare with 2 x 3 whatever the shape, while six against seven is a mismatch; and identical
  // vectors of 1e-20 print cosine 0, their product of norms being a mere 3e-40.
  struct { at::Tensor result, reference; std::string line; } cases[] = {
      {a, a, "  x: rel max err 0.000e+00, cosine 1.000000"},
      {at::zeros({4}), at::zeros({4}), "  x: rel max err 0.000e+00, cosine 0.000000"},
      {at::tensor({1.0f, 0.0f}), at::zeros({2}), "  x: rel max err 1.000e+30, cosine 0.000000"},
      {-a, a, "  x: rel max err 2.000e+00, cosine -1.000000"},
      {a.reshape({6}), a, "  x: rel max err 0.000e+00, cosine 1.000000"},
      {a.to(at::kBFloat16), a.to(at::kBFloat16).to(at::kFloat), "  x: rel max err 0.000e+00, cosine 1.000000"},
      {at::zeros({2, 3}), at::zeros({7}), "  x: shape mismatch [2, 3] vs [7]"},
      {at::full({3}, 1e-20f), at::full({3}, 1e-20f), "  x: rel max err 0.000e+00, cosine 0.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(reportLine("x", c.result, c.reference), c.line);
  // The dot product is 1 and the norms are 1 and the square root of 2.
  EXPECT_FLOAT_EQ(velmora::H3Forward::cosine(at::tensor({1.0f, 0.0f}), at::tensor({1.0f, 1.0f})),
                  1.0f / std::sqrt(2.0f));
}

}  // namespace
