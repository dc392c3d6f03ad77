/*
 * Turns a prompt, with or without images, into the hidden states the transformer takes as context.
 * tokenize builds the chat text and its ids, and encode runs them through the text tower and drops
 * the system turn. With images, each pad id is replaced by that image's vision rows before the
 * tower runs; those rows are removed from the result and their places are kept as slots. The
 * vision tower is built on first use and then kept, so text-only use never loads it.
 */
#include "QwenImage/QwenImageText.hpp"

#include <stdexcept>

#include "Qwen3VL/Qwen3VLImage.hpp"
#include "Qwen3VL/Qwen3VLPositions.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"

namespace qwenimage {

qwen3vl::Qwen3VLTextConfig QwenImageText::config() {
  qwen3vl::Qwen3VLTextConfig c;
  c.heads = 32;
  return c;
}

QwenImageText::QwenImageText(const core::Checkpoint& checkpoint, const std::string& tokenizerDirectory,
                             core::Int8Storage storage)
    : tokenizer_(tokenizerDirectory),
      model_(checkpoint, config(), at::kFloat, storage),
      checkpointPath_(checkpoint.path()) {}

QwenImageText::~QwenImageText() = default;

const qwen3vl::Qwen3VLVision& QwenImageText::vision() const {
  if (!vision_) {
    // Opens the checkpoint again from the stored path, so the one passed to the constructor need
    // not stay alive.
    vision_ = std::make_unique<qwen3vl::Qwen3VLVision>(core::Checkpoint(checkpointPath_, "model."),
                                                        qwen3vl::Qwen3VLVisionConfig{}, at::kFloat);
  }
  return *vision_;
}

std::vector<int64_t> QwenImageText::tokenize(const std::string& prompt, int64_t images) const {
  return tokenize(tokenizer_, prompt, images);
}

std::vector<int64_t> QwenImageText::tokenize(const core::BPETokenizer& tokenizer, const std::string& prompt,
                                             int64_t images) {
  // An empty prompt becomes one space, so the user turn is never without content.
  const std::string text = prompt.empty() ? " " : prompt;
  // A prompt that already starts with the chat marker is encoded as written. No image pads are
  // added to it, so it must bring its own, which checkImagePads verifies.
  if (text.rfind("<|im_start|>", 0) == 0) return tokenizer.encode(text);
  std::string content;
  for (int64_t k = 1; k <= images; ++k) {
    if (k > 1) content += " ";
    content += "<image" + std::to_string(k) + "><|vision_start|><|image_pad|><|vision_end|>";
  }
  content += text;
  std::string chat = chatTemplate;
  // The search resumes after the inserted content, so a "{}" typed in the prompt stays as text and
  // cannot be replaced again without end.
  for (size_t at = chat.find("{}"); at != std::string::npos; at = chat.find("{}", at + content.size())) {
    chat.replace(at, 2, content);
  }
  return tokenizer.encode(chat);
}

void QwenImageText::checkImagePads(const std::vector<int64_t>& ids, size_t images) {
  int64_t pads = 0;
  for (int64_t id : ids) pads += id == imagePad ? 1 : 0;
  // Surplus pads are accepted; encode treats those beyond the last image as ordinary tokens.
  if (pads < static_cast<int64_t>(images)) {
    throw std::invalid_argument("the prompt holds " + std::to_string(pads) + " image pad(s) for " +
                                std::to_string(images) + " image(s)");
  }
}

int64_t QwenImageText::cut(const std::vector<int64_t>& ids) {
  int seen = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The second marker opens the user turn in the template, so everything before it is the system
    // turn. Markers at 0 and 12 give 12; a single marker gives 0 and nothing is cut.
    if (ids[i] == imStart && ++seen == 2) return static_cast<int64_t>(i);
  }
  return 0;
}

at::Tensor QwenImageText::encode(const std::vector<int64_t>& ids) const {
  const at::Tensor h = model_(model_.embed(ids));
  core::Cancellation::check();
  const int64_t from = cut(ids);
  return h.narrow(0, from, h.size(0) - from).to(at::kFloat).contiguous();
}

