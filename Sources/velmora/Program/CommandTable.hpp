#pragma once
// The command table: the first argument picks one entry (exact word match), which receives the
// remaining arguments as its row says, or prints its help when they start with "--help" or "-h".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/Program/CommandEntries.hpp"

namespace velmora {

enum class PassArgs {
  rest,            // the arguments after the word
  wordThenRest,    // the word, then the arguments after it
  none,            // nothing
  vaeDtypeF32,     // the rest, with "--vae-dtype" "f32" appended unless it names "--vae-dtype"
};

struct Command {
  std::string_view word;
  std::string_view entryName;  // the entry's name, for tests and messages
  PassArgs pass;
  CommandEntry entry;          // nullptr until the command is built
  HelpEntry help;              // its usage and options
};

const std::vector<Command>& commandTable();

struct ResolvedCommand {
  const Command* command;
  CommandArgs args;
  bool help = false;  // the arguments after the command's words start with "--help" or "-h"
};

// The entry and arguments for the program's arguments (after its own name); nullopt for an
// empty list or a word not in the table. "h3 download-models ..." resolves to the download.
std::optional<ResolvedCommand> resolveCommand(const std::vector<std::string>& arguments);

// Printed, followed by a newline, for no arguments, "--help" or "-h", or an unknown word.
extern const std::string_view kUsage;

}  // namespace velmora
