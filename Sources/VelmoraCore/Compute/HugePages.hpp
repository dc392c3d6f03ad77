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

}  // namespace core