QwenImageText::Encoded QwenImageText::encode(const std::vector<int64_t>& ids,
                                             const std::vector<at::Tensor>& images) const {
  checkImagePads(ids, images.size());
  Encoded out;
  std::vector<qwen3vl::Grid> grids;
  for (const auto& image : images) {
    const auto pre = qwen3vl::Qwen3VLImage::preprocess(image);
    auto visual = vision()(pre.patches, pre.grid);
    // Evaluates each image's features before the next image is processed.
    core::eval(visual.merged);
    core::eval(visual.deepstack);
    out.merged.push_back(visual.merged);
    out.deepstack.push_back(std::move(visual.deepstack));
    grids.push_back(pre.grid);
  }
  core::Cancellation::check();

  std::vector<at::Tensor> pieces;
  std::vector<int64_t> pending, starts;
  std::vector<qwen3vl::Qwen3VLPositions::Span> spans;
  // j counts rows in the expanded sequence, where an image takes as many rows as its vision
  // output, and i is the next image to place. An image of 100 rows whose pad is at j = 20 moves
  // the following token to 120.
  int64_t j = 0;
  size_t i = 0;
  // Embeds the text gathered since the last image in one call. It must run before image rows are
  // added, and once after the loop, or the pieces would be out of order or lack the tail.
  auto flush = [&] {
    if (pending.empty()) return;
    pieces.push_back(model_.embed(pending));
    pending.clear();
  };
  for (int64_t id : ids) {
    if (id == imStart) starts.push_back(j);
    if (id == imagePad && i < images.size()) {
      flush();
      const at::Tensor& rows = out.merged[i];
      pieces.push_back(rows.to(at::kFloat));
      spans.push_back({j, rows.size(0), grids[i]});
      j += rows.size(0);
      ++i;
      continue;
    }
    pending.push_back(id);
    ++j;
  }
  flush();
  const int64_t length = j;
  out.positions = qwen3vl::Qwen3VLPositions::mrope(length, spans);

  std::optional<at::Tensor> visualRows;
  if (!spans.empty()) {
    std::vector<int32_t> rows;
    for (const auto& span : spans) {
      for (int64_t r = span.start; r < span.start + span.size; ++r) rows.push_back(static_cast<int32_t>(r));
    }
    visualRows = at::tensor(rows, at::kInt);
  }
  std::vector<at::Tensor> deepstack;
  // The level count comes from the first image, so every image must have as many. Parts are joined
  // in image order, which matches the order of visualRows.
  const size_t levels = out.deepstack.empty() ? 0 : out.deepstack.front().size();
  for (size_t l = 0; l < levels; ++l) {
    std::vector<at::Tensor> parts;
    for (const auto& perImage : out.deepstack) parts.push_back(perImage[l]);
    deepstack.push_back(at::cat(parts, 0));
  }
  const at::Tensor h = model_(at::cat(pieces, 0), out.positions, visualRows, deepstack);
  core::Cancellation::check();

  std::vector<bool> keep(static_cast<size_t>(length), true);
  // The cut uses starts, which holds expanded positions; cut(ids) would give an index into the
  // unexpanded ids.
  if (starts.size() >= 2) {
    for (int64_t r = 0; r < starts[1]; ++r) keep[static_cast<size_t>(r)] = false;
  }
  for (const auto& span : spans) {
    for (int64_t r = span.start; r < span.start + span.size; ++r) keep[static_cast<size_t>(r)] = false;
    // Counts only kept rows, and earlier images are already cleared, so slots index the final
    // context. With the user turn at 3 and images at rows 6 to 9 and 12 to 15, the slots are 3 and
    // 5.
    int64_t before = 0;
    for (int64_t r = 0; r < span.start; ++r) before += keep[static_cast<size_t>(r)] ? 1 : 0;
    out.slots.push_back(before);
  }
  std::vector<int32_t> kept;
  for (int64_t r = 0; r < length; ++r) {
    if (keep[static_cast<size_t>(r)]) kept.push_back(static_cast<int32_t>(r));
  }
  out.context = h.index_select(0, at::tensor(kept, at::kInt).to(at::kLong)).to(at::kFloat);
  return out;
}

}  // namespace qwenimage
