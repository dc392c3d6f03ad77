/*
 * Runs attention on 8-bit tiles of 64 rows laid out by a plan. attention first gathers per-tile
 * statistics, derives one key mean and one value scale per head and channel from them, and
 * quantises q, k and v with these. In a sparse run the tile means also choose which key tiles each
 * non-prefix query tile visits. attentionTiles then checks tiles, plan and lists, packs raw
 * pointers into one problem and starts the kernel. The staging settings are process-wide, while a
 * caller that passes its own Launch bypasses them.
 */
#include "H3/H3VSAInt8.hpp"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "H3/H3AttentionTrace.hpp"
#include "H3/H3Profile.hpp"
#include "H3/H3VSAInt8Avx2.hpp"
#include "H3/H3VSAInt8Kernel.hpp"
#include "H3/H3VSAInt8Tiles.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Compute/RowChunks.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace h3 {
namespace {

constexpr int64_t kT = H3VSAPlan::block, kD = H3VSAInt8::kHeadDim;

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("INT8 attention: " + what); }

struct Settings {
  bool stage = true;
  int64_t qbs = 4;
};

// The environment is read on first use only, and later changes come through the setters. Staging
// is on unless the variable is exactly "0".
Settings& settings() {
  static Settings s = [] {
    Settings v;
    const char* stage = std::getenv("VELMORA_METAL_ATTN_STAGE");
    v.stage = !(stage && std::strcmp(stage, "0") == 0);
    v.qbs = H3VSAInt8::parseQueryBlocks(std::getenv("VELMORA_METAL_ATTN_QBS"));
    return v;
  }();
  return s;
}

std::string shapeOf(std::initializer_list<int64_t> dims) {
  std::string s = "[";
  for (auto it = dims.begin(); it != dims.end(); ++it) s += (it == dims.begin() ? "" : ", ") + std::to_string(*it);
  return s + "]";
}

// Checks definedness first, since the shape and type of an undefined tensor cannot be compared.
// The message names both the found and the expected form.
void expectTensor(const at::Tensor& t, const char* name, std::initializer_list<int64_t> dims, at::ScalarType type) {
  if (!t.defined() || t.sizes() != at::IntArrayRef(dims) || t.scalar_type() != type)
    fail(std::string(name) + " is " + (t.defined() ? core::shapeText(t) + " " + std::string(c10::toString(t.scalar_type())) : "undefined") +
         ", not " + shapeOf(dims) + " " + c10::toString(type));
}

// q, k, v of one shape [rows, H, 128] and a plan for `rows`; returns H.
int64_t expectOperands(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const H3VSAPlan& plan) {
  // The shape of q is settled first, because k, v and the plan are then measured against it. The
  // three may differ in floating type, as Operands converts them to bfloat16.
  if (q.dim() != 3 || q.size(2) != kD) fail("q " + core::shapeText(q) + " is not [rows, H, 128]");
  if (!at::isFloatingType(q.scalar_type())) fail("q is not a floating array");
  if (k.sizes() != q.sizes()) fail("k " + core::shapeText(k) + " differs from q " + core::shapeText(q));
  if (v.sizes() != q.sizes()) fail("v " + core::shapeText(v) + " differs from q " + core::shapeText(q));
  if (!at::isFloatingType(k.scalar_type()) || !at::isFloatingType(v.scalar_type())) fail("k and v must be floating arrays");
  if (static_cast<int64_t>(plan.inv.size()) != q.size(0))
    fail("the plan is for " + std::to_string(plan.inv.size()) + " rows, q has " + std::to_string(q.size(0)));
  return q.size(1);
}

