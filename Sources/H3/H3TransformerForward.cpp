// One denoiser evaluation: times, per-token modulation rows, rotary tables, the embedded
// sequence, the main blocks (with the first-block cache), the final layer and the heads.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "H3/H3AttentionTrace.hpp"
#include "H3/H3BlockTrace.hpp"
#include "H3/H3Control.hpp"
#include "H3/H3FusedOps.hpp"
#include "H3/H3Pack.hpp"
#include "H3/H3Profile.hpp"
#include "H3/H3Transformer.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FactoredLinear.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

using Kind = H3Layout::Kind;

[[noreturn]] void callerError(const std::string& what) { throw std::invalid_argument("H3 forward: " + what); }

// Text belongs to neither group. Both embed and the row index below handle text first, so a new
// kind must be added to one of these two lists, or embed would draw its rows from the audio input.
bool videoLike(Kind k) { return k == Kind::cond || k == Kind::refImage || k == Kind::video; }
bool audioLike(Kind k) { return k == Kind::condAudio || k == Kind::refAudio || k == Kind::audio; }

}  // namespace

// Builds the sequence by walking the layout with one cursor for video rows and one for audio rows.
// Reference rows are put in front of the latent's own rows, so the layout must list its reference
// segments before the generated one. With 100 reference rows and 400 latent rows, the first 100
// rows taken are references and the latent starts at cursor 100.
at::Tensor H3Transformer::embed(const at::Tensor& video, const std::optional<at::Tensor>& audio,
                                const Conditioning& conditioning, const H3Layout& layout) const {
  at::Tensor videoRows = H3Pack::patchify(video.to(at::kFloat));
  if (conditioning.refVideoRows) videoRows = at::cat({conditioning.refVideoRows->to(at::kFloat), videoRows}, 0);
  videoRows = (*videoPatchProj)(videoRows).to(dtype);
  std::optional<at::Tensor> audioRows;
  // Without an audio projection the audio input is ignored here. A layout that still holds a
  // non-empty audio segment then fails in the loop below.
  if (audio && audioPatchProj) {
    at::Tensor rows = H3Pack::packAudio(audio->to(at::kFloat));
    if (conditioning.refAudioRows) rows = at::cat({conditioning.refAudioRows->to(at::kFloat), rows}, 0);
    audioRows = (*audioPatchProj)(rows).to(dtype);
  }
  int64_t vCursor = 0, aCursor = 0;
  std::vector<at::Tensor> pieces;
  for (const auto& seg : layout.segments) {
    const int64_t n = seg.count();
    if (seg.kind == Kind::text) {
      // Text has no cursor: the whole conditioning text goes into each text segment, so its row
      // count must match exactly.
      if (conditioning.text.size(0) != n)
        callerError("text of " + std::to_string(conditioning.text.size(0)) + " rows for a text segment of " +
                    std::to_string(n));
      pieces.push_back(conditioning.text.to(dtype));
    } else if (videoLike(seg.kind)) {
      if (vCursor + n > videoRows.size(0)) callerError("the layout needs more video rows than given");
      pieces.push_back(videoRows.slice(0, vCursor, vCursor + n));
      vCursor += n;
    } else {
      // An empty audio segment is passed over before the check, so it is accepted even when there
      // are no audio rows at all.
      if (n == 0) continue;
      if (!audioRows || aCursor + n > audioRows->size(0)) callerError("the layout needs more audio rows than given");
      pieces.push_back(audioRows->slice(0, aCursor, aCursor + n));
      aCursor += n;
    }
  }
  // Rows left over mean that the layout was built for other sizes. Without this check the tail of
  // the latent would be dropped silently and the error would surface only at unpatchify, or not at
  // all for references.
  if (vCursor != videoRows.size(0) || (audioRows && aCursor != audioRows->size(0)))
    callerError("the layout does not use every video and audio row");
  return at::cat(pieces, 0);
}

