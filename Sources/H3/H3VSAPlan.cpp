/*
 * Cuts a sequence of rows into blocks of 64 slots and records the mapping both ways: src gives the
 * row of a slot or -1 for padding, inv the slot of a row. Non-video segments become plain runs and
 * count as prefix, while video becomes 4 x 4 x 4 tiles. Since readers take the first prefixBlocks
 * blocks as the prefix, those segments have to come before the video. routed also builds the table
 * seg, which routeSees and chunkSees read for each pair of blocks. toTiles and fromTiles move
 * tensors into slot order and back.
 */
#include "H3/H3VSAPlan.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace h3 {
namespace {

using Kind = H3Layout::Kind;

[[noreturn]] void failPlan(const std::string& what) { throw std::invalid_argument("sparse attention plan: " + what); }

int32_t int32Of(int64_t v, const char* what) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    failPlan(std::string(what) + " " + std::to_string(v) + " is beyond the Int32 range");
  return static_cast<int32_t>(v);
}

// Plain 64-row blocks of the rows [a, b).
void plainBlocks(int64_t a, int64_t b, std::vector<std::vector<int32_t>>& out) {
  // The last block is filled up with -1: rows 0 to 99 give two blocks, the second with rows 64 to
  // 99 in slots 0 to 35 and 28 slots of padding.
  for (int64_t j = a; j < b; j += H3VSAPlan::block) {
    std::vector<int32_t> blk(H3VSAPlan::block, -1);
    for (int64_t s = 0; s < H3VSAPlan::block && j + s < b; ++s) blk[static_cast<size_t>(s)] = int32Of(j + s, "row");
    out.push_back(std::move(blk));
  }
}

// src, blockLen and inv of a list of blocks.
void finish(H3VSAPlan& plan, const std::vector<std::vector<int32_t>>& blocks, int64_t seqLen) {
  // These two calls only check the ranges and throw; their results are dropped.
  int32Of(seqLen, "sequence length");
  int32Of(static_cast<int64_t>(blocks.size()) * H3VSAPlan::block, "slot count");
  plan.src.clear();
  plan.blockLen.clear();
  for (const auto& b : blocks) {
    // Counts real rows only, while src takes the padding as well, so slot s of block b is always
    // entry b * 64 + s.
    int32_t len = 0;
    for (int32_t r : b) {
      plan.src.push_back(r);
      if (r >= 0) ++len;
    }
    plan.blockLen.push_back(len);
  }
  plan.inv = H3VSAPlan::inverse(plan.src, seqLen);
}

// Bit id - 1 stands for route id, so id 3 gives mask 4 and sees key 3. Id 0 gets no bit and sees
// only blocks with key 0; ids above 32 have no bit to set.
int32_t textQueryMask(int32_t id, bool seesAll) {
  if (id == 0) return 0;
  if (seesAll) return -1;
  return id <= 32 ? static_cast<int32_t>(1u << (id - 1)) : 0;
}

}  // namespace

std::vector<std::vector<int32_t>> H3VSAPlan::videoTiles(int64_t start, int64_t count, int64_t latentT,
                                                       int64_t latentH, int64_t latentW) {
  const int64_t h = latentH / 2, w = latentW / 2;
  if (count != latentT * h * w)
    failPlan("a video segment of " + std::to_string(count) + " rows is not " + std::to_string(latentT) + " x " +
         std::to_string(h) + " x " + std::to_string(w));
  std::vector<std::vector<int32_t>> tiles;
  if (latentT <= 0) return tiles;
  // Rounded up, so edge tiles may be partly empty: 5 frames of a 6 x 8 row grid make 2 x 2 x 2 = 8
  // tiles.
  const int64_t tt = (latentT + 3) / 4, ty = (h + 3) / 4, tx = (w + 3) / 4;
  for (int64_t a = 0; a < tt; ++a)
    for (int64_t b = 0; b < ty; ++b)
      for (int64_t c = 0; c < tx; ++c) {
        std::vector<int32_t> tile;
        tile.reserve(block);
        for (int64_t i = 0; i < 4; ++i)
          for (int64_t j = 0; j < 4; ++j)
            for (int64_t l = 0; l < 4; ++l) {
              const int64_t t = 4 * a + i, y = 4 * b + j, x = 4 * c + l;
              // Rows run over x, then y, then t: with h = 6 and w = 8, the cell t = 1, y = 2, x =
              // 3 is row start + (6 + 2) * 8 + 3 = start + 67.
              if (t < latentT && y < h && x < w) tile.push_back(int32Of(start + (t * h + y) * w + x, "row"));
            }
        // Cells outside the grid were skipped rather than marked, so a tile's real rows come first
        // and its padding last.
        tile.resize(block, -1);
        tiles.push_back(std::move(tile));
      }
  return tiles;
}