// Every slot empty or a row below `rows`, every row held once, each tile's real rows first and
// 1 to 64 of them as blockLen says.
void expectPlan(const H3VSAPlan& plan, int64_t rows) {
  // The kernel gets src and blockLen as raw pointers, so a bad row number would index outside the
  // tensors. The size test comes first because the loops below index src by nb * 64.
  const int64_t nb = plan.blocks();
  if (plan.paddedRows() != nb * kT) fail("plan src has " + std::to_string(plan.paddedRows()) + " slots for " + std::to_string(nb) + " tiles");
  if (plan.prefixBlocks < 0 || plan.prefixBlocks > nb) fail("plan prefix " + std::to_string(plan.prefixBlocks) + " of " + std::to_string(nb) + " tiles");
  std::vector<uint8_t> seen(static_cast<size_t>(rows), 0);
  for (int64_t b = 0; b < nb; ++b) {
    const int32_t len = plan.blockLen[static_cast<size_t>(b)];
    if (len < 1 || len > kT) fail("plan blockLen " + std::to_string(len) + " of tile " + std::to_string(b));
    for (int64_t s = 0; s < kT; ++s) {
      const int32_t r = plan.src[static_cast<size_t>(b * kT + s)];
      // Real rows must fill the front of a tile. With blockLen 40, slots 0 to 39 need a row of 0
      // or more and slots 40 to 63 a negative entry.
      if ((s < len) != (r >= 0)) fail("plan src of tile " + std::to_string(b) + " disagrees with its blockLen " + std::to_string(len));
      if (r < 0) continue;
      if (r >= rows) fail("plan src slot " + std::to_string(b * kT + s) + " holds row " + std::to_string(r) + " of " + std::to_string(rows));
      if (seen[static_cast<size_t>(r)]++) fail("plan src holds row " + std::to_string(r) + " twice");
    }
  }
  // A row without a slot would belong to no tile, and its output could be left as allocated.
  for (int64_t r = 0; r < rows; ++r)
    if (!seen[static_cast<size_t>(r)]) fail("plan src holds no slot for row " + std::to_string(r));
}

void expectLists(const H3VSALists::Lists& l, int64_t heads, const H3VSAPlan& plan, int64_t prefix) {
  const int64_t nb = plan.blocks(), nvq = nb - prefix;
  if (l.maxK < 1) fail("lists maxK " + std::to_string(l.maxK));
  expectTensor(l.idx, "lists idx", {heads, nvq, l.maxK}, at::kInt);
  expectTensor(l.cnt, "lists cnt", {heads, nvq}, at::kInt);
  const at::Tensor idx = l.idx.contiguous(), cnt = l.cnt.contiguous();
  const int32_t* ip = idx.data_ptr<int32_t>();
  const int32_t* cp = cnt.data_ptr<int32_t>();
  for (int64_t i = 0; i < heads * nvq; ++i) {
    if (cp[i] < 0) fail("lists cnt " + std::to_string(cp[i]) + " is negative");
    // cnt may be larger than maxK, in which case the maxK stored entries are the whole list. With
    // 10 tiles, maxK 4 and cnt 2, the list 3, 7, 10, 10 passes: ascending tiles, then the tile
    // count as filler.
    const int64_t n = std::min<int64_t>(cp[i], l.maxK);
    const int32_t* list = ip + i * l.maxK;
    for (int64_t j = 0; j < l.maxK; ++j) {
      const bool ok = j < n ? list[j] >= 0 && list[j] < nb && (j == 0 || list[j] > list[j - 1]) : list[j] == nb;
      if (!ok) fail("lists idx entry " + std::to_string(list[j]) + " at list " + std::to_string(i) + " slot " + std::to_string(j) +
                    " is not an ascending tile below " + std::to_string(nb) + " followed by " + std::to_string(nb));
    }
  }
}

// H is taken from q8, and the other arrays must agree with it and with the plan. notFinite is
// optional and is checked separately in attentionTiles.
void expectTiles(const H3VSAInt8::Tiles& t, const H3VSAPlan& plan) {
  if (!t.q8.defined() || t.q8.dim() != 3) fail("tiles q8 is not [H, NB*64, 128]");
  const int64_t h = t.q8.size(0), nb = plan.blocks();
  expectTensor(t.q8, "tiles q8", {h, nb * kT, kD}, at::kChar);
  expectTensor(t.qsc, "tiles qsc", {h, nb * 4}, at::kFloat);
  expectTensor(t.k8, "tiles k8", {h, nb, kT, kD}, at::kChar);
  expectTensor(t.ksc, "tiles ksc", {h, nb}, at::kFloat);
  expectTensor(t.v8, "tiles v8", {h, nb, kT, kD}, at::kByte);
  expectTensor(t.vsc, "tiles vsc", {h, kD}, at::kFloat);
}

