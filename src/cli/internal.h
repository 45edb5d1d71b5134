// Pieces of the command framework shared between its files: flag lookup across a command
// and its ancestors, help and usage rendering, suggestions, and completion.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"

namespace kolta::cli {

// The help flag every command carries ("-h, --help").
Flag& helpFlagFor(Command& cmd);

// Local flags (own + own persistent + help) and inherited persistent flags.
std::vector<Flag*> localFlags(Command& cmd);
std::vector<Flag*> inheritedFlags(Command& cmd);
Flag* lookupFlag(Command& cmd, const std::string& name);

// The word for a flag's value in help and manual pages ("string", "int", "stringArray";
// "" for a bool, which takes none).
const char* valueKindName(FlagKind kind);

// Sets a flag from its text; the error reads like `invalid argument "x" for "--n" flag: ...`.
Error setFlag(Flag& f, const std::string& value);

bool isAvailable(const Command& c);
std::vector<Command*> sortedChildren(const Command& c);

std::string renderHelp(Command& cmd);
std::string renderUsage(Command& cmd);

// "\n\nDid you mean this?\n\tname\n" or "".
std::string suggestionsFor(const Command& cmd, const std::string& typed);

// Writes the report of a word that names none of parent's subcommands ("Error: unknown
// command ...", suggestions, "Run '<path> --help' for usage.") and returns its error.
Error reportUnknownCommand(const Command& parent, const std::string& word);

// Adds help, completion and the hidden completion-request commands to the root.
void addDefaultCommands(Command& root);
// Answers a `__complete` / `__completeNoDesc` request; false when args are not one.
bool runCompletionRequest(Command& root, const std::vector<std::string>& args);

}  // namespace kolta::cli
