/*
 * Runs the sampling loop that turns prompt ids into audio frames, with the helpers that seed,
 * guide and sample it. generate prefills a cache of two rows, conditional first and unconditional
 * second, then samples a frame's codebook-0 token from the global state and codebooks 1 to 7 from
 * the depth decoder. The sum of the frame's code embeddings goes back through forward to give the
 * next state. Random draws come from one generator in a fixed order, so moving or skipping a draw
 * changes what is sampled after it.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "MiniMaxMusic/Music3AR.hpp"
#include "MiniMaxMusic/Music3Error.hpp"
#include "MiniMaxMusic/Music3Prompt.hpp"
#include "VelmoraCore/Blake2b.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/TorchCUDAGenerator.hpp"

namespace music3 {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// The k-th largest value (k clamped to 1...n).
float kthLargest(const float* x, int64_t n, int64_t k) {
  // nth_element reorders its input, so it gets a copy. In ascending order the k-th largest is at n
  // - k: with n = 5 and k = 2 that is index 3.
  std::vector<float> v(x, x + n);
  const int64_t kk = std::clamp<int64_t>(k, 1, n);
  std::nth_element(v.begin(), v.begin() + (n - kk), v.end());
  return v[n - kk];
}

// The exponential race over the top-k softmax of x: argmax of p / q.
int32_t sampleRace(std::vector<float> x, int64_t k, const float* q) {
  const int64_t n = static_cast<int64_t>(x.size());
  // NaN would break the ordering nth_element relies on, and an infinite maximum would make x - top
  // NaN below, so both become finite first.
  for (float& v : x) {
    if (std::isnan(v)) v = -1e9f;
    else if (v == kInf) v = 1e9f;
    else if (v == -kInf) v = -1e9f;
  }
  const float threshold = kthLargest(x.data(), n, k);
  float top = -kInf;
  for (float& v : x) {
    // Values equal to the threshold stay, so ties can leave more than k candidates.
    if (v < threshold) v = -kInf;
    top = std::max(top, v);
  }
  std::vector<float> p(n);
  float sum = 0;
  // Subtracting the maximum caps the exponent at 0, so exp cannot overflow; dropped entries become
  // exp(-inf) = 0.
  for (int64_t i = 0; i < n; ++i) sum += (p[i] = std::exp(x[i] - top));
  float total = 0;
  for (float& v : p) {
    v = v / sum;
    if (std::isnan(v)) v = 0;
    total += v;
  }
  const float denominator = std::max(total, 1e-12f);
  int32_t best = 0;
  float bestValue = -kInf;
  for (int64_t i = 0; i < n; ++i) {
    // With exponential q, index i wins with probability p[i]. For p = 0.7, 0.3 and q = 2, 0.5 the
    // ratios are 0.35 and 0.6, so index 1 wins. The strict comparison keeps the first of equal
    // ratios.
    const float r = (p[i] / denominator) / q[i];
    if (r > bestValue) {
      bestValue = r;
      best = static_cast<int32_t>(i);
    }
  }
  return best;
}

std::vector<float> row(const at::Tensor& t, int64_t i) {
  at::Tensor r = t.select(0, i).to(at::kFloat).contiguous();
  return {r.data_ptr<float>(), r.data_ptr<float>() + r.numel()};
}

// uncond + cfg * (cond - uncond), positions whose conditional logit is below `threshold` masked.
std::vector<float> guidedVector(const std::vector<float>& cond, const std::vector<float>& uncond, float cfg,
                                std::optional<float> threshold) {
  std::vector<float> out(cond.size());
  for (size_t i = 0; i < cond.size(); ++i) {
    out[i] = (threshold && cond[i] < *threshold) ? -kInf : uncond[i] + cfg * (cond[i] - uncond[i]);
  }
  return out;
}

void checkForced(const Music3AR::ForcedFrame& f, int64_t m) {
  if (f.codes.size() < 8) {
    throw Music3Error("forced frame " + std::to_string(m) + " has " + std::to_string(static_cast<int64_t>(f.codes.size())) +
                      " codes; needs 8");
  }
  // The upper bound is inclusive because generate uses token - 1 as the code: 16384 becomes 16383.
  if (f.token < 0 || f.token > Music3AR::c0Vocab)
    throw Music3Error("forced frame " + std::to_string(m) + ": token " + std::to_string(f.token) + " is outside 0 to 16384");
  for (int k = 1; k < 8; ++k) {
    if (f.codes[k] < 0 || f.codes[k] >= Music3AR::audioVocab)
      throw Music3Error("forced frame " + std::to_string(m) + ": code " + std::to_string(f.codes[k]) + " is outside 0 to 1023");
  }
}

at::Tensor pair(const at::Tensor& rowVector) { return rowVector.view({1, 1, -1}).expand({2, 1, -1}); }

}  // namespace

uint64_t Music3AR::deriveSeed(uint64_t seed, const std::vector<std::string>& texts) {
  std::string message;
  // Bytes are packed low first, whatever the machine's byte order. The length before each text
  // keeps apart lists that join to the same string, such as {"ab", "c"} and {"a", "bc"}.
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((seed >> (8 * i)) & 0xFF));
  for (const std::string& text : texts) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    message += text;
  }
  std::vector<uint8_t> digest = core::Blake2b::hash(message, 8, "minimax-ttm");
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
  // Clearing the top bit keeps the seed non-negative when held as int64_t.
  return value & ~(uint64_t{1} << 63);
}

std::pair<std::vector<int64_t>, std::vector<int64_t>> Music3AR::promptPair(const std::vector<int64_t>& ids) {
  std::vector<int64_t> uncond = ids;
  // The last three ids stay in both rows: of 10 ids the first 7 are replaced. With three or fewer
  // the rows are identical.
  if (ids.size() > 3) std::fill(uncond.begin(), uncond.end() - 3, Music3Prompt::audioCFG);
  return {ids, uncond};
}

at::Tensor Music3AR::guided(const at::Tensor& logits, float cfg) {
  at::Tensor l = logits.to(at::kFloat);
  at::Tensor cond = l.select(0, 0), uncond = l.select(0, 1);
  return uncond + (cond - uncond) * cfg;
}

at::Tensor Music3AR::sampleTopK(const at::Tensor& logits, int64_t k, const at::Tensor& q) {
  // q needs a weight for each logit; this local keeps the converted memory alive while its raw
  // pointer is used.
  at::Tensor weights = q.to(at::kFloat).contiguous();
  return at::scalar_tensor(sampleRace(row(logits.unsqueeze(0), 0), k, weights.data_ptr<float>()), at::kInt);
}

Music3AR::Output Music3AR::generate(const std::vector<int64_t>& ids, const Settings& settings,
                                    const std::optional<std::vector<ForcedFrame>>& force, bool record,
                                    const FrameCallback& progress) const {
  const int64_t frames = std::min<int64_t>(settings.maxFrames, maxFrames);
  const int64_t n = static_cast<int64_t>(ids.size());
  Cache cache = makeCache(n + std::max<int64_t>(frames, 0) + 1);
  at::Tensor t = prefill(ids, cache);
  core::TorchCUDAGenerator generator(deriveSeed(settings.seed, {"ar"}));
  // One pass more than `frames`, since the frame at m = 0 is not kept. A forced run follows its
  // list but still stops once `frames` rows are kept.
  const int64_t limit = force ? static_cast<int64_t>(force->size()) : std::max<int64_t>(frames, 0) + 1;
  Output out;
  std::vector<at::Tensor> kept;
  for (int64_t m = 0; m < limit; ++m) {
    core::Cancellation::check();
    if (force) checkForced((*force)[m], m);
    if (record) out.sampledFrom.push_back(t);
    at::Tensor logits = lmHead->forward(t).to(at::kFloat);
    std::vector<float> cond = row(logits, 0), uncond = row(logits, 1);
    const float threshold = kthLargest(cond.data(), c0Vocab, settings.topK);
    // Drawn even when the token is forced, so the random stream advances as in a free run.
    std::vector<float> u = core::TorchCUDAGenerator::exponential(generator.uniforms(c0Vocab));
    const int64_t own = sampleRace(guidedVector(cond, uncond, settings.cfg, threshold), settings.topK, u.data());
    const int64_t token = force ? (*force)[m].token : own;
    Codes codes{}, ownCodes{};
    // Token 0 ends a free run, so the codes are shifted by one: token 1 is code 0.
    codes[0] = token == 0 ? 0 : token - 1;
    ownCodes[0] = own;
    // The depth positions go in one by one: each attends only to the earlier ones.
    DepthCache depthCache = makeDepthCache(2, codebooks);
    // The first depth step feeds two positions, the global state and the codebook-0 embedding; the
    // later six feed one each, which fills the 8 places.
    at::Tensor positions = at::cat({projection->forward(t).unsqueeze(1),
                                    pair(projection->forward(embedAudio.select(0, codes[0])))}, 1);
    std::vector<at::Tensor> rowParts{t.select(0, 0)};
    for (int64_t k = 1; k < codebooks; ++k) {
      at::Tensor d = depthStep(positions, depthCache);
      rowParts.push_back(d.select(0, 0));
      at::Tensor headLogits = audioHeads[k - 1]->forward(d).to(at::kFloat);
      std::vector<float> e = core::TorchCUDAGenerator::exponential(generator.uniforms(audioVocab));
      ownCodes[k] = sampleRace(guidedVector(row(headLogits, 0), row(headLogits, 1), settings.cfg, std::nullopt),
                               settings.topK, e.data());
      codes[k] = force ? (*force)[m].codes[k] : ownCodes[k];
      // Codebook 7 has no successor to feed. The table has 1024 rows per codebook: code 5 of
      // codebook 2 is row 1 * 1024 + 5 = 1029.
      if (k < codebooks - 1)
        positions = pair(projection->forward(extraEmbedding.select(0, (k - 1) * audioVocab + codes[k])));
    }
    at::Tensor hiddenRow = at::cat(rowParts, 0).view({1, -1});
    core::eval(hiddenRow);
    out.c0.push_back(token);
    out.codes.push_back(codes);
    if (force) out.sampledCodes.push_back(ownCodes);
    // c0 and codes already hold this frame and frame 0, so they outgrow hidden: 5 kept rows ended
    // by token 0 leave 7 entries.
    if (!force && token == 0) break;
    if (m >= 1) kept.push_back(hiddenRow);
    if (progress) progress(static_cast<int64_t>(kept.size()));
    if (static_cast<int64_t>(kept.size()) >= frames) break;
    at::Tensor e = embedAudio.select(0, codes[0]);
    for (int64_t k = 1; k < codebooks; ++k) e = e + extraEmbedding.select(0, (k - 1) * audioVocab + codes[k]);
    e = (e * at::scalar_tensor(0.35355338f, e.scalar_type())).to(at::kBFloat16);
    t = forward(pair(e).contiguous(), cache);
  }
  if (kept.empty()) throw Music3Error("the encoder generated no audio frames");
  out.hidden = at::cat(kept, 0);
  return out;
}

}  // namespace music3
