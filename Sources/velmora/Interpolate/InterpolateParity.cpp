/*
 * Runs FILM on one recorded image pair and measures how far the result is from the recorded
 * frames. parity checks the dump's keys and image shapes, computes features for both images and
 * one flow for the pair, then synthesizes a frame for each recorded time from that same flow.
 * Intermediate traces are reported before the output, so the earliest stage that departs shows up
 * first.
 */
#include <chrono>
#include <cmath>
#include <cstdio>

#include "FILM/FILMError.hpp"
#include "FILM/InterpolateSupport.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/Interpolate/Interpolate.hpp"

namespace velmora::Interpolate {
namespace {

// The dump is channel-first, [N, C, H, W]; the network is channel-last.
at::Tensor channelLast(const at::Tensor& x) { return x.permute({0, 2, 3, 1}); }

std::string timesText(const std::vector<float>& times) {
  std::string text = "[";
  for (size_t i = 0; i < times.size(); ++i) text += (i ? ", " : "") + support::formatFloat(times[i]);
  return text + "]";
}

std::string printed(const char* format, double a, double b, double c) {
  char line[160];
  std::snprintf(line, sizeof line, format, a, b, c);
  return line;
}

}  // namespace

void parity(film::FILMNet& net, const std::string& path) {
  core::SafeTensors dump = core::loadSafeTensors(path);
  // Checked up front, so the lookups of these four names below cannot fail after the network has
  // already done its work.
  for (const char* key : {"img0", "img1", "t", "output"}) {
    if (!dump.tensors.count(key)) throw film::FILMError(path + " lacks img0/img1/t/output");
  }
  auto reference = [&](const std::string& key) { return core::typedArray(dump.tensors.at(key), path, key); };
  const auto start = std::chrono::steady_clock::now();
  const at::Tensor img0 = reference("img0");
  for (const char* key : {"img0", "img1"}) {
    const at::Tensor image = reference(key);
    if (image.dim() != 4 || image.size(0) != 1 || image.size(1) != 3) {
      throw film::FILMError(path + ": " + key + " is " + core::shapeText(image) + ", expected [1, 3, H, W]");
    }
  }
  // permute changes just the strides; contiguous() then lays the values out in channel-last order
  // in memory.
  const auto first = net.features(channelLast(img0).to(net.dtype).contiguous());
  const auto second = net.features(channelLast(reference("img1")).to(net.dtype).contiguous());
  const auto pair = net.pairFlow(first, second);
  // Flattening accepts a single scalar as well as a list of times. The copy below reads raw
  // floats, so the tensor must be float32 and contiguous first.
  const at::Tensor t = reference("t").to(at::kFloat).reshape({-1}).contiguous();
  const std::vector<float> times(t.data_ptr<float>(), t.data_ptr<float>() + t.numel());
  std::vector<at::Tensor> frames;
  for (float time : times) frames.push_back(net.synthesize(pair, time));
  const at::Tensor output = at::cat(frames, 0);
  core::eval(output);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  film::Interpolate::say("pair " + core::shapeText(img0) + " at t=" + timesText(times) + " in " +
                         support::formatFixed(seconds, 2) + "s, peak " +
                         support::formatFixed(static_cast<double>(core::memory::peakMemory()) / 1e9, 1) + " GB");
  // The dump may hold some of the traces or none; names it lacks are passed over.
  for (const auto& [name, array] : net.traces(first, second, pair)) {
    if (dump.tensors.count(name)) H3Forward::report(name, array, channelLast(reference(name)));
  }
  const at::Tensor expected = channelLast(reference("output"));
  H3Forward::report("output", output, expected);
  // Checked before subtracting, because broadcasting could hide a difference: one recorded frame
  // against two synthesized ones would still give a score.
  if (output.sizes() != expected.sizes()) {
    throw film::FILMError(path + ": output is " + core::shapeText(expected) + ", the network gives " +
                          core::shapeText(output));
  }
  const at::Tensor d = output.to(at::kFloat).clamp(0, 1) - expected.to(at::kFloat).clamp(0, 1);
  // The floor keeps the logarithm finite for identical frames, which then print as 200 dB. Both
  // sides are clamped to 0 to 1, so the peak is 1 and an error of 0.0001 gives 40 dB.
  const double mse = std::max((d * d).mean().item<double>(), 1e-20);
  const double largest = d.abs().max().item<double>();
  film::Interpolate::say(printed("  output PSNR %.2f dB, max abs diff %.4f (x255: %.2f)", 10 * std::log10(1 / mse),
                                 largest, largest * 255));
}

}  // namespace velmora::Interpolate
