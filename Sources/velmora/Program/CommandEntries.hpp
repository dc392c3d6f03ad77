/*
 * Declares the functions that the command table points at: those that do a word's work and those
 * that return its help. The first kind share one signature and the second another, so a table row
 * can hold either as a plain function pointer. The pairing of word, entry and help is made in the
 * table, not here. Several words can share one entry and still have separate help, which is why
 * the two lists don't match one to one.
 */
#pragma once
// The entry of every command word. Each takes the arguments after its word (the parity entries
// marked below take the word first) and returns or throws. An entry is wired by defining it in
// its own file and naming it in CommandTable.cpp's row instead of `nullptr`. Every word also has
// its help, defined beside its options.
#include <string>
#include <vector>

namespace velmora {

using CommandArgs = std::vector<std::string>;
using CommandEntry = void (*)(const CommandArgs&);
// A forward declaration is enough for returning a reference; code that reads the fields has to
// include CommandHelp.hpp. What a help function returns must outlive the call, so it can't be a
// local that isn't static.
struct CommandHelp;
using HelpEntry = const CommandHelp& (*)();

// User commands.
void runH3Render(const CommandArgs& args);
// Reached by two spellings, `download-models` and `h3 download-models`. Both hand over only the
// words after "download-models".
void runH3Download(const CommandArgs& args);
void runH3ImageRender(const CommandArgs& args);
void runIdeogram4Render(const CommandArgs& args);
void runZImageRender(const CommandArgs& args);
void runKrea2Render(const CommandArgs& args);
void runMOSSRender(const CommandArgs& args);
void runQwenImageRender(const CommandArgs& args);
// The table passes the words after `pan2`, which is the form `PAN2Render::parse` reads; the
// command word itself would be refused there as an unknown flag.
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
// Keeps the parameter so that it fits `CommandEntry`; its row passes an empty list even when more
// words were typed.
void runH3MetalCheck(const CommandArgs& args);  // called with no arguments

// Model parity tools and checks.
void runIdeogram4ParityText(const CommandArgs& args);
void runIdeogram4ParityForward(const CommandArgs& args);
void runIdeogram4ParitySample(const CommandArgs& args);
// Also serves `zimage-decode`, whose row adds `--vae-dtype f32` when that flag is missing. A
// change to the flags here affects both commands.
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
// One entry for four words, so the word comes first to tell them apart: `moss-text --dump d`
// arrives as "moss-text", "--dump", "d".
void runMOSSParity(const CommandArgs& wordThenArgs);
// Shared by six words, from `pan2-text` to `pan2-bench`, told apart by the first element.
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

// The help of each word, in the table's order.
const CommandHelp& h3RenderHelp();
const CommandHelp& h3DownloadHelp();
const CommandHelp& h3ImageRenderHelp();
const CommandHelp& ideogram4RenderHelp();
const CommandHelp& zimageRenderHelp();
const CommandHelp& krea2RenderHelp();
const CommandHelp& mossRenderHelp();
const CommandHelp& qwenImageRenderHelp();
const CommandHelp& pan2RenderHelp();
const CommandHelp& music3RenderHelp();
const CommandHelp& interpolateHelp();
const CommandHelp& workerHelp();
const CommandHelp& loraInfoHelp();
const CommandHelp& h3ForwardHelp();
const CommandHelp& h3SampleHelp();
const CommandHelp& h3DecodeHelp();
const CommandHelp& h3PreviewHelp();
const CommandHelp& h3UpscaleHelp();
const CommandHelp& h3RefineHelp();
const CommandHelp& h3VAEEncodeHelp();
const CommandHelp& h3VAERoundTripHelp();
const CommandHelp& h3AudioEncodeHelp();
const CommandHelp& h3I2VEncodeHelp();
const CommandHelp& h3ImageParityHelp();
const CommandHelp& h3MetalCheckHelp();
const CommandHelp& ideogram4TextHelp();
const CommandHelp& ideogram4ForwardHelp();
const CommandHelp& ideogram4SampleHelp();
const CommandHelp& ideogram4DecodeHelp();
const CommandHelp& zimageTextHelp();
const CommandHelp& zimageForwardHelp();
const CommandHelp& zimageSampleHelp();
// Separate from the Ideogram 4 decode help although both words run the same entry, since the
// default dtype passed for this word differs.
const CommandHelp& zimageDecodeHelp();
const CommandHelp& krea2TextHelp();
const CommandHelp& krea2ForwardHelp();
const CommandHelp& krea2SampleHelp();
const CommandHelp& krea2DecodeHelp();
const CommandHelp& qwenImageTextHelp();
const CommandHelp& qwenImageForwardHelp();
const CommandHelp& qwenImageSampleHelp();
const CommandHelp& qwenImageDecodeHelp();
const CommandHelp& qwenImageVAEEncodeHelp();
const CommandHelp& imageOrientationHelp();
const CommandHelp& imageLoadHelp();
// The words that share a parity entry each have their own help function, so help can be picked
// from the row without asking the entry.
const CommandHelp& mossTextHelp();
const CommandHelp& mossForwardHelp();
const CommandHelp& mossSampleHelp();
const CommandHelp& mossDecodeHelp();
const CommandHelp& pan2TextHelp();
const CommandHelp& pan2ForwardHelp();
const CommandHelp& pan2SampleHelp();
const CommandHelp& pan2DecodeHelp();
const CommandHelp& pan2EncodeHelp();
const CommandHelp& pan2BenchHelp();
const CommandHelp& music3TextHelp();
const CommandHelp& music3ARHelp();
const CommandHelp& music3ForwardHelp();
const CommandHelp& music3SampleHelp();
const CommandHelp& music3DecodeHelp();
const CommandHelp& qwenTextHelp();
const CommandHelp& qwenVisionHelp();
const CommandHelp& h3TokenizeHelp();
const CommandHelp& h3RefImagesHelp();
const CommandHelp& h3EncodeHelp();
const CommandHelp& readCheckHelp();
const CommandHelp& nvfp4CheckHelp();
const CommandHelp& int8Float16CheckHelp();

}  // namespace velmora
