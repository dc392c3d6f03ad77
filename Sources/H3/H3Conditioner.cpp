/*
 * Turns a prompt and its reference images into one context tensor, with a tag per row and, when
 * images take part, position ids. The constructor tells two checkpoint layouts apart by the
 * presence of a text connector and sets up the tokenizer and both towers to match. encode runs the
 * images through the vision tower, splices their rows among the token embeddings in prompt order
 * and runs the text tower once over the whole sequence. With a connector, the context is a
 * projection of several tapped layers instead of the tower's own output.
 */
#include "H3/H3Conditioner.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "Qwen3VL/Qwen3VLImage.hpp"
#include "Support/Elapsed.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"

namespace h3 {
namespace {

using Clock = std::chrono::steady_clock;


// Maps "model.language_model.layers.0" to "model.layers.0" and "model.visual.blocks.0" to
// "visual.blocks.0", where the 6 is the length of "model."; other keys pass through unchanged.
std::string pH3Key(const std::string& key) {
  static const std::string language = "model.language_model.", visual = "model.visual.";
  if (key.rfind(language, 0) == 0) return "model." + key.substr(language.size());
  if (key.rfind(visual, 0) == 0) return key.substr(6);
  return key;
}

struct Image {
  at::Tensor merged;
  std::vector<at::Tensor> deepstack;
  qwen3vl::Grid grid;
};

}  // namespace

H3Conditioner::H3Conditioner(const std::string& checkpointPath, const std::string& tokenizerDirectory,
                             bool streamTextLayers) {
  core::Checkpoint opened(checkpointPath);
  const bool pH3 = opened.has("text_connector.proj.weight");
  qwen3vl::Qwen3VLText::Config textConfig;
  qwen3vl::Qwen3VLVision::Config visionConfig;
  if (pH3) {
    tokenizer = std::make_unique<core::BPETokenizer>(tokenizerDirectory);
    const auto get = [&](const char* name) { return opened.tensor(std::string("text_connector.") + name).to(at::kFloat); };
    connector = Connector{get("input_mean"), get("input_std"),  get("proj.weight"),
                          get("output_mean"), get("output_std"), get("sink_embedding")};
    checkpoint = std::make_shared<core::Checkpoint>(opened.rekeyed(pH3Key));
    textConfig.heads = 32;
    visionConfig.hidden = 1024;
    visionConfig.deepstackIndexes = {5, 11, 17};
    // Streaming stays off for this layout whatever the caller asked, so loadWeights loads its
    // weights in full.
    streamText = false;
  } else {
    tokenizer = H3Prompt::tokenizer(tokenizerDirectory);
    // opened is moved from here, so anything needed from it must be read before this point.
    checkpoint = std::make_shared<core::Checkpoint>(std::move(opened));
    streamText = streamTextLayers;
  }
  checkpoint->loading([&] {
    text = std::make_unique<qwen3vl::Qwen3VLText>(*checkpoint, textConfig, at::kFloat, core::Int8Storage::int8,
                                                  streamText ? std::optional(checkpointPath) : std::nullopt);
    // Without this check a tower with too few layers would load and fail only in encode, when the
    // last tap is looked up.
    if (pH3 && text->layerCount() < pH3Taps[3])
      throw core::LoadError::unsupported(checkpointPath + ": the P-H3 text tower has " +
                                         std::to_string(text->layerCount()) +
                                         " decoder layers; its connector taps layer 31");
    vision = std::make_unique<qwen3vl::Qwen3VLVision>(*checkpoint, visionConfig, at::kFloat);
  });
}

int64_t H3Conditioner::loadWeights() { return streamText ? 0 : checkpoint->materializeAll(64); }

// Standardises the input, projects it without a bias and scales it back to the output statistics.
// The learned sink row then replaces the first row, so the row count stays the same and the first
// input row has no effect on the result.
at::Tensor H3Conditioner::Connector::operator()(const at::Tensor& input) const {
  const at::Tensor x = input.to(at::kFloat);
  const at::Tensor y = (x - inputMean) / inputStd;
  const at::Tensor z = at::matmul(y, proj.t());
  const at::Tensor o = outputMean + z * outputStd;
  return at::cat({sink.reshape({1, -1}), o.slice(0, 1)}, 0);
}

at::Tensor H3Conditioner::mropePositions(int64_t seqLen, const std::vector<qwen3vl::Qwen3VLPositions::Span>& spans) {
  return qwen3vl::Qwen3VLPositions::mrope(seqLen, spans);
}

H3Conditioner::Output H3Conditioner::encode(const std::string& prompt, const std::vector<H3Prompt::Reference>& references,
                                            const std::vector<at::Tensor>& images,
                                            const std::optional<std::vector<std::string>>& pieces,
                                            const std::string& pictureLabel, const Phase& phase) const {
  const auto imageRefs = std::count(references.begin(), references.end(), H3Prompt::Reference::image);
  // Only image references use up an image; surplus images are accepted and ignored, because the
  // loop below stops at imageRefs.
  if (static_cast<int64_t>(images.size()) < imageRefs)
    throw std::invalid_argument("H3 conditioner: " + std::to_string(imageRefs) + " image references but " +
                                std::to_string(images.size()) + " images");
  const std::vector<H3Prompt::Item> items = H3Prompt::present(prompt, references, *tokenizer, pieces, pictureLabel);
  auto start = Clock::now();

  std::vector<Image> encoded;
  for (int64_t k = 0; k < imageRefs; ++k) {
    const auto pre = qwen3vl::Qwen3VLImage::preprocess(images[static_cast<size_t>(k)]);
    auto out = (*vision)(pre.patches, pre.grid);
    encoded.push_back({out.merged, out.deepstack, pre.grid});
  }
  // The forced evaluation happens only when someone listens, so that the reported time includes
  // the vision work.
  if (phase) {
    std::vector<at::Tensor> all;
    for (const Image& im : encoded) {
      all.push_back(im.merged);
      all.insert(all.end(), im.deepstack.begin(), im.deepstack.end());
    }
    core::eval(all);
    phase("vision", support::secondsSince(start));
    start = Clock::now();
  }

  // Rows in prompt order: runs of token embeddings and each image's visual tokens.
  std::vector<at::Tensor> rows;
  // Consecutive tokens are gathered and embedded in one call, flushed before each image and once
  // after the loop. r counts the rows so far: 5 tokens, an image of 4 rows and 3 tokens give a
  // span starting at 5 and a total of 12.
  std::vector<int64_t> pending;
  std::vector<qwen3vl::Qwen3VLPositions::Span> spans;
  int64_t r = 0;
  for (const H3Prompt::Item& item : items) {
    if (item.kind == H3Prompt::Item::Kind::token) {
      pending.push_back(item.value);
      ++r;
      continue;
    }
    if (!pending.empty()) rows.push_back(text->embed(pending));
    pending.clear();
    const Image& im = encoded.at(static_cast<size_t>(item.value));
    rows.push_back(im.merged.to(at::kFloat));
    spans.push_back({r, im.merged.size(0), im.grid});
    r += im.merged.size(0);
  }
  if (!pending.empty()) rows.push_back(text->embed(pending));
  const at::Tensor hidden = at::cat(rows, 0);

  Output out;
  // Rows are tagged 1, except each image's rows and one neighbour on either side, which get 0. A
  // span of 4 rows starting at 5 clears rows 4 to 9; the clamps cover an image at either end of
  // the sequence.
  out.tags.assign(static_cast<size_t>(r), 1);
  for (const auto& s : spans)
    std::fill(out.tags.begin() + std::max<int64_t>(0, s.start - 1), out.tags.begin() + std::min(s.start + s.size + 1, r),
              0);
  std::optional<at::Tensor> visualRows;
  std::vector<at::Tensor> deepstack;
  if (!spans.empty()) {
    out.positions = mropePositions(r, spans);
    std::vector<int32_t> visual;
    for (const auto& s : spans)
      for (int64_t j = 0; j < s.size; ++j) visual.push_back(static_cast<int32_t>(s.start + j));
    visualRows = at::tensor(visual, at::kInt);
    // Each level joins the features of all images in encoding order, while visualRows follows
    // prompt order. The two line up only if the items name the images in ascending order, each
    // exactly once.
    for (size_t level = 0; level < encoded.front().deepstack.size(); ++level) {
      std::vector<at::Tensor> parts;
      for (const Image& im : encoded) parts.push_back(im.deepstack.at(level));
      deepstack.push_back(at::cat(parts, 0));
    }
  }

  if (!connector) {
    out.context = (*text)(hidden, out.positions, visualRows, deepstack);
    core::Cancellation::check();
  } else {
    // Taps count layers from one and the trace from zero, hence the - 1 here and in the lookup
    // below.
    qwen3vl::Qwen3VLText::Trace trace({pH3Taps[0] - 1, pH3Taps[1] - 1, pH3Taps[2] - 1, pH3Taps[3] - 1});
    const at::Tensor last = (*text)(hidden, out.positions, visualRows, deepstack, &trace);
    core::Cancellation::check();
    std::vector<at::Tensor> taps;
    for (int64_t k : pH3Taps) taps.push_back(trace.layers.at(k - 1).to(at::kFloat));
    // The normalised final state goes after the tapped layers. All are joined along the width, so
    // their order has to match the columns of the connector's input statistics and projection.
    taps.push_back(text->finalNorm(last).to(at::kFloat));
    out.context = (*connector)(at::cat(taps, -1));
  }
  if (phase) {
    core::eval(out.context);
    phase("text", support::secondsSince(start));
  }
  return out;
}

}  // namespace h3
