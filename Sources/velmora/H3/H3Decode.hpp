#pragma once
// The end of an H3 video render: the final video latent through the video VAE into the run
// folder's raw frames and stills, the sound track as audio.wav, and both muxed by ffmpeg into an
// H.264/AAC render.mp4.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VelmoraCore/UnitProgress.hpp"

namespace at {
class Tensor;
}

namespace velmora::H3Render {

// The memory-cap check that follows a decode's stage line, given the stage's label.
using CapCheck = std::function<void(const std::string&)>;
using Emit = std::function<void(const at::Tensor&)>;

// What a decode wrote: the size and count of its frames, which later stages (FILM) read back.
struct DecodedFrames {
  int64_t width = 0, height = 0, frames = 0;
};

// latent [1, 24, T, h, w]; wave [channels, samples] at sampleRate. Writes <dir>/video.u8, the
// stills, audio.wav and render.mp4, then removes video.u8 unless keepRaw. Throws the decoder's,
// the files' and the mux's errors, and Cancelled. `progress` hears the decoder's windows.
DecodedFrames decodeVideo(const at::Tensor& latent, const std::string& vae, const std::string& dir,
                          const at::Tensor& wave, int64_t sampleRate, bool keepRaw, const CapCheck& capCheck = {},
                          const core::UnitProgress& progress = {});

// The frames `decode` hands its emit callback, [1, 3, F, H, W] in [0, 1], streamed into the
// folder's raw file and stills for `expected` frames. A failed write ignores the later chunks;
// its error is thrown once decode has returned (after a cancellation check).
DecodedFrames writeFrames(const std::string& dir, int64_t expected, const std::function<void(const Emit&)>& decode);
// The mux, then the raw frames removed unless keepRaw.
void finishDecode(const std::string& dir, const DecodedFrames& frames, bool keepRaw);

// Encodes <dir>/video.u8 (24 fps rgb24 frames), with <dir>/audio.wav when there is one, into
// <dir>/render.mp4 through the shared video writer, which checks that the file holds the frames
// (and the audio) before it replaces anything. A failed mux prints the command line to rerun by
// hand and throws a SmokeError ("no mp4 (ffmpeg exited N)"); the raw frames and the audio stay.
void mux(const std::string& dir, const DecodedFrames& frames);

// The mux's ffmpeg arguments, output last.
std::vector<std::string> muxArguments(const std::string& dir, int64_t width, int64_t height, int64_t crf,
                                      bool audio);
// The CRF of VELMORA_CRF's text: a decimal integer with an optional sign, else 19.
int64_t muxCRF(const char* text);

}  // namespace velmora::H3Render