// Runs one block: modulated attention, then a modulated MLP, each added back through a gate. The
// adaln layer writes 18 x hidden values per time pair, reshaped to three rows (video, text, audio)
// of six parts. Two pairs therefore give a table of 6 rows, and rowIndex names the table row that
// each token uses.
at::Tensor H3Transformer::runBlock(const Block& block, const at::Tensor& x, const at::Tensor& temb,
                                   const at::Tensor& rowIndex, int64_t pairs,
                                   const std::pair<at::Tensor, at::Tensor>& rope) {
  const int64_t h = config.hidden;
  at::Tensor m = (*block.adaln)(temb).reshape({3 * pairs, 6 * h});
  std::vector<at::Tensor> parts;
  // Parts 0 to 2 serve the attention half and parts 3 to 5 the MLP half; parts 2 and 5 are the
  // gates. The order is fixed by the trained weights.
  for (int64_t i = 0; i < 6; ++i) parts.push_back(m.slice(1, i * h, (i + 1) * h).to(dtype).contiguous());
  H3Profile::mark("adaln", parts, 0);
  at::Tensor n = fusedModulate(core::rmsNorm(x, block.norm1, config.eps), parts[1], parts[0], rowIndex);
  H3Profile::mark("modulate", {n}, 0);
  at::Tensor a = attention(block.attn, n, rope);
  at::Tensor y = fusedGatedAdd(x, a, parts[2], rowIndex);
  H3Profile::mark("residual", {y}, 0);
  // The second norm reads y, which already includes the attention result, and not the block's
  // input x.
  n = fusedModulate(core::rmsNorm(y, block.norm2, config.eps), parts[4], parts[3], rowIndex);
  H3Profile::mark("modulate", {n}, 0);
  at::Tensor f = block.mlp(n);
  y = fusedGatedAdd(y, f, parts[5], rowIndex);
  H3Profile::mark("residual", {y}, 0);
  core::eval(y);
  return y;
}

// Adds the control branch's contribution after tower block b, or returns x unchanged if b is not a
// patched layer. The position i in patch.layers selects the control block and its projection: with
// layers 0, 10 and 20, tower block 10 uses control block 1. The stream is filled when i is 0, so
// the tower must reach the first listed layer before the others.
at::Tensor H3Transformer::controlLayer(int64_t b, const at::Tensor& x, const at::Tensor& x0, const at::Tensor& weights,
                                       std::optional<at::Tensor>& stream, const at::Tensor& temb,
                                       const at::Tensor& rowIndex, int64_t pairs,
                                       const std::pair<at::Tensor, at::Tensor>& rope, const H3Layout& layout,
                                       Trace* trace) {
  const H3Control& patch = *control->model;
  const auto found = std::find(patch.layers.begin(), patch.layers.end(), b);
  if (found == patch.layers.end()) return x;
  const auto i = static_cast<size_t>(found - patch.layers.begin());
  at::Tensor c = i == 0 ? patch.start(x0, control->rows, layout) : *stream;
  // The control block always attends densely: the sparse and routed plans belong to the tower.
  auto vsa = std::exchange(activeVSA, nullptr);
  auto route = std::exchange(activeRoute, nullptr);
  auto rotation = std::exchange(activeRotation, std::nullopt);
  c = runBlock(patch.blocks[i], c, temb, rowIndex, pairs, rope);
  activeVSA = std::move(vsa);
  activeRoute = std::move(route);
  activeRotation = std::move(rotation);
  // The stream keeps the control block's raw output. Projection, row weights and strength affect
  // just what is added to the tower, not what the next control block starts from.
  stream = c;
  at::Tensor skip = (*patch.afterProj[i])(c) * weights;
  if (control->strength != 1.0f) skip = skip * control->strength;
  if (i == 0 && trace) trace->controlSkip = skip;
  at::Tensor y = x + skip.to(x.scalar_type());
  core::eval(y);
  return y;
}

