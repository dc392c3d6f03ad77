#pragma once
// Merging one byte-level-spelled word by merge rank.
#include "VelmoraCore/BPETokenizer.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core {

struct TokenPairView {
  std::string_view left;
  std::string_view right;
};

struct TokenPairHash {
  using is_transparent = void;
  size_t operator()(const TokenPairView& p) const {
    size_t h = std::hash<std::string_view>{}(p.left);
    return h ^ (std::hash<std::string_view>{}(p.right) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
  }
  size_t operator()(const TokenPair& p) const { return (*this)(TokenPairView{p.left, p.right}); }
};

struct TokenPairEqual {
  using is_transparent = void;
  static TokenPairView view(const TokenPair& p) { return {p.left, p.right}; }
  static TokenPairView view(const TokenPairView& p) { return p; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a).left == view(b).left && view(a).right == view(b).right;
  }
};

using MergeRanks = std::unordered_map<TokenPair, int, TokenPairHash, TokenPairEqual>;

// The symbols of the merged word, as views into `spelled`. Equal to repeatedly replacing every
// non-overlapping occurrence (from the left) of the lowest-ranked adjacent pair, in
// O(L log L) with a heap over a linked list of symbols.
std::vector<std::string_view> bpeMerge(std::string_view spelled, const MergeRanks& ranks);

}  // namespace core
