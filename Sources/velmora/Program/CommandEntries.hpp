#pragma once
// The entry of every command word. Each takes the arguments after its word (the parity entries
// marked below take the word first) and returns or throws. An entry is wired by defining it in
// its own file and naming it in CommandTable.cpp's row instead of `nullptr`.
#include <string>
#include <vector>

namespace velmora {

using CommandArgs = std::vector<std::string>;
using CommandEntry = void (*)(const CommandArgs&);

// User commands.
void runH3Render(const CommandArgs& args);
void runH3Download(const CommandArgs& args);
void runH3ImageRender(const CommandArgs& args);
void runIdeogram4Render(const CommandArgs& args);
void runZImageRender(const CommandArgs& args);
void runKrea2Render(const CommandArgs& args);
void runMOSSRender(const CommandArgs& args);
void runQwenImageRender(const CommandArgs& args);
void runPAN2Render(const CommandArgs& args);
void runMusic3Render(const CommandArgs& args);
void runInterpolate(const CommandArgs& args);
void runWorker(const CommandArgs& args);
void runLoRAInfo(const CommandArgs& args);

// H3 developer commands.
void runH3Forward(const CommandArgs& args);
void runH3Sample(const CommandArgs& args);
void runH3Decode(const CommandArgs& args);
void runH3Preview(const CommandArgs& args);
void runH3Upscale(const CommandArgs& args);
void runH3Refine(const CommandArgs& args);
void runH3VAEEncode(const CommandArgs& args);
void runH3VAERoundTrip(const CommandArgs& args);
void runH3AudioEncode(const CommandArgs& args);
void runH3I2VEncode(const CommandArgs& args);
void runH3ImageParity(const CommandArgs& args);
void runH3MetalCheck(const CommandArgs& args);  // called with no arguments

// Model parity tools and checks.
void runIdeogram4ParityText(const CommandArgs& args);
void runIdeogram4ParityForward(const CommandArgs& args);
void runIdeogram4ParitySample(const CommandArgs& args);
void runIdeogram4ParityDecode(const CommandArgs& args);
void runZImageParityText(const CommandArgs& args);
void runZImageParityForward(const CommandArgs& args);
void runZImageParitySample(const CommandArgs& args);
void runKrea2ParityText(const CommandArgs& args);
void runKrea2ParityForward(const CommandArgs& args);
void runKrea2ParitySample(const CommandArgs& args);
void runKrea2ParityDecode(const CommandArgs& args);
void runQwenImageParityText(const CommandArgs& args);
void runQwenImageParityForward(const CommandArgs& args);
void runQwenImageParitySample(const CommandArgs& args);
void runQwenImageParityDecode(const CommandArgs& args);
void runQwenImageParityVAEEncode(const CommandArgs& args);
void runImageOrientation(const CommandArgs& args);
void runImageLoad(const CommandArgs& args);
void runMOSSParity(const CommandArgs& wordThenArgs);
void runPAN2Parity(const CommandArgs& wordThenArgs);
void runMusic3Parity(const CommandArgs& wordThenArgs);
void runQwenText(const CommandArgs& args);
void runQwenVision(const CommandArgs& args);
void runH3Tokenize(const CommandArgs& args);
void runH3RefImages(const CommandArgs& args);
void runH3Encode(const CommandArgs& args);
void runReadCheck(const CommandArgs& args);
void runNvfp4Check(const CommandArgs& args);
void runInt8Float16Check(const CommandArgs& args);

}  // namespace velmora
