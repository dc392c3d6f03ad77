// VELMORA_CAPTURE_QKV=<block>:<call>:<path>: writes the attention inputs of one main block of
// one forward call, with the layout, to <path>.safetensors and <path>.json, and ends the process.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "H3/H3Transformer.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace h3 {
namespace {

// The sign is split off so that what remains can be checked as digits only: "+12" gives 12, while
// a bare "-", spaces or trailing letters give nothing.
std::optional<int64_t> signedInt(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto value = support::parseInt(std::string(negative ? "-" : "") + std::string(digits));
  return value;
}

}  // namespace

// Only the first two separators split, so the path may itself contain colons: "3:0:a:b" gives
// block 3, call 0 and path "a:b". Empty pieces are skipped, so ":3:0:out" reads like "3:0:out",
// while "3:0:" has no path and gives nothing.
std::optional<H3Transformer::Capture> H3Transformer::parseCapture(const char* value) {
  if (!value) return std::nullopt;
  std::string rest = value;
  std::vector<std::string> pieces;
  while (pieces.size() < 2) {
    size_t colon = rest.find(':');
    if (colon == std::string::npos) break;
    if (colon > 0) pieces.push_back(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (!rest.empty()) pieces.push_back(rest);
  if (pieces.size() != 3) return std::nullopt;
  auto block = signedInt(pieces[0]), call = signedInt(pieces[1]);
  if (!block || !call) return std::nullopt;
  return Capture{*block, *call, pieces[2]};
}

const std::optional<H3Transformer::Capture>& H3Transformer::capture() const {
  // The outer optional records that the variable was read, the inner one whether it held a valid
  // request, so an absent or malformed value is not parsed again.
  if (!capture_) capture_ = parseCapture(std::getenv("VELMORA_CAPTURE_QKV"));
  return *capture_;
}

// Never returns: the process ends with status 0 or 1. Call it only when capture() holds a value,
// since that value is dereferenced here without a check.
void H3Transformer::saveCapture(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                const H3Layout& layout, const std::string& path) const {
  try {
    core::saveSafeTensors(path + ".safetensors", {{"q", q.contiguous()}, {"k", k.contiguous()}, {"v", v.contiguous()}});
    nlohmann::json segments = nlohmann::json::array();
    for (const auto& s : layout.segments) segments.push_back({s.start, s.stop, H3Layout::rawValue(s.kind)});
    nlohmann::json doc = {{"block", capture()->block},
                          {"call", capture()->call},
                          {"signature", {layout.textLen, layout.latentT, layout.latentH, layout.latentW, layout.audioT}},
                          {"segments", segments},
                          {"seq_len", layout.seqLen}};
    support::writeFileAtomically(path + ".json", doc.dump(2));
    std::string shape = "[";
    for (int64_t i = 0; i < q.dim(); ++i) shape += (i ? ", " : "") + std::to_string(q.size(i));
    std::cout << "captured block " << capture()->block << " q/k/v " << shape << "] at forward call "
              << capture()->call << " to " << path << ".*" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "capture failed: " << e.what() << std::endl;
    std::exit(1);  // a failed capture must not read as a finished one
  }
  // std::exit runs static destructors but does not unwind the stack, so destructors of the
  // callers' local objects do not run.
  std::exit(0);
}

}  // namespace h3