// A row that no slot holds keeps 0 and so points at slot 0; a row held twice gets its later slot.
std::vector<int32_t> H3VSAPlan::inverse(const std::vector<int32_t>& src, int64_t seqLen) {
  std::vector<int32_t> inv(static_cast<size_t>(seqLen), 0);
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] < 0) continue;
    if (src[i] >= seqLen) failPlan("slot " + std::to_string(i) + " holds row " + std::to_string(src[i]) + " of " + std::to_string(seqLen));
    inv[static_cast<size_t>(src[i])] = int32Of(static_cast<int64_t>(i), "slot");
  }
  return inv;
}

H3VSAPlan H3VSAPlan::fromSegments(const std::vector<Segment>& segments, int64_t latentT, int64_t latentH,
                                  int64_t latentW, int64_t seqLen) {
  H3VSAPlan plan;
  std::vector<std::vector<int32_t>> blocks;
  for (const Segment& s : segments) {
    if (s.stop < s.start) failPlan("segment " + std::to_string(s.start) + " ..< " + std::to_string(s.stop) + " ends before it starts");
    // Skipped before the tiling, where an empty video segment would fail the row count check
    // against a non-empty grid.
    if (s.stop == s.start) continue;
    if (s.video) {
      for (auto& t : videoTiles(s.start, s.stop - s.start, latentT, latentH, latentW)) blocks.push_back(std::move(t));
    } else {
      const size_t before = blocks.size();
      plainBlocks(s.start, s.stop, blocks);
      plan.prefixBlocks += static_cast<int64_t>(blocks.size() - before);
    }
  }
  finish(plan, blocks, seqLen);
  return plan;
}

H3VSAPlan H3VSAPlan::fromLayout(const H3Layout& layout) {
  std::vector<Segment> segments;
  for (const auto& s : layout.segments) segments.push_back({s.start, s.stop, s.kind == Kind::video});
  return fromSegments(segments, layout.latentT, layout.latentH, layout.latentW, layout.seqLen);
}

// With every block a prefix block there are no sparse query blocks, so no lists are built for such
// a plan.
H3VSAPlan H3VSAPlan::dense(int64_t rows) {
  if (rows < 0) failPlan("a dense plan of " + std::to_string(rows) + " rows");
  H3VSAPlan plan;
  std::vector<std::vector<int32_t>> blocks;
  plainBlocks(0, rows, blocks);
  finish(plan, blocks, rows);
  plan.prefixBlocks = plan.blocks();
  return plan;
}

