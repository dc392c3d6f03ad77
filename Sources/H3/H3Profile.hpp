#pragma once
// Stage timing of H3 forwards (VELMORA_STEPPROFILE=1): each forward prints a table of where its
// time went by group, with the rates of the matrix stages and the int8 dispatch counts; with
// VELMORA_METAL_H3_COUNTS=1 alone, only the dispatch counts. Inert otherwise.
#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

namespace h3 {

struct H3Profile {
  static bool enabled();
  static bool countOnly();
  static bool blockProgress();
  static bool active();

  static void start();
  // Charges the time since the previous mark (after evaluating arrays) to `stage`.
  static void mark(const std::string& stage, const std::vector<at::Tensor>& arrays, double flops);
  static void block(int64_t index);
  static void report(int64_t tokens);
  // Excludes the time up to now from every stage (the block trace's own work).
  static void skipToNow();
  // Work of the block-sparse attention in this forward.
  static void addSparseWork(int64_t kvVisits, int64_t lists, int64_t longest);
};

}  // namespace h3
