// Sigma to the (t, r) time pairs of one forward and their embedding rows.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "H3/H3Transformer.hpp"

namespace h3 {

// Time runs opposite to sigma, as t = 1 - sigma, and r is the time at the step's end. Audio
// follows its own shift, so its sigma is derived from the video's. The distinct pairs are embedded
// once each, and segments refer to them by index.
H3Transformer::TimeStage H3Transformer::timeStage(float sigma, float kV, float kA, bool audioHeld,
                                                  const H3Layout& layout) const {
  TimeStage st;
  const float s = std::max(sigma, 1e-6f);
  const float tV = 1 - s;
  // Undoes the video shift to get the raw time, which the next line shifts by kA. Sigma 0.75 with
  // kV = 3 and kA = 5 gives u = 0.5 and sigmaAudio of about 0.833.
  const float u = s / (kV + s * (1 - kV));
  st.sigmaAudio = kA * u / ((kA - 1) * u + 1);
  const float tA = 1 - st.sigmaAudio;
  float rV = tV, rA = tA;
  if (twoTime()) {
    // The next schedule sigma goes through the same two maps. At a next sigma of 0 both r values
    // become 1.
    const float n = endpoint(sigma, runningSigmas);
    rV = 1 - n;
    const float w = n / (kV + (1 - kV) * n);
    rA = 1 - kA * w / ((kA - 1) * w + 1);
  }
  // A NaN sigma, or shifts that break the maps, would reach the time tables as an index.
  for (float v : {tV, rV, tA, rA}) {
    if (!std::isfinite(v))
      throw std::invalid_argument("H3 time stage: sigma " + std::to_string(sigma) + " with shifts " +
                                  std::to_string(kV) + " and " + std::to_string(kA) + " gives no finite time");
  }
  st.video = {tV, rV};
  st.audio = {tA, rA};

  std::vector<TimePair> perSegment;
  for (const auto& seg : layout.segments) {
    switch (seg.kind) {
      case H3Layout::Kind::text:
      case H3Layout::Kind::video: perSegment.push_back(st.video); break;
      // Held audio is marked as finished at time 1, while st.audio keeps the scheduled pair for
      // the caller.
      case H3Layout::Kind::audio: perSegment.push_back(audioHeld ? TimePair{1, 1} : st.audio); break;
      case H3Layout::Kind::cond:
      case H3Layout::Kind::refImage: {
        // Conditioning frames sit at 0.999, or at the video time once that is later.
        float c = std::max(tV, 0.999f);
        perSegment.push_back({c, c});
        break;
      }
      case H3Layout::Kind::condAudio:
      case H3Layout::Kind::refAudio: {
        float c = std::max(tA, 1.0f);
        perSegment.push_back({c, c});
        break;
      }
    }
  }
  // The video and audio pairs go in even if no segment uses them, as with held audio.
  st.pairs = {st.video, st.audio};
  st.pairs.insert(st.pairs.end(), perSegment.begin(), perSegment.end());
  // Sorting puts equal pairs side by side for unique and lets lower_bound find each segment's
  // index. The finite check above matters here too, as NaN would break the ordering.
  std::sort(st.pairs.begin(), st.pairs.end());
  st.pairs.erase(std::unique(st.pairs.begin(), st.pairs.end()), st.pairs.end());
  for (const TimePair& p : perSegment)
    st.segmentPair.push_back(
        static_cast<size_t>(std::lower_bound(st.pairs.begin(), st.pairs.end(), p) - st.pairs.begin()));
  st.temb = embedTimes(st.pairs, st.video, st.audio, st.sigmaAudio);
  return st;
}

at::Tensor H3Transformer::embedTimes(const std::vector<TimePair>& pairs, const TimePair& video,
                                     const TimePair& audio, float sigmaAudio) const {
  const auto n = static_cast<int64_t>(pairs.size());
  std::vector<float> ts, rs;
  for (const auto& p : pairs) {
    ts.push_back(p.t);
    rs.push_back(p.r);
  }
  // A table replaces the embedder networks and reads only t, so r has no effect on this path.
  if (adalnTable) {
    const int64_t rows = adalnTable->size(0);
    std::vector<at::Tensor> out;
    for (float t : ts) {
      float x = std::clamp(t, 0.0f, 1.0f) * static_cast<float>(rows - 1);
      // Capping at rows - 2 keeps i + 1 inside the table, which needs at least two rows. With 5
      // rows, t = 1 gives x = 4, i = 3 and a fraction of 1, exactly the last row.
      auto i = std::min(static_cast<int64_t>(std::floor(x)), rows - 2);
      at::Tensor lo = (*adalnTable)[i], hi = (*adalnTable)[i + 1];
      out.push_back(lo + (hi - lo) * (x - static_cast<float>(i)));
    }
    return at::stack(out, 0);
  }
  auto column = [&](const std::vector<float>& v) { return at::tensor(v, at::kFloat).reshape({n}); };
  if (intervalEmbedder) {
    std::vector<float> t2 = ts;
    // When both streams share t but not r, the audio row's t is recomputed from sigmaAudio with a
    // 1e-6 offset. Only the copy changes, so row order and the segment indices stay valid.
    if (video.t == audio.t && audio.r != video.r)
      for (int64_t i = 0; i < n; ++i)
        if (pairs[static_cast<size_t>(i)] == audio) t2[static_cast<size_t>(i)] = 1 - (sigmaAudio - 1e-6f);
    at::Tensor t = column(t2);
    at::Tensor e = (*timeEmbedder)(t) + (*intervalEmbedder)(column(rs) - t);
    at::Tensor f = e.to(dtype).to(at::kFloat);
    return (f * at::sigmoid(f)).to(dtype);
  }
  at::Tensor e = (*timeEmbedder)(column(ts));
  // Blends linearly: a gate of 0 leaves the time embedding alone, 1 leaves only the endpoint's.
  if (endpointEmbedder) e = e + endpointGate * ((*endpointEmbedder)(column(rs)) - e);
  return e * at::sigmoid(e);
}

std::pair<at::Tensor, at::Tensor> H3Transformer::ropeTable(const H3Layout& layout) const {
  at::Tensor p = at::tensor(layout.positions, at::kDouble).to(at::kFloat).reshape({layout.seqLen, 3});
  const int64_t f = invFreq.numel();
  at::Tensor freq;
  if (!ropeSlowTimeScale) {
    freq = invFreq.reshape({1, 1, f});
  } else {
    // Picks frequencies whose period exceeds 600 positions (600 / 40 = 15). The scale touches
    // these on the first position axis only.
    at::Tensor slow = (6.283185f / invFreq) / 40 > 15;
    at::Tensor tf = at::where(slow, invFreq * *ropeSlowTimeScale, invFreq);
    freq = at::stack({tf, invFreq, invFreq}, 0).reshape({1, 3, f});
  }
  // Broadcasting gives each token f angles per axis, laid out axis after axis in one row of 3 · f.
  at::Tensor angles = (p.unsqueeze(2) * freq).reshape({layout.seqLen, 3 * f});
  return {at::cos(angles).to(dtype), at::sin(angles).to(dtype)};
}

}  // namespace h3
