#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdlib>
#include <functional>

#include "VelmoraCore/StageError.hpp"

namespace {

// A shape error of the array engine, which appends its C++ trace to its message.
void badShape() { (void)at::matmul(at::zeros({2, 3}), at::zeros({2, 3})); }
// One of the engine's header checks, which throws a bare runtime_error.
void badView() { (void)at::zeros({2}).view({3}); }

std::string reported(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return core::errorText(error);
  }
  return "no error";
}

TEST(StageError, AnEngineFailureIsOneLineNamingItsStageAndFile) {
  const std::string inStage = reported([] { core::inStage("decode", "/m/vae.safetensors", badShape); });
  EXPECT_TRUE(inStage.starts_with("decode failed (/m/vae.safetensors): mat1 and mat2 shapes")) << inStage;
  EXPECT_EQ(inStage.find('\n'), std::string::npos) << inStage;
  EXPECT_EQ(inStage.find("frame #"), std::string::npos) << inStage;
  EXPECT_EQ(reported([] { core::inStage("DiT", "/m/dit", badView); }),
            "DiT failed (/m/dit): shape '[3]' is invalid for input of size 2");

  // Outside any stage the caller names one; other errors keep their own text.
  try {
    badShape();
  } catch (const std::exception& error) {
    EXPECT_TRUE(core::errorText(error, "qwen-image-forward", "/d").starts_with("qwen-image-forward failed (/d): mat1"));
    EXPECT_TRUE(core::errorText(error, "music3").starts_with("music3 failed: mat1"));
  }
  EXPECT_EQ(reported([] { core::inStage("DiT", "f", [] { throw std::invalid_argument("its own"); }); }), "its own");
  EXPECT_EQ(core::inStage("DiT", "f", [] { return 7; }), 7);

  setenv("VELMORA_BACKTRACE", "1", 1);
  EXPECT_NE(reported(badShape).find("frame #"), std::string::npos);
  unsetenv("VELMORA_BACKTRACE");
}

}  // namespace
