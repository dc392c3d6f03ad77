/*
 * Holds the help text of each node class and looks it up by class name. The table is built on the
 * first call and then only read, so later calls cost one map search and a copy of the text. The
 * node helper in NodeDefs.cpp calls in here while it builds each definition, and the result ends
 * up as the description member of that class's JSON. In the other direction, the pose text takes
 * its upper limit from NodeDefs, so the two sources depend on each other's headers but not on any
 * start-up order.
 */
#include "ServerCore/NodeDescriptions.hpp"

#include <map>

#include "ServerCore/NodeDefs.hpp"

namespace server {

// Returns a copy, so the caller may move or change it without touching the table. The name has to
// match a key exactly, including case: "LoRA" finds its text and "lora" gives an empty string. An
// unknown name isn't an error, so a class added to the catalogue without an entry here still works
// and is simply listed with no description. When a class is renamed in the catalogue, its key has
// to be renamed too, or its text silently disappears.
std::string nodeDescription(std::string_view name) {
  // Being a function-local static, the map is initialised once, safely even when several threads
  // make the first call together. The texts are raw strings that end only at a closing
  // parenthesis, tilde and quote, so quotes and parentheses inside them need no escaping, as in
  // the PH3Image entry. Two entries are joined from pieces: PoseImage inserts maxPoses, so 5 gives
  // "pose_1 to pose_5", and PAN2 inserts 241. That 241 is a literal and doesn't follow the length
  // limit in the catalogue, so the two must be edited together. Most other limits quoted here are
  // plain text as well.
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"ReferenceImage", R"~(A picture from the input folder. H3 keeps the people and places in it.)~"},
      {"ReferenceAudio", R"~(Audio from the input folder. timbre: a voice H3 speaks in (velmora reads the whole file). lipsync: a track the video is made to fit, from `start` seconds for the clip's length; it is <Audio 1> and the mp4 carries it unchanged. One lipsync audio per render.)~"},
      {"LoRA", R"~(A LoRA from the models folder, on the H3 DiT at this strength. Connect several to stack them. LoKr files aren't supported yet.)~"},
      {"H3", R"~(MiniMax H3 reference-to-video with audio. Workflow: corvane-h3 (Corvane, `steps` steps), h3 (the stock ref2va model with PDD Acc, 8 steps) , pika-h3 (the stock ref2va model with Pika's H3 Flex LoRA on lora_1, 6 lcm steps) hyperflow-h3 (HyperFlow H3 Flash, a pruned few-step ref2va model, `steps` 6 or 8, no PDD), hyperflow-h3-fl2va (HyperFlow's fl2va model the same way: text to video, or image to video with a FrameImage on first_frame and optionally last_frame, no references), h3-tiny (H3-Tiny FewStep, a pruned few-step ref2va model, `steps` 4 to 8 (trained on 6), no PDD) h3-i2v (image to video: the stock fl2va model with PDD Acc, 8 steps, a FrameImage on first_frame and optionally last_frame, no references) or pi-h3 (pi-H3: the stock fl2va model with RadivUro's 2- or 4-step DWD adapter, `steps` 2 or 4, the video decoded by the adapter's head instead of the VAE; text to video, image to video with FrameImage frames, or reference to video with ReferenceImage and ReferenceAudio nodes (lipsync too) on the stock ref2va model, references or frames but not both); checkpoint auto runs the workflow's own model, picked from what's downloaded; or pick any H3 DiT under diffusion_models, checkpoints or unet in the models folder (a fine-tune from Hugging Face or Civitai: bf16, fp16, int8 or fp8 in ComfyUI's layout) and the workflow runs its sampling on it. Run step-distilled (turbo) checkpoints on corvane-h3 with their step count. Width and height must be multiples of 32; length is frames at 24 fps. ref_image_size match scales each reference image down to the video's pixel area; max keeps up to a 2048 short edge, which is slower. Refine upscales and re-samples the result in 2 steps (0 = twice the size). fps 60 interpolates the final video with FILM.)~"},
      {"GuideVideo", R"~(A video from the input folder whose last `frames` frames (1 or 17k + 5: 5, 22, ...) open the render, so it continues from where that video ended. With audio on, the same span of its sound is anchored too. A chain's sections continue this way.)~"},
      {"FrameImage", R"~(A picture from the input folder that becomes a frame of the video (h3-i2v). On first_frame it's stretched to the video's size and opens it; on last_frame it's cropped to that size and ends it.)~"},
      {"GuideImage", R"~(A picture from the input folder pinned at a frame of the video (trevik-h3, on keyframe_1 or keyframe_2): cropped to cover the video's size and held at frame_idx, where a negative index counts from the end (-1 is the last frame). It works alongside references, a lipsync audio and a guide video, and isn't part of the prompt.)~"},
      {"PoseImage", std::string(R"~(A depth map from the input folder whose pose the video takes at a frame (trevik-h3 and corvane-h3, on pose_1 to pose_)~") + std::to_string(NodeDefs::maxPoses) + R"~(): near is bright, far is dark. It is scaled to fit inside the video's size with its edges repeated outward, and acts for about half a second around frame_idx, where a negative index counts from the end (-1 is the last frame). Between poses the prompt decides the motion, so describe each move. Keep the figure the same size in every pose of a clip. It works alongside references, a guide video and GuideImage keyframes, not with FrameImage. pose_strength on the H3 node scales all of them.)~"},
      {"H3PikaFlex", R"~(Does nothing: its presence says this server runs the H3 node's pika-h3 workflow.)~"},
      {"H3Prism", R"~(Does nothing: its presence says this server runs the H3 node's prism-h3 workflow.)~"},
      {"H3TrevikH3", R"~(Does nothing: its presence says this server runs the H3 node's trevik-h3 workflow.)~"},
      {"H3CorvaneH3", R"~(Does nothing: its presence says this server's corvane-h3 workflow takes FrameImage frames (image to video) and GuideImage keyframes.)~"},
      {"H3FullReferences", R"~(Does nothing: its presence says this server's H3 node takes 9 reference images, 3 reference audios and ref_image_size.)~"},
      {"H3HyperFlow", R"~(Does nothing: its presence says this server runs the H3 node's hyperflow-h3 and hyperflow-h3-fl2va workflows.)~"},
      {"H3Tiny", R"~(Does nothing: its presence says this server runs the H3 node's h3-tiny workflow.)~"},
      {"H3PiH3", R"~(Does nothing: its presence says this server runs the H3 node's pi-h3 workflow.)~"},
      {"H3Checkpoint", R"~(Does nothing: its presence says this server's H3 node takes a checkpoint from the models folder.)~"},
      {"H3Nvfp4TextEncoder", R"~(Connects to nothing: in a graph, it makes the H3 node use the nvfp4 text encoder.)~"},
      {"Ideogram4", R"~(Ideogram 4 text to image, the official ComfyUI template's sampling. The prompt is an Ideogram JSON caption (plain text trips the model's safety filter). Mode: turbo (12 steps), default (20) or quality (48). Width and height: multiples of 16 from 256 to 2048. Batch: images from one seed's noise.)~"},
      {"ZImage", R"~(Z-Image Turbo text to image, trevik's ComfyUI graph: 8 res_multistep steps at cfg 1. Width and height: multiples of 16 from 256 to 2048. Batch: images from one seed's noise.)~"},
      {"Krea2", R"~(Krea 2 Turbo text to image, trevik's ComfyUI graph: 8 euler steps at cfg 1. Width and height: multiples of 16 from 256 to 2048. Batch: images from one seed's noise.)~"},
      {"QwenImage", R"~(Qwen-Image 2.1 text to image or edit, trevik's ComfyUI graphs. Mode: turbo (8 steps) or base (25). Text to image: width and height are multiples of 16 from 256 to 2048, batch up to 4. Edit: up to three ReferenceImage nodes on image_1 to image_3 (<image1> … in the prompt; image_1 is the one edited), width and height 0 and 0 to keep image_1's shape at about 1 MP or both set to crop it to fill them, batch 1. The PNGs are RGBA.)~"},
      {"MiniMaxH3Image", R"~(MiniMax-H3-Image text to image or edit, trevik's ComfyUI graphs: 6 euler steps on the checkpoint's own sigma grid. Width and height: multiples of 32 from 512 to 6272, up to about 16 megapixels; 0 and 0 render 2048 x 2048, or with images the first image's shape at about 4 megapixels. Edit: up to 16 ReferenceImage nodes on image_1 onward; image_1 is the picture edited, the rest are references, named Picture 1, Picture 2 and so on in the prompt.)~"},
      {"PH3Image", R"~(P-H3 Image (PrunaAI's LoRA on Trevik-H3) text to image or edit, trevik's ComfyUI graph: er_sde over eight sigmas. Its sampler adds noise at every step, drawn here on the CPU, so a seed is repeatable but not ComfyUI's picture. Width and height: multiples of 32 from 256 to 4096; 0 and 0 render 2912 x 2912, or with images the first image's shape. Edit: up to 8 ReferenceImage nodes on image_1 onward, <Picture 1>, <Picture 2> and so on in the prompt; a prompt that doesn't start with "Edit <Picture N>" gets "Edit <Picture 1>. " in front. Checkpoint: an H3 DiT from the models folder in place of Trevik-H3.)~"},
      {"MOSSImage", R"~(MOSS Image text to image, trevik's moss-image sampling. Checkpoint: base or sft (better at text in the image). Mode: quality (50 steps) or fast (28). Width and height: multiples of 16 from 256 to 2048. Batch: images from one seed's noise.)~"},
      {"PAN2", std::string(R"~(PAN 2 (IFM) world-model video: text to video, or image to video with a FrameImage on first_frame (scaled to cover and centre-cropped). The prompt works best as PAN 2's structured world-state caption (JSON with video_style, subjects, events and timed actions); free text follows much less well. An empty negative uses PAN 2's default. Width and height: multiples of 32. Length: 4n + 1 frames at 24 fps, up to )~") + std::to_string(241) + R"~(. The defaults are PAN 2's own (1248x704, 241 frames, 50 steps, cfg 2.5): about 95 minutes on a DGX Spark.)~"},
      {"InterpolateVideo", R"~(FILM to a new frame rate, on a video from the input folder. Frames stream through one at a time, so it takes a video of any length. Its audio stays.)~"},
      {"MiniMaxMusic3", R"~(MiniMax Music 3 text to music, trevik's minimax-music-3 sampling. Caption: genre, tempo, key, mood, vocals, arrangement. Lyrics: [Verse], [Chorus] and other section tags with the words. Duration: seconds at most; the model can end the song earlier.)~"},
      {"SaveAudio", R"~(The rendered song, an mp3 (44.1 kHz stereo, LAME V0).)~"},
      {"SaveImage", R"~(The rendered PNGs.)~"},
      {"SaveVideo", R"~(The rendered mp4, 24 fps with audio. With refine on, the refined video.)~"},
  };
  // std::less<> in the map type allows the search to compare the string_view with the keys
  // directly; with the default comparator this call wouldn't compile, and a temporary string would
  // be needed. If a key were entered twice in the table, the map would keep just one of the texts
  // and raise no error, so a text that seems to ignore edits may have a second entry.
  auto it = texts.find(name);
  // The end check has to come before it->second, because reading through the end iterator is
  // undefined. Both branches yield a std::string by value, so the result stays valid apart from
  // the map and from the name that was passed in.
  return it == texts.end() ? std::string() : it->second;
}

}  // namespace server