// Checks the inputs, runs the tower and returns the negated head outputs. The audio result is
// present exactly when audio was given and the model has an audio head. The input checks come
// before forwardCalls and the plans are touched, so a rejected call does not use up a call number.
std::pair<at::Tensor, std::optional<at::Tensor>> H3Transformer::forwardStreams(
    const at::Tensor& video, const std::optional<at::Tensor>& audio, float sigma, const Conditioning& conditioning,
    const H3Layout& layout, float shiftVideo, float shiftAudio, bool audioHeld, Trace* trace) {
  if (video.dim() != 5 || video.size(0) != 1) callerError("video latent " + core::shapeText(video) + " is not [1, C, T, H, W]");
  // The heads work on 2 x 2 patches, so height and width are halved below; an odd size would lose
  // a row or column.
  if (video.size(3) % 2 || video.size(4) % 2) callerError("odd latent height or width " + core::shapeText(video));
  auto videoSeg = layout.segment(Kind::video);
  if (!videoSeg) callerError("the layout has no video segment");
  auto audioSeg = layout.segment(Kind::audio);
  const bool audioHead = audio && audioOut;
  if (audioHead && !audioSeg) callerError("audio given but the layout has no audio segment");
  auto textSeg = layout.segment(Kind::text);
  if (textSeg && static_cast<int64_t>(conditioning.textTags.size()) < textSeg->count())
    callerError(std::to_string(conditioning.textTags.size()) + " text tags for " + std::to_string(textSeg->count()) +
                " text rows");
  // When the cache reuses a result, the loop ends after block 0 and the control additions of the
  // later blocks would not be computed.
  if (control && firstBlockCache != 0) callerError("a control run needs the first-block cache off");
  // A text row reads its pair's video row (tag 0, image rows) or text row (tag 1); 2 would read
  // the audio row.
  if (textSeg) {
    for (int64_t k = 0; k < textSeg->count(); ++k) {
      const int tag = conditioning.textTags[static_cast<size_t>(k)];
      if (tag != 0 && tag != 1) {
        callerError("text tag " + std::to_string(tag) + " at text row " + std::to_string(k) +
                    ", expected 0 (image) or 1 (text)");
      }
    }
  }

  // 1-2. Times and per-token modulation rows.
  TimeStage st = timeStage(sigma, shiftVideo, shiftAudio, audioHeld, layout);
  const auto pairs = static_cast<int64_t>(st.pairs.size());
  at::Tensor rowIndex = at::zeros({layout.seqLen}, at::kInt);
  int32_t* rows = rowIndex.data_ptr<int32_t>();
  for (size_t s = 0; s < layout.segments.size(); ++s) {
    const auto& seg = layout.segments[s];
    // Each time pair owns three consecutive table rows. For pair 1 the base is 3, so video tokens
    // read row 3, text tokens with tag 1 read row 4 and audio tokens read row 5.
    const auto base = static_cast<int32_t>(3 * st.segmentPair[s]);
    for (int64_t i = seg.start; i < seg.stop; ++i) {
      if (seg.kind == Kind::text) rows[i] = base + conditioning.textTags[static_cast<size_t>(i - seg.start)];
      else rows[i] = audioLike(seg.kind) ? base + 2 : base;
    }
  }
  // The index is used to pick from a table of 3 * pairs rows, so with 2 pairs the valid values are
  // 0 to 5.
  for (int64_t i = 0; i < layout.seqLen; ++i)
    if (rows[i] < 0 || rows[i] >= 3 * pairs) callerError("text tag outside 0 ... 2");

  // 3. Trace records.
  if (trace) {
    trace->timePairs = st.pairs;
    trace->timeEmb = st.temb;
    if (!blocks.empty()) {
      if (auto* f = dynamic_cast<core::FactoredLinear*>(blocks[0].adaln.get())) trace->block0AdalnMid = (*f->b())(st.temb);
      trace->block0Adaln = (*blocks[0].adaln)(st.temb);
    }
    trace->finalAdaln = (*finalAdaln)(st.temb);
  }

  // 4. Rotary tables; the capture notes the layout of its call.
  auto rope = ropeTable(layout);
  // This compares the call number before it is raised below, so the capture and the block trace
  // number the same forward alike.
  if (capture() && capture()->call == forwardCalls) captureLayout = layout;

  // 5-6. Block-sparse and time-routed plans.
  selectPlans(layout, sigma, shiftVideo);

  // 7. Embedding.
  const int64_t call = forwardCalls;
  // Raised before the embedding, so a forward that fails from here on still counts as a call.
  forwardCalls += 1;
  H3AttentionTrace::begin(sigma, layout.seqLen);
  H3Profile::start();
  at::Tensor x = embed(video, audio, conditioning, layout);
  if (trace) trace->blockIn = x;
  H3Profile::mark("embed", {x}, 0);
  std::unique_ptr<H3BlockTrace> blockTrace = H3BlockTrace::make(layout, sigma, call);
  H3Profile::skipToNow();
  if (blockTrace) {
    blockTrace->observe(x, "block_in");
    H3Profile::skipToNow();
  }

  // 8. Control preparation: the hints are weighted per row and start from the embedded rows.
  std::optional<at::Tensor> controlWeights, x0, controlStream;
  if (control) {
    controlWeights = H3Control::rowWeights(control->weights, layout, dtype);
    x0 = x;
  }

  // 9. Main blocks.
  std::optional<at::Tensor> h0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    H3AttentionTrace::block(static_cast<int64_t>(b));
    // Cancelling leaves the loop without an exception. The final layer still runs on the x reached
    // so far, so the velocities of a cancelled call are not a full evaluation, and the block cache
    // keeps its earlier contents.
    if (core::Cancellation::isCancelled()) break;
    // The test sits before block 1 because it needs block 0's fresh output, which is always
    // computed.
    if (b == 1 && firstBlockCache > 0 && h0) {
      // A cached output of another shape comes from a different sequence and cannot be compared.
      if (!fbcCache || fbcCache->first.sizes() != h0->sizes()) {
        std::cout << "  first block cache: no previous forward -> compute" << std::endl;
      } else {
        at::Tensor now = h0->to(at::kFloat), before = fbcCache->first.to(at::kFloat);
        // The relative change is the mean absolute difference over the mean absolute old value. A
        // mean difference of 0.05 against a mean of 1.0 gives 0.05, which is reused under a
        // threshold of 0.08 and recomputed under 0.04.
        float rel = ((now - before).abs().mean() / before.abs().mean()).item<float>();
        bool reuse = rel < firstBlockCache;
        char line[128];
        std::snprintf(line, sizeof line, "  first block cache: change %.4f -> %s", static_cast<double>(rel),
                      reuse ? "reuse blocks 1-49" : "compute");
        std::cout << line << std::endl;
        if (reuse) {
          // The cached residual is the last block's output minus the first block's, so adding it
          // to the new first output stands in for the skipped blocks. Leaving the loop here also
          // skips the cache update, so later forwards are still compared with the last fully
          // computed one and small changes cannot add up unnoticed.
          x = (now + fbcCache->second).to(x.scalar_type());
          core::eval(x);
          break;
        }
      }
    }
    captureBlock.reset();
    if (captureLayout && capture() && capture()->block == static_cast<int64_t>(b)) captureBlock = b;
    x = runBlock(blocks[b], x, st.temb, rowIndex, pairs, rope);
    if (control)
      x = controlLayer(static_cast<int64_t>(b), x, *x0, *controlWeights, controlStream, st.temb, rowIndex, pairs, rope,
                       layout, trace);
    if (trace && trace->keep.count(static_cast<int64_t>(b))) trace->blockOuts[static_cast<int64_t>(b)] = x;
    H3Profile::block(static_cast<int64_t>(b));
    if (blockTrace && (b == 0 || b == 12 || b == 24 || b == 49)) {
      char name[16];
      std::snprintf(name, sizeof name, "block_%02d", static_cast<int>(b));
      blockTrace->observe(x, name);
      H3Profile::skipToNow();
    }
    if (b == 0) h0 = x;
    if (b + 1 == blocks.size() && firstBlockCache > 0 && h0) {
      // The difference is taken in 32-bit floats because the two outputs can be close, and a
      // narrower type would lose most of it.
      at::Tensor residual = x.to(at::kFloat) - h0->to(at::kFloat);
      core::eval(residual);
      fbcCache = std::make_pair(*h0, residual);
    }
  }
  captureBlock.reset();

  // 10. Final-hidden hook.
  const size_t videoPair = static_cast<size_t>(
      std::lower_bound(st.pairs.begin(), st.pairs.end(), st.video) - st.pairs.begin());
  if (onFinalHidden) onFinalHidden(sigma, x.slice(0, videoSeg->start, videoSeg->stop), st.temb[static_cast<int64_t>(videoPair)]);

  // 11. Final layer and heads.
  at::Tensor mod = (*finalAdaln)(st.temb);
  // The final layer has one row per time pair with no split by modality, so its rows are indexed
  // by the pair itself and not by 3 * pair.
  at::Tensor shift = mod.slice(1, 0, config.hidden), scale = mod.slice(1, config.hidden, 2 * config.hidden);
  // A segment's rows all share one time pair here, so a single shift and scale row is broadcast
  // over them. The scale is an offset from 1: a value of 0 leaves the normalised rows as they are.
  // The result is a 32-bit float, the type the heads are loaded in.
  auto headRows = [&](const H3Layout::Segment& seg, size_t pair) {
    at::Tensor n = core::rmsNorm(x.slice(0, seg.start, seg.stop), finalNorm, config.eps);
    const auto row = static_cast<int64_t>(pair);
    return (n * (1 + scale[row]) + shift[row]).to(at::kFloat);
  };
  const auto pddHeads = pdd ? pdd->heads(sigma) : std::nullopt;
  // A PDD head blended with the tower's own by the bank's head strength.
  auto headed = [&](const core::LinearPtr& own, const H3PDD::Head& head, const at::Tensor& rows) {
    at::Tensor y = head(rows);
    // At full strength the tower's own head need not run. Otherwise the result is interpolated: a
    // strength of 0.5 gives the midpoint of the two heads.
    if (pdd->headStrength == 1.0f) return y;
    at::Tensor base = (*own)(rows);
    return base + (y - base) * pdd->headStrength;
  };
  at::Tensor xv = headRows(*videoSeg, videoPair);
  at::Tensor out;
  // An image head for this sigma takes precedence over a PDD head, and the tower's own head is
  // used when neither applies.
  if (auto head = imageHead(sigma)) out = core::linearForward(xv, head->first, head->second);
  else if (pddHeads) out = headed(videoOut, pddHeads->first, xv);
  else out = (*videoOut)(xv);
  const int64_t t = video.size(2), hh = video.size(3) / 2, ww = video.size(4) / 2;
  at::Tensor videoVelocity = H3Pack::unpatchify(out, t, hh, ww, config.latentsDim);
  std::optional<at::Tensor> audioVelocity;
  if (audioHead) {
    TimePair pair = audioHeld ? TimePair{1, 1} : st.audio;
    // The binary search relies on st.pairs being sorted and containing this pair; for held audio
    // that is the fixed pair {1, 1} rather than st.audio.
    auto found = std::lower_bound(st.pairs.begin(), st.pairs.end(), pair);
    at::Tensor xa = headRows(*audioSeg, static_cast<size_t>(found - st.pairs.begin()));
    at::Tensor rowsOut = pddHeads ? headed(audioOut, pddHeads->second, xa) : (*audioOut)(xa);
    audioVelocity = H3Pack::unpackAudio(rowsOut, 2);
  }
  std::vector<at::Tensor> finals = {videoVelocity};
  if (audioVelocity) finals.push_back(*audioVelocity);
  H3Profile::mark("final", finals, 0);
  H3Profile::report(layout.seqLen);
  if (blockTrace) blockTrace->finish();
  if (audioVelocity) return {-videoVelocity, -*audioVelocity};
  return {-videoVelocity, std::nullopt};
}

