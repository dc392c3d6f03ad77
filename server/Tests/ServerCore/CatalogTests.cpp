/*
 * Checks how files on disk and fixed tables become the choices a user sees: folder listings, the
 * model catalogue, workflow rules, checkpoint inspection and node definitions. Most tests create
 * small files in a temporary folder and compare the listing or verdict exactly, including its
 * order. Catalogue tests refer to entries by row number, so moving a table row changes their
 * expectations. The checkpoint cache is shared by the whole process, so its counter is only
 * compared with an earlier reading of itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "SafetensorsFixture.hpp"
#include "Printing.hpp"
#include "ServerCore/Folders.hpp"
#include "ServerCore/H3Checkpoints.hpp"
#include "ServerCore/H3Workflow.hpp"
#include "ServerCore/ModelCatalog.hpp"
#include "ServerCore/NodeDefs.hpp"
#include "TempFolder.hpp"

using namespace server;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the files, so comparisons also check table order.
std::vector<std::string> ids(const std::vector<ModelFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.id);
  return out;
}

// Row numbers start at 1 and indexes at 0, so `rows({11, 12})` reads entries 10 and 11. A number
// outside the table makes `at` throw instead of reading past the end.
std::vector<std::string> rows(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(ModelCatalog::all().at(static_cast<size_t>(n - 1)).id);
  return out;
}

// Writes a small checkpoint that inspection recognises. Only the attention weight takes `dtype`;
// the norm and the table stay F32 and must not show up in the reported format. The prefix goes
// before every key, which lets a test choose the key layout.
void writeH3(const std::string& path, const std::string& prefix, const std::string& dtype,
             const JSONValue::Object& metadata = {}) {
  writeSafetensors(path, {{prefix + "adaln_t_table", "F32", {2}, ""},
                          {prefix + "blocks.0.attn.weight", dtype, {4, 4}, ""},
                          {prefix + "blocks.0.norm.weight", "F32", {4}, ""}},
                   metadata);
}

}  // namespace

TEST(Folders, InputPathStaysInsideTheInputFolder) {
  TempFolder temp;
  auto in = temp.str() + "/in";
  fs::create_directories(in);
  // The name in2 begins with "in", so a check that only compared the start of the path text would
  // wrongly accept ../in2/a.png.
  fs::create_directories(temp.str() + "/in2");
  // The link's own name is plain, but its target lies outside, so x.png must be refused below.
  fs::create_symlink("/etc/hostname", in + "/x.png");
  Folders folders{in, temp.str() + "/out", std::nullopt};
  // Neither file exists, so a path is judged by where it leads, not by whether something is there.
  // The result is the folder and name joined as given, with sub/.. left in.
  EXPECT_EQ(folders.inputPath("a.png"), in + "/a.png");
  EXPECT_EQ(folders.inputPath("sub/../a.png"), in + "/sub/../a.png");
  // The explicit length 3 keeps the NUL inside the last name; otherwise it would shrink to a plain
  // "a".
  for (std::string bad : std::vector<std::string>{"../in2/a.png", "", ".", "x.png", "../../etc/passwd", std::string("a\0b", 3)}) {
    EXPECT_FALSE(folders.inputPath(bad)) << bad;
  }
}

TEST(Folders, ListingsFindFilesByExtensionAndLoRAsSkipHiddenOnes) {
  TempFolder temp;
  for (auto f : {"in/b.png", "in/Photo.PNG", "in/.hidden/x.png", "in/sub/a.jpg", "in/clip.mp4", "in/notes.txt",
                 "m/loras/a.safetensors", "m/loras/.cache/b.safetensors", "m/loras/sub/.c.safetensors",
                 "m/loras/sub/d.SAFETENSORS"}) {
    temp.write(f);
  }
  Folders folders{temp.str() + "/in", temp.str() + "/out", temp.str() + "/m"};
  // Extensions match in either case, and hidden folders are included for images. The order is by
  // byte: "." comes before "P", and capitals come before small letters.
  EXPECT_EQ(folders.inputs(Folders::imageExtensions()),
            (std::vector<std::string>{".hidden/x.png", "Photo.PNG", "b.png", "sub/a.jpg"}));
  // An empty extension list matches nothing rather than everything.
  EXPECT_EQ(folders.inputs({}), std::vector<std::string>{});
  // LoRAs leave out both a hidden folder (.cache) and a hidden file (.c.safetensors), though the
  // capital extension still counts.
  EXPECT_EQ(folders.loras(), (std::vector<std::string>{"a.safetensors", "sub/d.SAFETENSORS"}));
  // A folder that doesn't exist gives an empty list, not an error; so does having no models
  // folder.
  EXPECT_EQ(Folders::files(temp.str() + "/missing", {"png"}), std::vector<std::string>{});
  EXPECT_EQ((Folders{"in", "out", std::nullopt}.loras()), std::vector<std::string>{});
}

TEST(Folders, DiTsListCatalogueFilesFirstInTableOrder) {
  TempFolder temp;
  for (auto f : {"diffusion_models/h3/corvane_00001.safetensors", "diffusion_models/h3/b.safetensors",
                 "diffusion_models/h3/corvane_00001-int8-convrot.safetensors", "diffusion_models/h3/.a.safetensors",
                 "diffusion_models/h3/c.SAFETENSORS", "diffusion_models/h3/a.safetensors"}) {
    temp.write(f);
  }
  Folders folders{"in", "out", temp.str()};
  // By name, a and b would come before corvane, but catalogue files go first and the rest follow
  // by name. The hidden .a file is left out, and so is c.SAFETENSORS: this listing takes only the
  // lower-case extension, unlike the LoRA one.
  EXPECT_EQ(folders.dits(), (std::vector<std::string>{"corvane_00001-int8-convrot.safetensors",
                                                      "corvane_00001.safetensors", "a.safetensors", "b.safetensors"}));
  // The path is put together without looking for the file. With no models folder, as on the next
  // line, there is no path to give.
  EXPECT_EQ(folders.ditPath("x"), temp.str() + "/diffusion_models/h3/x");
  EXPECT_FALSE(Folders{}.textEncoderPath("x"));
}

TEST(ModelCatalog, TableHoldsTwentyThreeUniqueFiles) {
  const auto& all = ModelCatalog::all();
  // Stops the test on a wrong size, because the fixed indexes below would otherwise read past a
  // shorter table.
  ASSERT_EQ(all.size(), 23u);
  auto list = ids(all);
  // `std::unique` only finds equal neighbours, so the ids must be sorted first.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(std::unique(list.begin(), list.end()), list.end());
  // Index 18 is row 19 in the numbering that `rows` uses.
  EXPECT_EQ(all[18].id, "pi-h3-2step");
  EXPECT_EQ(all[18].dest, "loras/h3/pi-h3/pi_h3_2step_dwd_adapter_int8_convrot.safetensors");
  EXPECT_EQ(all[19].label, "pi-H3 4-step DWD adapter (pi-h3 workflow)");
  EXPECT_EQ(all[16].url("https://hub.example/"),
            "https://hub.example/fennrow/MiniMax-H3-PDD-ComfyUI/resolve/main/minimax_h3_ref2va_pdd_acc_8step_comfyui.safetensors");
  EXPECT_EQ(all[8].ditName(), ModelCatalog::defaultDiT);
  EXPECT_EQ(ids(ModelCatalog::stock()), rows({11, 12}));
  EXPECT_EQ(ModelFile::kindNamed("adapter"), ModelFile::Kind::adapter);
  EXPECT_FALSE(ModelFile::kindNamed("Dit"));
}

TEST(ModelCatalog, StartupPresetsChooseEachFileOnce) {
  // An empty list means the value chose no files, while no list at all means the value was
  // refused. For example "h3" gives rows 1 to 6, 11, 12, 17 and 18, and adding pan2 brings in 21,
  // 22 and 23. Repeating a preset adds nothing, capitals and surrounding blanks are ignored, and a
  // single unknown word as in "on,foo" refuses the whole value.
  struct Case {
    const char* value;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {"h3, pan2", rows({1, 2, 3, 4, 5, 6, 11, 12, 17, 18, 21, 22, 23})},
      {"corvane-h3,trevik-h3", rows({1, 2, 3, 4, 5, 6, 8, 9, 16})},
      {"OFF", std::vector<std::string>{}},
      {",,", std::vector<std::string>{}},
      {"", std::vector<std::string>{}},
      {"h3,h3", rows({1, 2, 3, 4, 5, 6, 11, 12, 17, 18})},
      {" \tpi-h3 ", rows({1, 2, 3, 4, 5, 6, 11, 12, 19, 20})},
      {"BF16", rows({1, 2, 3, 4, 5, 6, 8, 10})},
      {"hyperflow-h3", rows({1, 2, 3, 4, 5, 6, 13, 14})},
      {"h3-tiny,none", rows({1, 2, 3, 4, 5, 6, 15})},
      {"on,foo", std::nullopt},
  };
  for (const auto& c : cases) {
    auto files = ModelCatalog::startup(c.value);
    // Converts to ids while keeping a refused value distinct from an empty choice.
    EXPECT_EQ(files ? std::optional(ids(*files)) : std::nullopt, c.expected) << c.value;
  }
}

TEST(H3Workflow, NamesTablesAndStepRules) {
  EXPECT_EQ(H3Workflow::fromRawValue("trevik-h3"), H3Workflow(H3Workflow::trevikH3));
  // Workflow names must match exactly, unlike the startup presets, which accept capitals and
  // blanks.
  EXPECT_FALSE(H3Workflow::fromRawValue("Trevik-h3"));
  EXPECT_FALSE(H3Workflow::fromRawValue("h3 "));
  EXPECT_EQ(H3Workflow::choiceList(),
            "corvane-h3 or h3 or pika-h3 or prism-h3 or trevik-h3 or hyperflow-h3 or hyperflow-h3-fl2va or h3-i2v or "
            "pi-h3 or h3-tiny");
  EXPECT_TRUE(H3Workflow(H3Workflow::prismH3).dits().empty());
  EXPECT_EQ(H3Workflow(H3Workflow::h3I2V).pdd(), H3Workflow::i2vPddFile);
  EXPECT_FALSE(H3Workflow(H3Workflow::piH3).pdd());
  EXPECT_TRUE(H3Workflow(H3Workflow::piH3).takesFrames());
  EXPECT_TRUE(H3Workflow(H3Workflow::trevikH3).framesOptional());
  // Step counts without an adapter give no value, so a caller has to check before using the path.
  EXPECT_FALSE(H3Workflow::piH3Adapter(3));
  EXPECT_FALSE(H3Workflow::piH3Adapter(8));
  EXPECT_EQ(H3Workflow::piH3Adapter(4), "h3/pi-h3/pi_h3_4step_dwd_adapter_int8_convrot.safetensors");
  // The older name "corvane" maps to the h3 workflow, while giving no name maps to corvaneH3. The
  // two are easy to swap.
  EXPECT_EQ(H3Workflow::legacy(std::string("corvane")), H3Workflow(H3Workflow::h3));
  EXPECT_EQ(H3Workflow::legacy(std::nullopt), H3Workflow(H3Workflow::corvaneH3));
  EXPECT_FALSE(H3Workflow::h3TinySigmas(3));
  EXPECT_FALSE(H3Workflow::h3TinySigmas(9));
  // A list for n steps has n + 1 values, and they fit 12t / (1 + 11t) with t = 1 - i/n. For n = 4
  // and i = 1, t is 0.75 and 9 / 9.25 gives 0.972973. The text is compared digit by digit, so a
  // change in rounding or number format fails too.
  const char* expected[] = {"1.0,0.972973,0.9230769,0.8,0.0", "1.0,0.97959185,0.94736844,0.8888889,0.75,0.0",
                            "1.0,0.9836066,0.96,0.9230769,0.85714287,0.7058824,0.0",
                            "1.0,0.98630136,0.9677419,0.9411765,0.9,0.82758623,0.6666667,0.0",
                            "1.0,0.9882353,0.972973,0.95238096,0.9230769,0.8780488,0.8,0.6315789,0.0"};
  // Four steps is the smallest accepted count and sits in slot 0, hence `n - 4`.
  for (int n = 4; n <= 8; ++n) EXPECT_EQ(H3Workflow::h3TinySigmas(n), expected[n - 4]) << n;
}

TEST(H3Workflow, DiTLookupAndLinkedReferences) {
  TempFolder temp;
  // Only this one of the workflow's DiT files exists, so the lookup has to return it.
  temp.write("diffusion_models/h3/minimax_h3_ref2va_pruned_bf16.safetensors");
  auto dits = H3Workflow(H3Workflow::h3).dits();
  EXPECT_EQ(H3Workflow::findDiT(dits, temp.str()), "minimax_h3_ref2va_pruned_bf16.safetensors");
  EXPECT_FALSE(H3Workflow::findDiT(dits, std::nullopt));
  // This workflow lists no DiT files, so nothing is found even though the folder holds one.
  EXPECT_FALSE(H3Workflow::findDiT(H3Workflow(H3Workflow::prismH3).dits(), temp.str()));
  auto node = [](const char* input) { return PromptNode{"H3", {{"image_1", JSONValue::parse(input)}}, std::nullopt}; };
  EXPECT_TRUE(H3Workflow::hasLinkedReferences(node(R"(["5", 0])")));
  // A reference counts as linked only with a text id and a whole index. A fractional index, a
  // missing index and bare text don't.
  for (auto text : {R"(["5", 0.5])", R"(["5"])", R"("5")"}) EXPECT_FALSE(H3Workflow::hasLinkedReferences(node(text)));
}

TEST(H3Checkpoints, InspectionNamesFormatsAndProblems) {
  TempFolder temp;
  auto path = [&](const char* name) { return temp.str() + "/" + name; };
  auto comfyQuant = [](const char* json) { return std::string(json); };
  writeH3(path("int8.safetensors"), "model.diffusion_model.", "I8");
  writeH3(path("bf16.safetensors"), "", "BF16");
  // The prefix model.diffusion_model. is accepted above, but the shorter diffusion_model. is
  // reported as the wrong layout.
  writeH3(path("layout.safetensors"), "diffusion_model.", "BF16");
  writeH3(path("fp8.safetensors"), "", "F8_E4M3");
  // Has the same weights as fp8.safetensors; only the metadata naming float8_e4m3fn turns the
  // refusal into "fp8".
  writeH3(path("fp8ok.safetensors"), "", "F8_E4M3",
          {{"_quantization_metadata", R"({"layers": {"blocks.0.attn": {"format": "float8_e4m3fn"}}})"}});
  // The two U8 elements are the two bytes of "{}", a config that names no format. That is why the
  // expected message starts with a space: the place of the format name is blank.
  writeSafetensors(path("noformat.safetensors"), {{"adaln_t_table", "F32", {2}, ""},
                                                  {"blocks.0.attn.weight", "I8", {4, 4}, ""},
                                                  {"blocks.0.attn.comfy_quant", "U8", {2}, comfyQuant("{}")}});
  // The only block weight is one-dimensional, which isn't enough to count as a transformer block.
  writeSafetensors(path("noblocks.safetensors"), {{"adaln_t_table", "F32", {2}, ""}, {"blocks.0.w.weight", "BF16", {4}, ""}});
  // Here 70 I8 elements stand beside 30 BF16 ones and both formats are named. In the next file the
  // split is 95 to 5, and the small share is left out of the name.
  writeSafetensors(path("mixed.safetensors"), {{"adaln_t_table", "F32", {2}, ""},
                                               {"blocks.0.a.weight", "I8", {7, 10}, ""},
                                               {"blocks.0.b.weight", "BF16", {3, 10}, ""}});
  writeSafetensors(path("mostly.safetensors"), {{"adaln_t_table", "F32", {2}, ""},
                                                {"blocks.0.a.weight", "I8", {95, 1}, ""},
                                                {"blocks.0.b.weight", "BF16", {5, 1}, ""}});
  writeSafetensors(path("other.safetensors"), {{"time_embedder.proj_in.weight", "F32", {2, 2}, ""}});
  // With both marker keys the file is recognised as H3 under the prefix x., so it gets a result
  // with a problem. The file before it has just one of them and gets no result at all.
  writeSafetensors(path("pair.safetensors"), {{"x.time_embedder.proj_in.weight", "F32", {2, 2}, ""},
                                              {"x.audio_patch_proj.weight", "F32", {2, 2}, ""},
                                              {"x.blocks.0.a.weight", "BF16", {2, 2}, ""}});
  // In these rows an unusable checkpoint has a problem text and a blank format, while a usable one
  // has a format and no problem.
  struct Case {
    const char* file;
    const char* format;
    std::optional<std::string> problem;
  } cases[] = {
      {"int8.safetensors", "int8", std::nullopt},
      {"bf16.safetensors", "bf16", std::nullopt},
      {"layout.safetensors", "", "not ComfyUI's H3 layout (keys under diffusion_model.)"},
      {"fp8.safetensors", "", "F8_E4M3 weights without a float8_e4m3fn config (unscaled fp8 isn't supported yet)"},
      {"fp8ok.safetensors", "fp8", std::nullopt},
      {"noformat.safetensors", "", " weights aren't supported yet"},
      {"noblocks.safetensors", "", "no transformer blocks"},
      {"mixed.safetensors", "int8+bf16", std::nullopt},
      {"mostly.safetensors", "int8", std::nullopt},
      {"pair.safetensors", "", "not ComfyUI's H3 layout (keys under x.)"},
  };
  for (const auto& c : cases) {
    auto result = H3Checkpoints::inspect(path(c.file), c.file, 1);
    ASSERT_TRUE(result) << c.file;
    EXPECT_EQ(result->format, c.format) << c.file;
    EXPECT_EQ(result->problem, c.problem) << c.file;
  }
  EXPECT_FALSE(H3Checkpoints::inspect(path("other.safetensors"), "o", 1));
}

TEST(H3Checkpoints, MalformedHeadersAreLeftOut) {
  TempFolder temp;
  auto raw = [&](const char* name, std::string bytes) {
    temp.write(name, bytes);
    return H3Checkpoints::inspect(temp.str() + "/" + name, name, 1);
  };
  // A safetensors file starts with its header length as eight bytes, lowest first. `length(100)`
  // is therefore the byte 100 followed by seven zeros.
  auto length = [](uint64_t n) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
  };
  EXPECT_FALSE(raw("short", "abc"));
  EXPECT_FALSE(raw("zero", length(0)));
  EXPECT_FALSE(raw("one", length(1) + "{"));
  // The header claims 2^28 bytes but none follow. The next case claims the largest 64-bit number,
  // where adding the eight length bytes would wrap round to 7.
  EXPECT_FALSE(raw("huge", length(uint64_t{1} << 28)));
  EXPECT_FALSE(raw("max", length(~uint64_t{0})));
  // Promises 100 bytes and supplies 5.
  EXPECT_FALSE(raw("cut", length(100) + "{\"a\":"));
  // Length and JSON are both valid here, but a header must be an object.
  EXPECT_FALSE(raw("array", length(2) + "[]"));
  EXPECT_FALSE(H3Checkpoints::inspect(temp.str() + "/missing", "m", 1));
}

TEST(H3Checkpoints, ScanSortsByNameSkipsHiddenAndUsesTheCache) {
  TempFolder temp;
  auto m = temp.str();
  fs::create_directories(m + "/diffusion_models/.cache");
  fs::create_directories(m + "/checkpoints/sub");
  fs::create_directories(m + "/unet");
  writeH3(m + "/unet/u.safetensors", "", "BF16");
  writeH3(m + "/diffusion_models/d.safetensors", "", "BF16");
  writeH3(m + "/diffusion_models/.cache/x.safetensors", "", "BF16");
  writeH3(m + "/checkpoints/.x.safetensors", "", "BF16");
  // Has fp8 weights without a config, so it is a recognised checkpoint with a problem. It must
  // appear in the scan but not among the choices.
  writeH3(m + "/checkpoints/sub/X.SAFETENSORS", "", "F8_E4M3");
  auto scan = H3Checkpoints::scan(m);
  std::vector<std::string> names;
  for (const auto& c : scan) names.push_back(c.name);
  // Names include the folder and are sorted as a whole across the three folders. Hidden files and
  // folders are absent.
  EXPECT_EQ(names, (std::vector<std::string>{"checkpoints/sub/X.SAFETENSORS", "diffusion_models/d.safetensors",
                                             "unet/u.safetensors"}));
  EXPECT_EQ(H3Checkpoints::choices(m),
            (std::vector<std::string>{"auto", "diffusion_models/d.safetensors", "unet/u.safetensors"}));
  // "auto" is offered even with no models folder, or with one that doesn't exist.
  EXPECT_EQ(H3Checkpoints::choices(std::optional<std::string>()), std::vector<std::string>{"auto"});
  EXPECT_EQ(H3Checkpoints::choices(temp.str() + "/nothing"), std::vector<std::string>{"auto"});

  // Other tests may already have used the shared cache, so only the change in its counter means
  // anything.
  auto before = H3Checkpoints::cache().inspections();
  H3Checkpoints::scan(m);
  EXPECT_EQ(H3Checkpoints::cache().inspections(), before);
  // Both writes can fall within one clock tick, so the time is moved a full hour ahead to be sure
  // it differs. Only this file is inspected again, which adds exactly one.
  fs::last_write_time(m + "/unet/u.safetensors", fs::file_time_type::clock::now() + std::chrono::hours(1));
  H3Checkpoints::scan(m);
  EXPECT_EQ(H3Checkpoints::cache().inspections(), before + 1);
}

TEST(NodeDefs, CatalogueListsClassesInputsAndFileChoices) {
  TempFolder temp;
  Folders empty{temp.str() + "/in", temp.str() + "/out", std::nullopt};
  auto info = NodeDefs::objectInfo(empty);
  EXPECT_EQ(info.asObject()->size(), 31u);
  // Without images the choice list is empty and no default is given. Once files exist, below, the
  // first in sorted order becomes the default.
  EXPECT_EQ(*info.get("ReferenceImage")->get("input")->get("required")->get("image"),
            JSONValue::parse(R"([[], {}])"));
  EXPECT_EQ(*info.get("H3")->get("input")->get("required")->get("checkpoint"),
            JSONValue::parse(R"([["auto"], {"default": "auto"}])"));

  // b.png is written before a.jpg, so the expected order comes from sorting and not from creation.
  temp.write("in/b.png");
  temp.write("in/a.jpg");
  Folders some{temp.str() + "/in", temp.str() + "/out", std::nullopt};
  auto someInfo = NodeDefs::objectInfo(some);
  EXPECT_EQ(*someInfo.get("ReferenceImage")->get("input")->get("required")->get("image"), JSONValue::parse(R"([["a.jpg", "b.png"], {"default": "a.jpg"}])"));

  auto defs = NodeDefs::all(some);
  ASSERT_EQ(defs.size(), 31u);
  // Definitions are read by position from here on, so inserting or moving a node changes these
  // indexes.
  EXPECT_EQ(defs[3].name, "H3");
  EXPECT_EQ(defs[3].required.size(), 14u);
  EXPECT_EQ(defs[3].optional.size(), 26u);
  auto h3 = defs[3].json();
  auto order = h3.get("input_order");
  // Index 13 is the last of the 14 required inputs and 25 the last of the 26 optional ones, which
  // also fixes their order.
  EXPECT_EQ((*order->get("required")->asArray())[13], JSONValue("pose_strength"));
  EXPECT_EQ((*order->get("optional")->asArray())[25], JSONValue("pose_5"));
  EXPECT_EQ((*order->get("optional")->asArray())[4], JSONValue("image_1"));

  auto text = defs[19].json().dump();  // ZImage
  // The maximum is a double too large for the integer form, so it is written with an exponent.
  EXPECT_NE(text.find(R"("seed":["INT",{"default":0,"max":9.223372036854776e+18,"min":0,"step":1}])"), std::string::npos);
  EXPECT_NE(text.find(R"("width":["INT",{"default":1024,"max":2048,"min":256,"step":16}])"), std::string::npos);

  // Compares the whole definition, so an extra or missing key fails as well. The node has no
  // inputs or outputs; its presence in the catalogue is the information.
  auto marker = defs[8].json();
  EXPECT_EQ(marker, JSONValue::object({{"name", "H3PikaFlex"},
                                       {"display_name", "H3 Pika Flex"},
                                       {"category", "trevik"},
                                       {"description", "Does nothing: its presence says this server runs the H3 node's pika-h3 workflow."},
                                       {"input", JSONValue::parse(R"({"required": {}, "optional": {}})")},
                                       {"input_order", JSONValue::parse(R"({"required": [], "optional": []})")},
                                       {"output", JSONValue::Array{}},
                                       {"output_name", JSONValue::Array{}},
                                       {"output_is_list", JSONValue::Array{}},
                                       {"output_node", false}}));
  // The last three definitions end a graph: they are marked as output nodes and pass nothing on.
  for (size_t i = 28; i < 31; ++i) {
    EXPECT_TRUE(defs[i].outputNode);
    EXPECT_TRUE(defs[i].outputs.empty());
  }
  auto pose = defs[7].description;
  EXPECT_NE(pose.find("on pose_1 to pose_5): near is bright"), std::string::npos);
  EXPECT_NE(defs[25].description.find("up to 241. The defaults"), std::string::npos);
  EXPECT_EQ(*someInfo.get("MOSSImage")->get("input")->get("required")->get("negative"),
            JSONValue::parse(R"(["STRING", {"default": "worst quality, bad anatomy, watermark, jpeg artifact", "multiline": true}])"));
}