// q, k and v as contiguous bfloat16, read tile by tile through the plan.
struct Operands {
  at::Tensor q, k, v;
  Operands(const at::Tensor& qIn, const at::Tensor& kIn, const at::Tensor& vIn)
      : q(qIn.to(at::kBFloat16).contiguous()), k(kIn.to(at::kBFloat16).contiguous()), v(vIn.to(at::kBFloat16).contiguous()) {}
  vsatiles::Source tile(const H3VSAPlan& plan, int64_t b, int64_t h) const {
    return {q.data_ptr<c10::BFloat16>(), k.data_ptr<c10::BFloat16>(), v.data_ptr<c10::BFloat16>(), q.size(1),
            plan.src.data() + b * kT, std::max<int64_t>(plan.blockLen[static_cast<size_t>(b)], 1), h};
  }
};

bool tileLanes() { return vsatiles::lanesAvailable(); }

}  // namespace

bool H3VSAInt8::stageKV() { return settings().stage; }
void H3VSAInt8::setStageKV(bool on) { settings().stage = on; }
int64_t H3VSAInt8::denseQueryBlocksPerGroup() { return settings().qbs; }
void H3VSAInt8::setDenseQueryBlocksPerGroup(int64_t n) {
  if (n < 1) fail("query tiles per group " + std::to_string(n));
  settings().qbs = n;
}

// Anything that is not a plain whole number of at least 1 falls back to 4: "8" gives 8, while "0",
// "4x" and an empty string give 4. Leading blanks need their own test because strtoll skips them,
// and errno is cleared first because strtoll sets it on overflow but does not reset it.
int64_t H3VSAInt8::parseQueryBlocks(const char* value) {
  if (!value || !*value || std::isspace(static_cast<unsigned char>(*value))) return 4;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(value, &end, 10);
  if (errno || *end != '\0' || v < 1) return 4;
  return v;
}

// Prefers VNNI, then AVX2. The portable answer is also what makes the CPU gate in
// H3VSAAvailability refuse.
H3VSAInt8::Path H3VSAInt8::defaultPath() {
  if (core::int8::cpuHasVnni()) return Path::vnni;
  return vsakernel::avx2::available() ? Path::avx2 : Path::portable;
}

const char* H3VSAInt8::pathName(Path path) {
  return path == Path::vnni ? "VNNI" : path == Path::avx2 ? "AVX2" : "portable";
}

H3VSAInt8::Stats H3VSAInt8::stats(const at::Tensor& qIn, const at::Tensor& kIn, const at::Tensor& vIn,
                                  const H3VSAPlan& plan) {
  const int64_t heads = expectOperands(qIn, kIn, vIn, plan), nb = plan.blocks(), rows = qIn.size(0);
  expectPlan(plan, rows);
  const Operands in(qIn, kIn, vIn);
  Stats s{at::empty({heads, nb, kD}, at::kFloat), at::empty({heads, nb, kD}, at::kFloat),
          at::empty({heads, nb, kD}, at::kFloat), at::empty({heads, nb, kD}, at::kFloat)};
  const bool lanes = tileLanes();
  // One task is one tile of one head, and each writes its own slice, so the tasks need no locking.
  core::detail::forRowChunks(nb * heads, 4, [&](int64_t begin, int64_t end) {
    for (int64_t task = begin; task < end; ++task) {
      // Tasks run through the heads of a tile before the next tile, while the output is ordered by
      // head first. With 2 heads and 3 tiles, task 5 is tile 2 of head 1 and writes at (1 * 3 + 2)
      // * 128 = 640.
      const int64_t b = task / heads, h = task % heads, o = (h * nb + b) * kD;
      vsatiles::stats(in.tile(plan, b, h), {s.qc.data_ptr<float>() + o, s.kc.data_ptr<float>() + o,
                                            s.ksum.data_ptr<float>() + o, s.vmax.data_ptr<float>() + o},
                      lanes);
    }
  });
  return s;
}

