/*
 * Builds help entries from an option's name, its value placeholder and a description, with the
 * caller's file names, tools and defaults worked into the sentence. The functions keep no state
 * between calls. The words "default" and "required" are only text here: changing them changes what
 * is printed, not how an option is read.
 */
#include "velmora/Program/SharedOptions.hpp"

namespace velmora::SharedOptions {

OptionHelp models(const std::vector<std::string>& files) {
  std::string what = "the models root, the folder the model files lie under; default $VELMORA_MODELS, else "
                     "$HOME/Code/Models";
  // For the files "a" and "b" this adds "; this command reads a, b"; an empty list leaves the
  // clause out.
  if (!files.empty()) {
    what += "; this command reads";
    for (size_t i = 0; i < files.size(); ++i) what += (i ? ", " : " ") + files[i];
  }
  return {"--models", "<dir>", what + " (see the README's Models section)"};
}

// `names` is a list separated by "|", such as "resident|int8". It is shown unchanged as the
// placeholder and also selects which meanings are explained.
OptionHelp storage(const std::string& names, const std::string& what, const std::string& fallback) {
  static const std::pair<const char*, const char*> meanings[] = {
      {"resident", "resident (dequantised to floats once: the most memory)"},
      {"int8", "int8 (int8 weights, dequantised in each product)"},
      {"packed", "packed (the 8-bit quantised-matmul layout)"},
      {"w8a8", "w8a8 (int8 weights and int8 activations)"},
  };
  std::string listed;
  for (const auto& [name, meaning] : meanings) {
    // The bars on both sides make this a whole-word match: "|resident|int8|" contains "|int8|",
    // while a longer name that merely ends in int8 would not match. Explanations follow the
    // table's order, not that of `names`, and a name missing from the table appears in the
    // placeholder without an explanation.
    if (("|" + names + "|").find(std::string("|") + name + "|") != std::string::npos) {
      listed += (listed.empty() ? "" : ", ") + std::string(meaning);
    }
  }
  return {"--storage", names, "how " + what + "'s int8 layers are held: " + listed + "; default " + fallback};
}

// The caller supplies the option's name as well, so a command with several checkpoints can call
// this once for each.
OptionHelp checkpoint(const std::string& name, const std::string& what, const std::string& file) {
  return {name, "<file>", what + " checkpoint (a safetensors file or a folder of shards); default " + file +
                              " under the models root"};
}

OptionHelp dump(const std::string& tool) {
  return {"--dump", "<dir>", "the reference dump folder that " + tool + " wrote (run.json and the stage's "
                             ".safetensors files); required"};
}

OptionHelp promptFile() {
  return {"--prompt-file", "<f>", "the prompt the reference encoded, a UTF-8 text file; required"};
}

OptionHelp call() {
  return {"--call", "<n>", "which recorded DiT call to replay (callNN.safetensors), counted from 0; default 0"};
}

OptionHelp save(const std::string& what) {
  return {"--save", "<file>", "also write " + what + " to this safetensors file; default none"};
}

OptionHelp latent() {
  return {"--latent", "<file>", "decode the array \"latent\" of this safetensors file instead of the dump's "
                                "final latent, skipping the comparison with the dump's image; default none"};
}

OptionHelp out(const std::string& fallback) {
  // An empty fallback is printed as "none", which is what the declaration's default argument
  // gives.
  return {"--out", "<f.png>", "write the decoded image as an 8-bit RGB PNG to this path; default " +
                                  (fallback.empty() ? std::string("none") : fallback)};
}

OptionHelp vaeDtype(const std::string& names, const std::string& fallback) {
  return {"--vae-dtype", names, "element type of the VAE's computation (bf16 bfloat16, f16 float16, f32 "
                                "float32); default " + fallback};
}

OptionHelp repeat() {
  return {"--repeat", "<n>", "decode this many times, timing each run (values below 2 decode once); default 1"};
}

}  // namespace velmora::SharedOptions
