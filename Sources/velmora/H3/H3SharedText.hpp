#pragma once
// A developer diagnostic that lets two H3 renders run their diffusion blocks on exactly the
// same refined text: with VELMORA_H3_TEXT_SAVE one render writes its refined text beside the raw
// context it came from (P, and P.json with the identity label VELMORA_H3_TEXT_ID); with
// VELMORA_H3_TEXT_LOAD a later render proves that its raw context is the same, element for
// element, and uses the stored text. VELMORA_H3_TEXT_CAPTURE_ONLY=1 asks the render to stop after
// saving.
#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora::H3SharedText {

using Environment = std::map<std::string, std::string>;

// A save or load path is present (with any value), or capture-only is exactly "1".
bool active(const Environment& environment);

// The refined text to use: `compute`'s result when inactive; the stored text after a check of
// the pair in load mode (compute never runs); `compute`'s result, saved, in save mode. Throws a
// SmokeError naming the mismatch, and the file system's, JSON's and reader's errors unchanged.
at::Tensor resolve(const at::Tensor& raw, const std::vector<int>& tags, int64_t width, const Environment& environment,
                   const std::function<at::Tensor()>& compute,
                   const std::function<void(const std::string&)>& say);

}  // namespace velmora::H3SharedText