std::pair<at::Tensor, at::Tensor> H3VSAInt8::meanAndScale(const at::Tensor& ksum, const at::Tensor& vmax, int64_t rows) {
  if (ksum.dim() != 3 || ksum.size(2) != kD) fail("ksum " + core::shapeText(ksum) + " is not [H, NB, 128]");
  if (vmax.sizes() != ksum.sizes()) fail("vmax " + core::shapeText(vmax) + " differs from ksum " + core::shapeText(ksum));
  // The sum is divided by the real row count, not by the padded slots, so empty slots do not
  // dilute the mean.
  at::Tensor kmean = ksum.sum(1) / static_cast<float>(rows);
  // The floor keeps an all-zero channel from giving scale 0, whose reciprocal in quant would be
  // infinite. A channel maximum of 2.54 gives scale 0.02, so a value of 1.0 becomes 50 steps.
  at::Tensor vsc = at::clamp_min(vmax.amax(1), 1e-8f) / 127.0f;
  return {kmean.contiguous(), vsc.contiguous()};
}

// kmean and vsc must come from the whole sequence, as meanAndScale gives them, because each tile
// is centred and scaled with the same numbers. The query and key scales are found per tile instead
// and returned with the codes.
H3VSAInt8::Tiles H3VSAInt8::quant(const at::Tensor& qIn, const at::Tensor& kIn, const at::Tensor& vIn,
                                  const H3VSAPlan& plan, const at::Tensor& kmeanIn, const at::Tensor& vscIn) {
  const int64_t heads = expectOperands(qIn, kIn, vIn, plan), nb = plan.blocks(), rows = qIn.size(0);
  expectPlan(plan, rows);
  expectTensor(kmeanIn, "kmean", {heads, kD}, at::kFloat);
  expectTensor(vscIn, "vsc", {heads, kD}, at::kFloat);
  const Operands in(qIn, kIn, vIn);
  const at::Tensor kmean = kmeanIn.contiguous(), vsc = vscIn.contiguous();
  Tiles t{at::empty({heads, nb * kT, kD}, at::kChar), at::empty({heads, nb * 4}, at::kFloat),
          at::empty({heads, nb, kT, kD}, at::kChar), at::empty({heads, nb}, at::kFloat),
          at::empty({heads, nb, kT, kD}, at::kByte), vsc, at::empty({heads, nb, 4}, at::kLong)};
  // The reciprocals are computed once here, so the tile tasks multiply instead of dividing.
  std::vector<float> vinv(static_cast<size_t>(heads * kD));
  for (int64_t i = 0; i < heads * kD; ++i) vinv[static_cast<size_t>(i)] = 1.0f / vsc.data_ptr<float>()[i];
  const float* mu = kmean.data_ptr<float>();
  auto* notFinite = reinterpret_cast<uint64_t*>(t.notFinite.data_ptr<int64_t>());
  const bool lanes = tileLanes();
  core::detail::forRowChunks(nb * heads, 4, [&](int64_t begin, int64_t end) {
    for (int64_t task = begin; task < end; ++task) {
      // tile is the head-first index shared by all outputs. Each array multiplies it by its own
      // size per tile: 64 * 128 codes, 4 query scales, 1 key scale or 4 marker words.
      const int64_t b = task / heads, h = task % heads, tile = h * nb + b;
      vsatiles::QuantOut out{t.q8.data_ptr<int8_t>() + tile * kT * kD, t.qsc.data_ptr<float>() + tile * 4,
                             t.k8.data_ptr<int8_t>() + tile * kT * kD, t.ksc.data_ptr<float>() + tile,
                             t.v8.data_ptr<uint8_t>() + tile * kT * kD, notFinite + 4 * tile};
      vsatiles::quant(in.tile(plan, b, h), mu + h * kD, vinv.data() + h * kD, out, lanes);
    }
  });
  // If no marker word is set, the tensor is dropped, and attentionTiles then leaves the kernel's
  // notFinite pointer at its default.
  if (!std::any_of(notFinite, notFinite + t.notFinite.numel(), [](uint64_t w) { return w != 0; })) t.notFinite = at::Tensor();
  return t;
}

