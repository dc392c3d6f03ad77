#pragma once
// 16-bit PCM RIFF/WAVE files with the 44-byte header.
#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace h3::WAV {

// The file's bytes for samples [channels, frames]: clipped to [-1, 1], scaled by 32767, rounded
// half to even, channels interleaved. Throws std::invalid_argument past the format's limits.
std::string bytes(const at::Tensor& samples, int64_t sampleRate);
// Writes bytes() to the file atomically: a failure, or a cancel before the rename, keeps the
// earlier file whole; a write failure is support::WriteError naming the file and the reason.
void write(const at::Tensor& samples, int64_t sampleRate, const std::filesystem::path& file);

}  // namespace h3::WAV