H3VSAPlan H3VSAPlan::routed(const H3Layout& layout, const H3VSARoute& route, bool flat) {
  if (static_cast<int64_t>(route.textSeg.size()) != layout.textLen)
    failPlan("the route has " + std::to_string(route.textSeg.size()) + " text entries for " +
         std::to_string(layout.textLen) + " text rows");
  auto videoSeg = layout.segment(Kind::video);
  if (!videoSeg) failPlan("a routed plan needs a video segment");
  // positions holds three values a row, and the first serves as time here; times are measured from
  // the first video row.
  const double t0 = layout.positions[static_cast<size_t>(3 * videoSeg->start)];
  auto timeOf = [&](double p) {
    double t = (p - t0) / 40;
    // The shift applies from the split on, the split itself included: with split 1.5 and shift
    // 0.5, a time of 2 becomes 2.5.
    if (route.clock && t >= route.clock->split) t += route.clock->shift;
    return t;
  };
  auto chunkOf = [&](double t) { return route.chunk ? static_cast<int32_t>(route.chunkIndex(t)) : -1; };

  std::vector<std::vector<int32_t>> blocks;
  std::vector<int32_t> qmask, kroute, chunks;
  // Adds one entry to each table column for every block made, which keeps the three vectors
  // parallel to blocks.
  auto emit = [&](int64_t a, int64_t b, int32_t mask, int32_t key, int32_t chunk) {
    const size_t before = blocks.size();
    plainBlocks(a, b, blocks);
    for (size_t i = before; i < blocks.size(); ++i) {
      qmask.push_back(mask);
      kroute.push_back(key);
      chunks.push_back(chunk);
    }
  };
  int64_t prefix = 0;
  for (const auto& s : layout.segments) {
    if (s.stop < s.start) failPlan("segment " + std::to_string(s.start) + " ..< " + std::to_string(s.stop) + " ends before it starts");
    const size_t before = blocks.size();
    if (s.kind == Kind::text) {
      // A block has a single key, so each run of equal ids starts a new block: 70 rows of id 2 and
      // then 10 of id 3 make three blocks, not two mixed ones.
      for (int64_t a = s.start; a < s.stop;) {
        const int32_t id = route.textSeg[static_cast<size_t>(a - s.start)];
        if (id < 0) failPlan("text row " + std::to_string(a) + " has the negative route " + std::to_string(id));
        int64_t b = a + 1;
        while (b < s.stop && route.textSeg[static_cast<size_t>(b - s.start)] == id) ++b;
        emit(a, b, textQueryMask(id, route.textSeesAll), id, -1);
        a = b;
      }
    } else if (s.kind == Kind::audio) {
      for (int64_t a = s.start; a < s.stop;) {
        // Runs are split where the mask or chunk changes, not where the time does, so rows of
        // different times can share a block.
        auto key = [&](int64_t r) {
          const double t = timeOf(layout.positions[static_cast<size_t>(3 * r)]);
          return std::make_pair(route.mask(t, H3VSARoute::Audience::audio), chunkOf(t));
        };
        const auto k = key(a);
        int64_t b = a + 1;
        while (b < s.stop && key(b) == k) ++b;
        emit(a, b, k.first, 0, k.second);
        a = b;
      }
    } else if (s.kind == Kind::video) {
      std::vector<std::vector<int32_t>> vb;
      if (flat) plainBlocks(s.start, s.stop, vb);
      else vb = videoTiles(s.start, s.count(), layout.latentT, layout.latentH, layout.latentW);
      for (auto& blk : vb) {
        // A tile spans up to four frames but gets one mask and chunk, from the mean time of its
        // real rows. Tiles are only made with at least one such row, so n is not zero.
        double sum = 0;
        int64_t n = 0;
        for (int32_t r : blk)
          if (r >= 0) sum += layout.positions[static_cast<size_t>(3 * r)], ++n;
        const double t = timeOf(sum / static_cast<double>(n));
        qmask.push_back(route.mask(t, H3VSARoute::Audience::video));
        kroute.push_back(0);
        chunks.push_back(chunkOf(t));
        blocks.push_back(std::move(blk));
      }
    } else {
      emit(s.start, s.stop, 0, 0, -1);
    }
    if (s.kind != Kind::video) prefix += static_cast<int64_t>(blocks.size() - before);
  }
  H3VSAPlan plan;
  finish(plan, blocks, layout.seqLen);
  plan.prefixBlocks = flat ? plan.blocks() : prefix;
  // Parts of NB entries each: query masks, key routes and, with a chunk rule, the chunks twice, as
  // queries and as keys. Without a rule the table ends after two parts, so chunkSees may only be
  // called when chunkRule is set.
  std::vector<int32_t> table = qmask;
  table.insert(table.end(), kroute.begin(), kroute.end());
  if (route.chunk) {
    table.insert(table.end(), chunks.begin(), chunks.end());
    table.insert(table.end(), chunks.begin(), chunks.end());
    plan.chunkRule = ChunkRule{route.chunk->radius, route.chunk->anchor};
    plan.visible = visibleCounts(table, plan.prefixBlocks, *plan.chunkRule);
    plan.bands = bandsOf(table, plan.prefixBlocks, *plan.chunkRule);
  }
  plan.seg = std::move(table);
  return plan;
}

// Key 0 is open to every query, and the range test keeps the shift below 32. Mask 5 sees keys 1
// and 3 but not 2.
bool H3VSAPlan::routeSees(const std::vector<int32_t>& seg, int64_t nb, int64_t i, int64_t k) {
  const int32_t key = seg[static_cast<size_t>(nb + k)];
  if (key == 0) return true;
  if (key < 1 || key > 32) return false;
  return (static_cast<uint32_t>(seg[static_cast<size_t>(i)]) >> (key - 1)) & 1u;
}

