#pragma once
// The DWD ending of an H3 render: frames straight from the transformer's captured final hidden
// states through the adapter's pixel head, into the run folder's raw frames, stills, audio.wav
// and render.mp4 as the VAE decode writes them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/H3/H3Decode.hpp"

namespace h3 {
class H3DWDHead;
}

namespace velmora::H3Render {

// hidden and tEmb as captured at one forward, tokens = (latent frames, latent height / 2,
// latent width / 2). Throws the head's, the files' and the mux's errors.
DecodedFrames decodeDWD(h3::H3DWDHead& head, const at::Tensor& hidden, const at::Tensor& tEmb,
                        std::array<int64_t, 3> tokens, const std::string& dir, const at::Tensor& wave,
                        int64_t sampleRate, bool keepRaw, const CapCheck& capCheck = {});

// An emit callback for the head's decode that keeps every chunk in memory as [F, H, W, 3].
Emit collectFrames(std::vector<at::Tensor>& frames);

}  // namespace velmora::H3Render