at::Tensor H3VSAInt8::attentionTiles(const Tiles& tiles, const H3VSAPlan& plan, int64_t rows, int64_t prefix,
                                     const std::optional<H3VSALists::Lists>& lists, std::optional<float> initValue) {
  const bool staged = stageKV();
  // Grouping several query tiles applies only to staged runs in which all query tiles are dense.
  // As soon as some tiles use lists, or staging is off, the group size is 1.
  const int64_t qbs = staged && prefix == plan.blocks() ? denseQueryBlocksPerGroup() : 1;
  if (H3AttentionTrace::enabled() && tiles.q8.defined())
    H3AttentionTrace::collector().attention(tiles.q8.size(0), plan.blocks(), prefix, rows, lists ? lists->maxK : 1, qbs,
                                            staged);
  return attentionTiles(tiles, plan, rows, prefix, lists, initValue, Launch{defaultPath(), staged, qbs});
}

at::Tensor H3VSAInt8::attentionTiles(const Tiles& tiles, const H3VSAPlan& plan, int64_t rows, int64_t prefix,
                                     const std::optional<H3VSALists::Lists>& lists, std::optional<float> initValue,
                                     const Launch& launch) {
  // These checks come before any pointer is taken, because the kernel receives bare pointers and
  // counts. The requested path is also tested against the CPU, since running unsupported
  // instructions would end the process.
  expectTiles(tiles, plan);
  expectPlan(plan, rows);
  const int64_t heads = tiles.q8.size(0), nb = plan.blocks();
  if (prefix < 0 || prefix > nb) fail("prefix " + std::to_string(prefix) + " of " + std::to_string(nb) + " tiles");
  if (launch.qbs < 1) fail("query tiles per group " + std::to_string(launch.qbs));
  if (launch.path == Path::vnni && !core::int8::cpuHasVnni()) fail("this CPU lacks AVX-512 VNNI and BW");
  if (launch.path == Path::avx2 && !vsakernel::avx2::available()) fail("this CPU lacks AVX2 and FMA");
  // A dense run has no lists, so one-element dummies provide valid pointers. When tiles remain
  // after the prefix, real lists are required and replace them.
  H3VSALists::Lists l{at::zeros({1}, at::kInt), at::zeros({1}, at::kInt), 1};
  if (prefix < nb) {
    if (!lists) fail("sparse query tiles need block lists");
    expectLists(*lists, heads, plan, prefix);
    l = {lists->idx.contiguous(), lists->cnt.contiguous(), lists->maxK};
  }
  // Without initValue the output starts uninitialised. With it, any row the kernel did not write
  // would still show the given value.
  at::Tensor out = initValue ? at::full({rows, heads, kD}, *initValue, at::kBFloat16) : at::empty({rows, heads, kD}, at::kBFloat16);
  // These locals own the contiguous memory that the pointers in p refer to, so they must live
  // until run returns.
  const at::Tensor q8 = tiles.q8.contiguous(), qsc = tiles.qsc.contiguous(), k8 = tiles.k8.contiguous(),
                   ksc = tiles.ksc.contiguous(), v8 = tiles.v8.contiguous(), vsc = tiles.vsc.contiguous();
  const at::Tensor notFinite = tiles.notFinite.defined() ? tiles.notFinite.contiguous() : at::Tensor();
  vsakernel::Problem p;
  p.heads = heads;
  p.rows = rows;
  p.blocks = nb;
  p.prefix = prefix;
  p.maxK = l.maxK;
  p.q8 = q8.data_ptr<int8_t>();
  p.qsc = qsc.data_ptr<float>();
  p.k8 = k8.data_ptr<int8_t>();
  p.ksc = ksc.data_ptr<float>();
  p.v8 = v8.data_ptr<uint8_t>();
  p.vsc = vsc.data_ptr<float>();
  p.src = plan.src.data();
  p.blen = plan.blockLen.data();
  p.idx = l.idx.data_ptr<int32_t>();
  p.cnt = l.cnt.data_ptr<int32_t>();
  p.out = reinterpret_cast<uint16_t*>(out.data_ptr<c10::BFloat16>());
  at::Tensor scratch;
  if (launch.path == Path::vnni) {
    // One buffer holds two areas: 128 bytes per slot for valueQuads, then one 4-byte integer per
    // slot for keyBias. With 2 heads and 3 tiles there are 384 slots, so keyBias starts at byte
    // 49152 of 50688. That offset is a multiple of 4, as the integers need.
    scratch = at::empty({heads * nb * kT * (kD + 4)}, at::kChar);
    p.valueQuads = scratch.data_ptr<int8_t>();
    p.keyBias = reinterpret_cast<int32_t*>(p.valueQuads + heads * nb * kT * kD);
  }
  if (tiles.notFinite.defined()) {
    expectTensor(tiles.notFinite, "tiles notFinite", {heads, nb, 4}, at::kLong);
    p.notFinite = reinterpret_cast<const uint64_t*>(notFinite.data_ptr<int64_t>());
  }
  const vsakernel::Path path = launch.path == Path::vnni   ? vsakernel::Path::vnni
                               : launch.path == Path::avx2 ? vsakernel::Path::avx2
                                                           : vsakernel::Path::portable;
  vsakernel::run(p, path, launch.staged, launch.qbs);
  return out;
}

