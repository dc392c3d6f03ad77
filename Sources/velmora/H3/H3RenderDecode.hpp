#pragma once
// The end of an H3 video render: the sound decoded (or the lipsync track carried instead), each
// pass's video decoded by the DWD head or the VAE into its folder (the refined one into
// `refined`), and the final folder raised above 24 fps with FILM.
#include "velmora/H3/H3RenderState.hpp"

namespace velmora::H3Render {

void decodeAndFinish(RenderState& s);

}  // namespace velmora::H3Render
