/*
 * Finds which command the typed words mean and which arguments its entry should get.
 * `resolveCommand` looks the first word up in the table, `passed` shapes the arguments as that row
 * asks, and the result carries a pointer to the row, the arguments and whether help was asked for.
 * No command is run here; that is left to the caller. The usage text at the end is written by hand
 * and not built from the table, so a new command has to be added in both places.
 */
#include "velmora/Program/CommandTable.hpp"

#include <algorithm>

#include "velmora/Program/CommandHelp.hpp"

namespace velmora {

// Each row gives the typed word, a label, how arguments are passed, the entry and its help. The
// lookup takes the first row whose word matches, so a second row with the same word would never be
// reached. Words that share an entry need a row each: the four `moss-` parity words all name
// `runMOSSParity` and differ in word and help.
const std::vector<Command>& commandTable() {
  using P = PassArgs;
  // Built on the first call and kept for the life of the process. It has to stay unchanged after
  // that, because `resolveCommand` hands out pointers to its elements, and growing or rebuilding
  // the vector would leave them dangling.
  static const std::vector<Command> table{
      {"h3", "H3Render.run", P::rest, runH3Render, h3RenderHelp},
      {"download-models", "H3Download.run", P::rest, runH3Download, h3DownloadHelp},
      {"h3-image", "H3ImageRender.run", P::rest, runH3ImageRender, h3ImageRenderHelp},
      {"ideogram4", "Ideogram4Render.run", P::rest, runIdeogram4Render, ideogram4RenderHelp},
      {"zimage", "ZImageRender.run", P::rest, runZImageRender, zimageRenderHelp},
      {"krea2", "Krea2Render.run", P::rest, runKrea2Render, krea2RenderHelp},
      {"moss-image", "MOSSRender.run", P::rest, runMOSSRender, mossRenderHelp},
      {"qwen-image", "QwenImageRender.run", P::rest, runQwenImageRender, qwenImageRenderHelp},
      {"pan2", "PAN2Render.run", P::rest, runPAN2Render, pan2RenderHelp},
      {"music3", "Music3Render.run", P::rest, runMusic3Render, music3RenderHelp},
      {"interpolate", "Interpolate.run", P::rest, runInterpolate, interpolateHelp},
      {"worker", "Worker.run", P::rest, runWorker, workerHelp},
      {"lora-info", "LoRAInfo.run", P::rest, runLoRAInfo, loraInfoHelp},
      {"h3-forward", "H3Forward.run", P::rest, runH3Forward, h3ForwardHelp},
      {"h3-sample", "H3Sample.run", P::rest, runH3Sample, h3SampleHelp},
      {"h3-decode", "H3Decode.run", P::rest, runH3Decode, h3DecodeHelp},
      {"h3-preview", "H3Preview.run", P::rest, runH3Preview, h3PreviewHelp},
      {"h3-upscale", "H3Upscale.run", P::rest, runH3Upscale, h3UpscaleHelp},
      {"h3-refine", "H3Refine.run", P::rest, runH3Refine, h3RefineHelp},
      {"h3-vae-encode", "H3VAEEncode.run", P::rest, runH3VAEEncode, h3VAEEncodeHelp},
      {"h3-vae-roundtrip", "H3VAERoundTrip.run", P::rest, runH3VAERoundTrip, h3VAERoundTripHelp},
      {"h3-audio-encode", "H3AudioEncode.run", P::rest, runH3AudioEncode, h3AudioEncodeHelp},
      {"h3-i2v-encode", "H3I2VEncode.run", P::rest, runH3I2VEncode, h3I2VEncodeHelp},
      {"h3-image-parity", "H3ImageParity.run", P::rest, runH3ImageParity, h3ImageParityHelp},
      {"h3-metal-check", "H3MetalCheck.run", P::none, runH3MetalCheck, h3MetalCheckHelp},
      {"ideogram4-text", "Ideogram4Parity.text", P::rest, runIdeogram4ParityText, ideogram4TextHelp},
      {"ideogram4-forward", "Ideogram4Parity.forward", P::rest, runIdeogram4ParityForward, ideogram4ForwardHelp},
      {"ideogram4-sample", "Ideogram4Parity.sample", P::rest, runIdeogram4ParitySample, ideogram4SampleHelp},
      {"ideogram4-decode", "Ideogram4Parity.decode", P::rest, runIdeogram4ParityDecode, ideogram4DecodeHelp},
      {"zimage-text", "ZImageParity.text", P::rest, runZImageParityText, zimageTextHelp},
      {"zimage-forward", "ZImageParity.forward", P::rest, runZImageParityForward, zimageForwardHelp},
      {"zimage-sample", "ZImageParity.sample", P::rest, runZImageParitySample, zimageSampleHelp},
      {"zimage-decode", "Ideogram4Parity.decode", P::vaeDtypeF32, runIdeogram4ParityDecode, zimageDecodeHelp},
      {"krea2-text", "Krea2Parity.text", P::rest, runKrea2ParityText, krea2TextHelp},
      {"krea2-forward", "Krea2Parity.forward", P::rest, runKrea2ParityForward, krea2ForwardHelp},
      {"krea2-sample", "Krea2Parity.sample", P::rest, runKrea2ParitySample, krea2SampleHelp},
      {"krea2-decode", "Krea2Parity.decode", P::rest, runKrea2ParityDecode, krea2DecodeHelp},
      {"qwen-image-text", "QwenImageParity.text", P::rest, runQwenImageParityText, qwenImageTextHelp},
      {"qwen-image-forward", "QwenImageParity.forward", P::rest, runQwenImageParityForward, qwenImageForwardHelp},
      {"qwen-image-sample", "QwenImageParity.sample", P::rest, runQwenImageParitySample, qwenImageSampleHelp},
      {"qwen-image-decode", "QwenImageParity.decode", P::rest, runQwenImageParityDecode, qwenImageDecodeHelp},
      {"qwen-image-vae-encode", "QwenImageParity.vaeEncode", P::rest, runQwenImageParityVAEEncode, qwenImageVAEEncodeHelp},
      {"image-orientation", "QwenImageParity.orientation", P::rest, runImageOrientation, imageOrientationHelp},
      {"image-load", "QwenImageParity.load", P::rest, runImageLoad, imageLoadHelp},
      {"moss-text", "MOSSParity.run", P::wordThenRest, runMOSSParity, mossTextHelp},
      {"moss-forward", "MOSSParity.run", P::wordThenRest, runMOSSParity, mossForwardHelp},
      {"moss-sample", "MOSSParity.run", P::wordThenRest, runMOSSParity, mossSampleHelp},
      {"moss-decode", "MOSSParity.run", P::wordThenRest, runMOSSParity, mossDecodeHelp},
      {"pan2-text", "PAN2Parity.run", P::wordThenRest, runPAN2Parity, pan2TextHelp},
      {"pan2-forward", "PAN2Parity.run", P::wordThenRest, runPAN2Parity, pan2ForwardHelp},
      {"pan2-sample", "PAN2Parity.run", P::wordThenRest, runPAN2Parity, pan2SampleHelp},
      {"pan2-decode", "PAN2Parity.run", P::wordThenRest, runPAN2Parity, pan2DecodeHelp},
      {"pan2-encode", "PAN2Parity.run", P::wordThenRest, runPAN2Parity, pan2EncodeHelp},
      {"pan2-bench", "PAN2Parity.run", P::wordThenRest, runPAN2Parity, pan2BenchHelp},
      {"music3-text", "Music3Parity.run", P::wordThenRest, runMusic3Parity, music3TextHelp},
      {"music3-ar", "Music3Parity.run", P::wordThenRest, runMusic3Parity, music3ARHelp},
      {"music3-forward", "Music3Parity.run", P::wordThenRest, runMusic3Parity, music3ForwardHelp},
      {"music3-sample", "Music3Parity.run", P::wordThenRest, runMusic3Parity, music3SampleHelp},
      {"music3-decode", "Music3Parity.run", P::wordThenRest, runMusic3Parity, music3DecodeHelp},
      {"qwen-text", "QwenText.run", P::rest, runQwenText, qwenTextHelp},
      {"qwen-vision", "QwenVision.run", P::rest, runQwenVision, qwenVisionHelp},
      {"h3-tokenize", "H3Tokenize.run", P::rest, runH3Tokenize, h3TokenizeHelp},
      {"h3-refimages", "H3RefImages.run", P::rest, runH3RefImages, h3RefImagesHelp},
      {"h3-encode", "H3Encode.run", P::rest, runH3Encode, h3EncodeHelp},
      {"read-check", "ReadCheck.run", P::rest, runReadCheck, readCheckHelp},
      {"nvfp4-check", "Nvfp4Check.run", P::rest, runNvfp4Check, nvfp4CheckHelp},
      {"int8-fp16-check", "Int8Float16Check.run", P::rest, runInt8Float16Check, int8Float16CheckHelp},
  };
  // Returned by reference so that callers point into the static rows. Pointers taken from a copy
  // would die with the copy.
  return table;
}

namespace {

// Expects `arguments` to hold at least the command word; `resolveCommand` has ruled out an empty
// list by then. The help flag isn't set here, since it depends on what was typed and not on the
// shaped list.
std::optional<ResolvedCommand> passed(const Command& command, const CommandArgs& arguments) {
  // A copy without the command word, so the case that appends to it leaves the caller's list
  // alone.
  CommandArgs rest(arguments.begin() + 1, arguments.end());
  switch (command.pass) {
    case PassArgs::rest:
      return ResolvedCommand{&command, rest};
    case PassArgs::none:
      // Any words typed after the command are dropped: `h3-metal-check x` gets an empty list and
      // no error from here.
      return ResolvedCommand{&command, {}};
    case PassArgs::wordThenRest:
      // The full list, with the command word at index 0, for entries that serve several words and
      // choose their work by it.
      return ResolvedCommand{&command, arguments};
    case PassArgs::vaeDtypeF32:
      // Adds the default only when the flag is absent, so a dtype the user typed stays.
      // `zimage-decode --dump d` becomes `--dump d --vae-dtype f32`, while `--vae-dtype bf16` goes
      // through as it is. The search looks for that exact word anywhere in the list.
      if (std::find(rest.begin(), rest.end(), "--vae-dtype") == rest.end()) {
        // Flag and value go in as two separate words, the same shape as when typed on the command
        // line.
        rest.push_back("--vae-dtype");
        rest.push_back("f32");
      }
      return ResolvedCommand{&command, rest};
  }
  // Each case above returns, so this is reached only for a `PassArgs` value without a case. The
  // caller would then see the same empty result as for an unknown word, so a new mode needs its
  // case here.
  return std::nullopt;
}

}  // namespace

// An empty list and an unknown word both give `nullopt`; a caller that wants different messages
// has to look at the arguments itself. Help counts only directly after the command, so `pan2
// --help` sets the flag and `pan2 --out x --help` doesn't.
std::optional<ResolvedCommand> resolveCommand(const std::vector<std::string>& arguments) {
  // Has to come first, because the code below reads `arguments[0]` and steps past it.
  if (arguments.empty()) return std::nullopt;
  const auto& table = commandTable();
  // A plain scan with an exact, case-sensitive match. The pointer it returns is into the static
  // table, so it stays valid after this function ends.
  auto find = [&](std::string_view word) -> const Command* {
    for (const auto& c : table)
      if (c.word == word) return &c;
    return nullptr;
  };
  CommandArgs rest(arguments.begin() + 1, arguments.end());
  // The two-word form must be caught before the normal lookup, because `h3` has a row of its own
  // and would receive "download-models" as its first argument. `h3 download-models --dry-run`
  // gives the `download-models` row with just "--dry-run".
  if (arguments[0] == "h3" && !rest.empty() && rest[0] == "download-models") {
    CommandArgs after(rest.begin() + 1, rest.end());
    // This path doesn't go through `passed`, so the row's `PassArgs` has no effect here; the
    // arguments match what `rest` would give. The pointer from `find` isn't tested, so the table
    // must keep a row with exactly this word.
    return ResolvedCommand{find("download-models"), after, asksForHelp(after)};
  }
  const Command* command = find(arguments[0]);
  // Also the way out for a leading `--help`: it is no row's word, so `velmora --help` gives
  // `nullopt` and not a help flag.
  if (!command) return std::nullopt;
  auto resolved = passed(*command, arguments);
  // Tests the words as typed and not `resolved->args`-style shaped ones: with `wordThenRest` the
  // shaped list starts with the command word, and with `none` it is empty, so `moss-text --help`
  // and `h3-metal-check --help` would both be missed.
  if (resolved) resolved->help = asksForHelp(rest);
  return resolved;
}

// The usage for the whole program, apart from the `kUsage` that `PAN2Render` keeps for its one
// command. As a raw string it keeps line breaks and column spacing exactly as typed, so the
// descriptions are lined up by hand. The text starts right after the opening bracket and ends
// right before the closing one, so it has no newline at either end and whoever prints it adds one
// if needed.
const std::string_view kUsage = R"USAGE(usage: velmora <command>
  h3 --prompt-file <f> --width W --height H --length N --out <dir> [--ref img]... [--ref-audio f]...
                                                    MiniMax H3 ref2va render (run `velmora h3` for all flags)
  ideogram4 --prompt-file <f> --out <dir> [--mode turbo|default|quality] [--width W --height H]
            [--seed S] [--batch N]                  Ideogram 4 text to image (JSON caption) to PNGs
  zimage --prompt-file <f> --out <dir> [--width W --height H] [--seed S] [--batch N]
                                                    Z-Image Turbo text to image to PNGs
  krea2 --prompt-file <f> --out <dir> [--width W --height H] [--seed S] [--batch N]
                                                    Krea 2 Turbo text to image to PNGs
  pan2 --prompt-file <f> --out <file.mp4> [--width W --height H --frames N] [--steps 50] [--seed S]
                                                    PAN 2 text to video
  moss-image --prompt-file <f> --out <dir> [--checkpoint base|sft] [--mode quality|fast]
             [--width W --height H] [--seed S] [--batch N]   MOSS Image text to image to PNGs
  qwen-image --prompt-file <f> --out <dir> [--mode turbo|base] [--image <f>]... [--width W --height H]
             [--seed S] [--batch N]                 Qwen-Image 2.1 text to image, or edit, to RGBA PNGs
  worker [--memory-gb N] [--floor-gb 8]             render jobs from stdin (JSON lines), models kept
                                                    loaded between them; run by velmora-server
  h3-forward --dump <dir> [--call N] [--storage resident|int8]
                                                    one DiT forward vs a ComfyUI dump
  h3-sample --dump <dir> [--encode] [--storage ...] [--out latents.safetensors]
                                                    full sampling loop vs a ComfyUI dump
  read-check <file> --time|--dump
  h3-decode --latents <file> --out <dir> [--vae f] [--ref frames.safetensors] [--repeat N]
            [--timing-json f] [--clip name] [--storage int8|resident|packed|w8a8]
            [--check-tiling [--window-size n]]       video VAE decode to raw frames + render.mp4
  h3-preview --latents <file> --out <mp4> [--reference <dump>] [--weights f] [--half]
                                                    the tiny decoder's preview of one latent
  h3 download-models [--models <dir>] [--dry-run] [--verify]
                                                    fetch the h3 models from Hugging Face into $VELMORA_MODELS
  h3-upscale (--latents <file> | --ref <file>) [--out <file>] [--width 1088 --height 1920] [--no-chunking]
                                                    refine-pass latent upscaler (h3_upscaler_lms)
  interpolate (--in <video> | --raw --width W --height H --in-fps R [--raw-format rgb24|f32])
              --out <mp4> [--fps 60] [--audio <file>] [--crf 19] [--model <film.safetensors>]
                                                    FILM frame interpolation, streamed (constant memory)
  interpolate --ref <file>                          FILM on one pair vs tools/comfy_film_ref
  lora-info <file>[:strength]...                    LoRA files as velmora reads them: modules, ranks, scales
  h3-refine --dump <dir> [--our-upscale]           refine pass vs a `comfy_dump --refine` dump
  h3-vae-encode (--dump <dir> | --ref <file>) [--dtype f16|f32]
                                                    video VAE encode vs ComfyUI
  h3-audio-encode --audio <file> --ref <file>       reference audio decode/resample/encode vs ComfyUI
  ideogram4-text --dump <dir> --prompt-file <f> [--storage int8|w8a8]
                                                    Ideogram 4 text encoder vs tools/ideogram4_dump
  ideogram4-forward --dump <dir> [--call N] [--storage int8|w8a8]
                                                    one Ideogram 4 DiT call vs the dump
  h3-image --model minimax --prompt-file <f> --out <dir> [--width W --height H] [--seed S] [--image f]...
                                                    MiniMax H3 Image text to image, or an edit from images
  h3-image-parity --dump <dir> [--stage text|refs|forward|sample|decode|all] [--call N]
                                                    each H3 image stage vs tools/h3_image_dump
  ideogram4-sample --dump <dir> [--storage int8|w8a8] [--save f]
                                                    Ideogram 4 schedule, noise and sampling vs the dump
  ideogram4-decode --dump <dir> [--latent f] [--out f.png] [--vae-dtype f16|bf16|f32]
                                                    Flux2 VAE decode vs the dump
  zimage-text --dump <dir> --prompt-file <f>        Z-Image text encoder vs tools/zimage_dump
  zimage-forward --dump <dir> [--call N]            one Z-Image DiT call vs the dump
  zimage-sample --dump <dir> [--save f]             Z-Image schedule, noise and sampling vs the dump
  zimage-decode --dump <dir> [--latent f] [--out f.png] [--vae-dtype f32|bf16|f16]
                                                    Flux1 VAE decode vs the dump
  krea2-text --dump <dir> --prompt-file <f>         Krea 2 text encoder (fp8, 12 taps) vs tools/krea2_dump
  krea2-forward --dump <dir> [--call N] [--storage int8|w8a8]
                                                    one Krea 2 DiT call vs the dump
  krea2-sample --dump <dir> [--storage int8|w8a8] [--save f]
                                                    Krea 2 schedule, noise and sampling vs the dump
  krea2-decode --dump <dir> [--latent f] [--out f.png] [--vae-dtype f32|bf16]
                                                    Wan 2.1 VAE decode vs the dump
  moss-text | moss-forward | moss-sample | moss-decode --dump <dir> ...
                                                    MOSS Image stages vs tools/moss_dump
  pan2-text | pan2-forward | pan2-sample | pan2-decode | pan2-encode --dump <dir> [--unet <path>] [--text-encoder <path>]
                                                    PAN 2 stages vs tools/pan2_dump (diffusers)
  music3 --caption-file <f> --lyrics-file <f> --out <dir> [--duration 120] [--seed S]
                                                    MiniMax Music 3 text to music to an mp3
  music3-text | music3-ar | music3-forward | music3-sample | music3-decode --dump <dir> ...
                                                    MiniMax Music 3 stages vs tools/music3_dump
  qwen-image-text --dump <dir> --prompt-file <f> [--storage int8|w8a8]
                                                    Qwen-Image text encoder vs tools/qwen_image_dump
  qwen-image-forward --dump <dir> [--call N] [--storage int8|w8a8]
                                                    one Qwen-Image DiT call vs the dump
  qwen-image-sample --dump <dir> [--storage int8|w8a8] [--save f]
                                                    Qwen-Image schedule, noise and sampling vs the dump
  qwen-image-decode --dump <dir> [--latent f] [--out f.png] [--vae-dtype f32|bf16]
                                                    Qwen-Image 2.1 VAE decode vs the dump
  qwen-image-vae-encode --dump <dir> [--vae-dtype f32|bf16]
                                                    Qwen-Image 2.1 VAE encode (edit's references) vs the dump
  image-orientation --dir <d>                       the image loader's EXIF orientation vs
                                                    tools/exif_orientation_refs (ComfyUI's LoadImage)
  image-load <image> <out.png>                      the image loader on one file (PNG, JPEG, WebP, …),
                                                    written back as a PNG
  qwen-text --dump <dir> [--storage int8|w8a8]      Qwen3-VL text stack vs a TE dump
  qwen-vision --dump <dir>                          Qwen3-VL vision tower vs a TE dump
  h3-tokenize --dump <dir>                          H3 prompt presentation vs a TE dump
  h3-refimages --dump <dir>                         reference image loading/preprocessing vs a TE dump
  h3-encode --dump <dir>                            full H3 conditioning vs a TE dump
  h3-i2v-encode --dump <dir>                        image to video's frames, keyframes and prompt vs tools/h3_dump)USAGE";

}  // namespace velmora