at::Tensor H3VSAInt8::attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const H3VSAPlan& plan,
                                bool sparse, double ratio, const std::optional<std::pair<at::Tensor, at::Tensor>>& rot) {
  // A rotation is refused outright, because ignoring it would compute attention without the window
  // clocks. selectPlans can set one for a chunked route, and int8Attention passes it on to here.
  if (rot) throw std::invalid_argument("window-clock rotation (VELMORA_LVSA_ROPE=1) is not supported by the INT8 attention");
  const int64_t heads = expectOperands(q, k, v, plan), rows = q.size(0), nb = plan.blocks();
  Stats st = stats(q, k, v, plan);
  H3Profile::mark("attn stats", {st.qc, st.kc, st.ksum, st.vmax}, 0);
  auto [kmean, vsc] = meanAndScale(st.ksum, st.vmax, rows);
  Tiles tiles = quant(q, k, v, plan, kmean, vsc);
  H3Profile::mark("attn quant", {tiles.q8, tiles.qsc, tiles.k8, tiles.ksc, tiles.v8, tiles.vsc}, 0);
  std::optional<H3VSALists::Lists> lists;
  // A prefix equal to the tile count means every query tile attends to all key tiles. A sparse run
  // lowers it to the plan's prefix, and the remaining query tiles follow their lists.
  int64_t prefix = nb;
  if (sparse) {
    lists = H3VSALists::routedLists(st.qc, st.kc, plan, ratio);
    H3Profile::mark("attn routing", {lists->idx, lists->cnt}, 0);
    prefix = plan.prefixBlocks;
    if (H3Profile::enabled() && H3Profile::active()) {
      // cnt is capped at maxK because no more tiles than that are stored per list. With 2 heads, 1
      // prefix tile, 10 tiles and 30 listed visits, the recorded work is 2 * 1 * 10 + 30 = 50 tile
      // pairs.
      const at::Tensor visited = at::clamp_max(lists->cnt.to(at::kLong), lists->maxK);
      // Taking the maximum of an empty tensor throws, so a plan with no tiles after the prefix
      // reports 0.
      const int64_t longest = lists->cnt.numel() ? lists->cnt.max().item<int32_t>() : 0;
      H3Profile::addSparseWork(heads * plan.prefixBlocks * nb + visited.sum().item<int64_t>(), lists->cnt.numel(), longest);
      H3Profile::skipToNow();
    }
  }
  at::Tensor out = attentionTiles(tiles, plan, rows, prefix, lists);
  H3Profile::mark("attn kernel", {out}, 0);
  return out;
}

}  // namespace h3
