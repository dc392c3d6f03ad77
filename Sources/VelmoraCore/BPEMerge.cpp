/*
 * Splits a word into UTF-8 characters, links them as a list held in a vector, and merges
 * neighbours in rank order from a heap of candidate pairs. Candidates are not removed when a merge
 * changes their symbols; they are checked when popped and dropped if stale. A merge grows the left
 * symbol, unlinks the right one and offers the two new neighbour pairs as candidates.
 */
#include "VelmoraCore/BPEMerge.hpp"

#include <queue>

namespace core {

namespace {

struct Symbol {
  uint32_t start;
  uint32_t end;
  int prev;
  int next;
  bool alive;
};

struct Candidate {
  int rank;
  int left;
  int right;
  uint32_t rightEnd;  // a grown right symbol makes the candidate stale
  bool operator>(const Candidate& o) const {
    return rank != o.rank ? rank > o.rank : left > o.left;
  }
};

// A stray continuation byte counts as one, so the scan moves forward on malformed input too.
size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

std::vector<std::string_view> bpeMerge(std::string_view spelled, const MergeRanks& ranks) {
  std::vector<Symbol> symbols;
  for (size_t i = 0; i < spelled.size();) {
    size_t n = std::min(utf8Length(static_cast<unsigned char>(spelled[i])), spelled.size() - i);
    int index = static_cast<int>(symbols.size());
    symbols.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(i + n), index - 1, index + 1, true});
    i += n;
  }
  if (!symbols.empty()) symbols.back().next = -1;
  auto text = [&](int s) { return spelled.substr(symbols[s].start, symbols[s].end - symbols[s].start); };

  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  std::vector<Candidate> deferred;
  int currentRank = -1;
  auto consider = [&](int left, int right) {
    if (left < 0 || right < 0) return;
    auto it = ranks.find(TokenPairView{text(left), text(right)});
    if (it == ranks.end()) return;
    Candidate c{it->second, left, right, symbols[right].end};
    // A pair ranked below the running pass waits for the pass to finish, as a whole-list
    // rescan after the pass would find it.
    if (it->second < currentRank) deferred.push_back(c);
    else heap.push(c);
  };
  for (int s = 0; s + 1 < static_cast<int>(symbols.size()); ++s) consider(s, s + 1);

  while (!heap.empty() || !deferred.empty()) {
    if (!deferred.empty() && (heap.empty() || heap.top().rank != currentRank)) {
      for (const auto& c : deferred) heap.push(c);
      deferred.clear();
    }
    Candidate c = heap.top();
    heap.pop();
    const Symbol& l = symbols[c.left];
    const Symbol& r = symbols[c.right];
    // A grown left symbol needs no length check, because its next has moved on. In "aaa" with the
    // pair (a, a), merging 0 and 1 kills symbol 1, so the candidate (1, 2) is dropped and the
    // result is "aa", "a".
    if (!l.alive || !r.alive || l.next != c.right || r.end != c.rightEnd) continue;
    currentRank = c.rank;
    symbols[c.left].end = r.end;
    symbols[c.left].next = r.next;
    if (r.next >= 0) symbols[r.next].prev = c.left;
    symbols[c.right].alive = false;
    consider(symbols[c.left].prev, c.left);
    consider(c.left, symbols[c.left].next);
  }

  std::vector<std::string_view> out;
  // Symbol 0 is never the right side of a merge, so the list still starts there.
  for (int s = symbols.empty() ? -1 : 0; s >= 0; s = symbols[s].next) out.push_back(text(s));
  return out;
}

}  // namespace core
