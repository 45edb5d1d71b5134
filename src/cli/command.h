// The command tree: commands with use lines, summaries, argument rules, typed flags bound to
// storage the owning family keeps (with what completion offers for their values), groups
// that print their help and reject unknown subcommands, and the failure report.
// Families build their commands and add them under a parent; main runs the root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolta::cli {

enum class FlagKind { kString, kInt, kInt64, kBool, kStringArray };

struct Flag {
  std::string name;
  FlagKind kind = FlagKind::kString;
  std::string help;
  std::string defaultText;  // shown in help; empty string default shows nothing
  void* storage = nullptr;  // std::string*, int*, int64_t*, bool*, std::vector<std::string>*
  bool changed = false;     // given on the command line (even with its default value)
  bool required = false;
  bool hidden = false;
  // What completion offers for the value: one of `choices` (several, comma-separated, when
  // `commaList`), local file names when `filePath`, otherwise nothing.
  std::vector<std::string> choices;
  bool commaList = false;
  bool filePath = false;
};

class FlagSet {
 public:
  void addString(const std::string& name, std::string* p, const std::string& def, const std::string& help);
  void addInt(const std::string& name, int* p, int def, const std::string& help);
  void addInt64(const std::string& name, int64_t* p, int64_t def, const std::string& help);
  void addBool(const std::string& name, bool* p, bool def, const std::string& help);
  void addStringArray(const std::string& name, std::vector<std::string>* p, const std::string& help);
  Flag* find(const std::string& name);
  // Completion hints for a declared flag (see Flag).
  void setChoices(const std::string& name, std::vector<std::string> values, bool commaList = false);
  void markFilePath(const std::string& name);
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

 private:
  Flag& declared(const std::string& name);
  Flag* add(const std::string& name, FlagKind kind, void* p, std::string defText, const std::string& help);
  std::vector<std::unique_ptr<Flag>> flags_;  // declaration order
};

struct ArgRule {
  enum Kind { kNoneSet, kExactly, kRange, kNoArgs } kind = kNoneSet;
  int min = 0;
  int max = 0;
  static ArgRule exactly(int n) { return {kExactly, n, n}; }
  static ArgRule range(int lo, int hi) { return {kRange, lo, hi}; }
  static ArgRule noArgs() { return {kNoArgs, 0, 0}; }
};

// What commands print: written and flushed at once.
void writeOut(const std::string& s);  // standard output
void writeErr(const std::string& s);  // standard error

class Command;
using Action = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string use, std::string summary) : use(std::move(use)), summary(std::move(summary)) {}

  std::string use;       // "comment [repo] <issue>"
  std::string summary;   // one line in the parent's list
  std::string longHelp;  // shown by --help; summary is used when empty
  std::vector<std::string> aliases;
  ArgRule args;
  Action action;  // empty for a group
  bool hidden = false;
  bool reportsOwnErrors = false;  // the action writes its own "Error:" report on failure

  FlagSet& flags() { return local_; }
  FlagSet& persistentFlags() { return persistent_; }
  void markRequired(const std::string& flag);
  // True when the flag (local or inherited persistent) appeared on the command line.
  bool changed(const std::string& flag);

  // Adds a child and returns it; the parent owns it.
  Command* add(std::unique_ptr<Command> child);
  Command* add(std::string use, std::string summary) {
    return add(std::make_unique<Command>(std::move(use), std::move(summary)));
  }

  std::string name() const;  // first word of use
  std::string path() const;  // "kolta codesearch repos"
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* child(const std::string& nameOrAlias) const;

  // Runs the tree from this (root) command over args (program name excluded). Writes the
  // help, usage and "Error: ..." reports itself; returns the action's or parsing's error.
  Error execute(const std::vector<std::string>& args);

  // Help and usage texts as printed.
  std::string helpText();
  std::string usageText();

 private:
  friend struct Runner;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
};

}  // namespace kolta::cli