// The check on audioOut makes the dereference below valid: with audio passed in and a head
// present, forwardStreams always fills its second result.
std::pair<at::Tensor, at::Tensor> H3Transformer::forward(const at::Tensor& video, const at::Tensor& audio, float sigma,
                                                         const Conditioning& conditioning, const H3Layout& layout,
                                                         float shiftVideo, float shiftAudio, bool audioHeld,
                                                         Trace* trace) {
  if (!audioOut) callerError("the model has no audio head");
  auto [v, a] = forwardStreams(video, audio, sigma, conditioning, layout, shiftVideo, shiftAudio, audioHeld, trace);
  return {v, *a};
}

// Runs the same path with no audio and both shifts at 1, and keeps just the video velocity.
at::Tensor H3Transformer::forwardImage(const at::Tensor& video, float sigma, const Conditioning& conditioning,
                                       const H3Layout& layout, Trace* trace) {
  if (audioOut) callerError("image mode needs a tower without an audio head");
  if (layout.audioT != 0) callerError("image mode needs a layout without audio");
  return forwardStreams(video, std::nullopt, sigma, conditioning, layout, 1, 1, false, trace).first;
}

// Wraps forward for audio carried at another scale. The carried latent is multiplied by h / s
// before the call, and the returned audio velocity mixes that latent with the model's output. With
// audioScale 2, s 0.5 and h 0.25, the input is halved and the result is -a + 1.25 * vAudio. A
// scale of 1 passes the audio through untouched.
std::pair<at::Tensor, at::Tensor> H3Transformer::operator()(const at::Tensor& video, const at::Tensor& carriedAudio,
                                                            float sigma, float audioScale,
                                                            const Conditioning& conditioning, const H3Layout& layout,
                                                            float shiftVideo, float shiftAudio, bool audioHeld,
                                                            Trace* trace) {
  if (audioScale == 1)
    return forward(video, carriedAudio, sigma, conditioning, layout, shiftVideo, shiftAudio, audioHeld, trace);
  // The floor keeps the division by s finite when sigma is 0. The forward itself still receives
  // the unclamped sigma.
  const float s = std::max(sigma, 1e-6f);
  const float h = H3Schedule::timeShift(s, shiftVideo, shiftAudio);
  at::Tensor a = carriedAudio * (h / s);
  auto [vVideo, vAudio] = forward(video, a, sigma, conditioning, layout, shiftVideo, shiftAudio, audioHeld, trace);
  return {vVideo, (1 - audioScale) * a + ((audioScale - 1) * h + 1) * vAudio};
}

// Projects the text to the hidden width and runs the refiner blocks as plain residual blocks.
// Unlike runBlock there is no time modulation, no gate and no rotary table, so no sigma enters the
// result.
at::Tensor H3Transformer::refineText(const at::Tensor& text) {
  at::Tensor x = (*conditionProj)(text.to(dtype));
  for (const auto& b : refiner) {
    x = x + attention(b.attn, core::rmsNorm(x, b.norm1, config.eps), std::nullopt);
    x = x + b.mlp(core::rmsNorm(x, b.norm2, config.eps));
  }
  return core::rmsNorm(x, refinerNorm, config.eps);
}

}  // namespace h3