// A chunk of -1 on either side lifts the rule. With radius 1 and anchor 2, query chunk 7 sees
// chunks 6, 7 and 8, and also 0 and 1.
bool H3VSAPlan::chunkSees(const std::vector<int32_t>& seg, int64_t nb, int64_t i, int64_t k, ChunkRule rule) {
  const int64_t qc = seg[static_cast<size_t>(2 * nb + i)], kc = seg[static_cast<size_t>(3 * nb + k)];
  return kc < 0 || qc < 0 || std::llabs(qc - kc) <= rule.radius || kc < rule.anchor;
}

// Needs the four-part table, as NB is a quarter of its size. Prefix keys are left out because
// keepCounts takes its share of the others only.
std::vector<int32_t> H3VSAPlan::visibleCounts(const std::vector<int32_t>& seg, int64_t prefix, ChunkRule rule) {
  const int64_t nb = static_cast<int64_t>(seg.size()) / 4;
  std::vector<int32_t> counts(static_cast<size_t>(nb), 0);
  for (int64_t i = 0; i < nb; ++i)
    for (int64_t k = prefix; k < nb; ++k)
      if (routeSees(seg, nb, i, k) && chunkSees(seg, nb, i, k, rule)) ++counts[static_cast<size_t>(i)];
  return counts;
}

std::optional<std::vector<H3VSAPlan::Band>> H3VSAPlan::bandsOf(const std::vector<int32_t>& seg, int64_t prefix,
                                                                ChunkRule rule) {
  const int64_t nb = static_cast<int64_t>(seg.size()) / 4;
  std::vector<Band> bands;
  std::vector<int64_t> seen;
  for (int64_t i = prefix; i < nb;) {
    const int64_t c = seg[static_cast<size_t>(2 * nb + i)];
    if (c < 0) return std::nullopt;
    // A chunk must form one unbroken run: query chunks 0, 0, 1, 0 give no bands at all, as does
    // any negative chunk.
    for (int64_t s : seen)
      if (s == c) return std::nullopt;
    seen.push_back(c);
    int64_t j = i + 1;
    while (j < nb && seg[static_cast<size_t>(2 * nb + j)] == c) ++j;
    Band band{i, j, {}};
    for (int64_t k = prefix; k < nb; ++k) {
      const int64_t kc = seg[static_cast<size_t>(3 * nb + k)];
      // The same test as chunkSees, made once for the whole run since its query chunk is constant;
      // route masks play no part.
      if (kc < 0 || kc < rule.anchor || std::llabs(kc - c) <= rule.radius) band.cols.push_back(static_cast<int32_t>(k));
    }
    bands.push_back(std::move(band));
    i = j;
  }
  return bands;
}

at::Tensor H3VSAPlan::srcTensor() const {
  // from_blob only borrows the vector's memory, so the clone is what lets the tensor outlive the
  // plan.
  return at::from_blob(const_cast<int32_t*>(src.data()), {paddedRows()}, at::kInt).clone();
}

at::Tensor H3VSAPlan::invTensor() const {
  return at::from_blob(const_cast<int32_t*>(inv.data()), {static_cast<int64_t>(inv.size())}, at::kInt).clone();
}

at::Tensor H3VSA::toTiles(const at::Tensor& x, const H3VSAPlan& plan) {
  if (x.dim() < 1 || x.size(0) != static_cast<int64_t>(plan.inv.size()))
    throw std::invalid_argument("toTiles: x has " + std::to_string(x.dim() ? x.size(0) : 0) + " rows for a plan of " +
                                std::to_string(plan.inv.size()));
  at::Tensor s = plan.srcTensor().to(at::kLong);
  at::Tensor keep = s.ge(0);
  // Padding slots fetch row 0, because index_select takes no negative index; the product with keep
  // then blanks them.
  at::Tensor rows = x.index_select(0, s.clamp_min(0));
  std::vector<int64_t> shape(static_cast<size_t>(x.dim()), 1);
  shape[0] = plan.paddedRows();
  return rows * keep.to(x.scalar_type()).reshape(shape);
}

at::Tensor H3VSA::fromTiles(const at::Tensor& x, const H3VSAPlan& plan) {
  if (x.dim() < 1 || x.size(0) != plan.paddedRows())
    throw std::invalid_argument("fromTiles: x has " + std::to_string(x.dim() ? x.size(0) : 0) + " rows for " +
                                std::to_string(plan.paddedRows()) + " plan slots");
  // Reads each row from its slot, so padding is dropped and toTiles is undone when every row has a
  // slot.
  return x.index_select(0, plan.invTensor().to(at::kLong));
}

}  // namespace h3
