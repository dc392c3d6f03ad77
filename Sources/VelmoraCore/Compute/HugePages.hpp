#pragma once
// Weights and caches that a decoded token streams in full sit on 2 MB pages: on 4 KB pages every
// 4 KB of the stream needs its own address translation, which under a virtual machine's nested
// page tables cost a fifth of a token's time here.

#include <ATen/ATen.h>

namespace core {

// Asks the kernel to move the whole 2 MB pages within t's storage onto huge pages now (the few
// pages at its two ends stay small). Returns whether it did; memory it declines keeps its pages
// and its values either way.
bool backWithHugePages(const at::Tensor& t);

// Asks that the whole 2 MB pages within t's storage that are not touched yet arrive as huge pages
// when first written: a large fresh output then costs a few hundred page faults instead of one
// per 4 KB. Returns whether the kernel took the advice; the values are untouched.
bool adviseHugePages(const at::Tensor& t);

}  // namespace core
