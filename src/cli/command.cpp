/*
 * Resolves a command line against the command tree and runs the command it names. execute finds
 * the deepest command, parses the remaining words into the storage its flags point to, checks
 * argument count and required flags, and then calls the action. The steps are tied together by
 * each flag's `changed` mark, which parsing sets and the help and required checks read afterwards.
 * Nothing here clears the marks, so they last as long as the tree.
 */
#include "cli/command.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/internal.h"

namespace kolta::cli {

// Standard output has one writer, std::cout: the printers write to it, and text made
// elsewhere goes through here.
void writeOut(const std::string& s) { std::cout << s << std::flush; }
// Written by length, so percent signs and zero bytes in the text pass through unchanged.
void writeErr(const std::string& s) {
  fwrite(s.data(), 1, s.size(), stderr);
  fflush(stderr);
}

// The returned pointer stays valid when more children are added, since the vector moves only the
// owning pointers and not the commands.
Command* Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

std::string Command::name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::path() const { return parent_ == nullptr ? name() : parent_->path() + " " + name(); }

// All names are tried before any alias, so an alias cannot hide a sibling's real name. Returns
// null when nothing matches exactly.
Command* Command::child(const std::string& nameOrAlias) const {
  for (const auto& c : children_) {
    if (c->name() == nameOrAlias) return c.get();
  }
  for (const auto& c : children_) {
    for (const auto& a : c->aliases) {
      if (a == nameOrAlias) return c.get();
    }
  }
  return nullptr;
}

// Looks only at this command's own flags; an inherited flag has to be marked on the command that
// declares it. A name that is not found is ignored.
void Command::markRequired(const std::string& flag) {
  if (Flag* f = local_.find(flag)) f->required = true;
  if (Flag* f = persistent_.find(flag)) f->required = true;
}

bool Command::changed(const std::string& flag) {
  Flag* f = lookupFlag(*this, flag);
  return f != nullptr && f->changed;
}

std::string Command::helpText() { return renderHelp(*this); }
std::string Command::usageText() { return renderUsage(*this); }

// Prints the report itself and returns the error, so callers must not print it again.
Error reportUnknownCommand(const Command& parent, const std::string& word) {
  Error err = errorf("unknown command " + quote(word) + " for " + quote(parent.path()) + suggestionsFor(parent, word));
  writeErr("Error: " + err.message() + "\n");
  writeErr("Run '" + parent.path() + " --help' for usage.\n");
  return err;
}

// ---- flags across the tree ----

Flag& helpFlagFor(Command& cmd) {
  // Added on first use, so a command that declares its own "help" keeps it. The flag is local to
  // each command and is not inherited.
  Flag* f = cmd.flags().find("help");
  if (f == nullptr) {
    static thread_local bool sink;  // storage unused: `changed` tells
    cmd.flags().addBool("help", &sink, false, "help for " + cmd.name());
    f = cmd.flags().find("help");
  }
  return *f;
}

// The pointers refer to flags owned by the command's sets and are valid only while the command
// lives.
std::vector<Flag*> localFlags(Command& cmd) {
  helpFlagFor(cmd);
  std::vector<Flag*> out;
  for (auto& f : cmd.flags().all()) out.push_back(f.get());
  for (auto& f : cmd.persistentFlags().all()) out.push_back(f.get());
  return out;
}

// Walks from the nearest ancestor up to the root. A name already seen closer to the command hides
// the farther flag, so each inherited name appears once.
std::vector<Flag*> inheritedFlags(Command& cmd) {
  std::vector<Flag*> out;
  for (Command* p = cmd.parent(); p != nullptr; p = p->parent()) {
    for (auto& f : p->persistentFlags().all()) {
      bool shadowed = false;
      for (Flag* g : out) shadowed |= g->name == f->name;
      for (auto& g : cmd.flags().all()) shadowed |= g->name == f->name;
      for (auto& g : cmd.persistentFlags().all()) shadowed |= g->name == f->name;
      if (!shadowed) out.push_back(f.get());
    }
  }
  return out;
}

// The command's own flags win over inherited ones. Returns null for an unknown name.
Flag* lookupFlag(Command& cmd, const std::string& name) {
  for (Flag* f : localFlags(cmd)) {
    if (f->name == name) return f;
  }
  for (Flag* f : inheritedFlags(cmd)) {
    if (f->name == name) return f;
  }
  return nullptr;
}

const char* valueKindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kString:
      return "string";
    case FlagKind::kInt:
    case FlagKind::kInt64:
      return "int";
    case FlagKind::kBool:
      return "";
    case FlagKind::kStringArray:
      return "stringArray";
  }
  return "";
}

// Storage is untyped, so `kind` must match the real type behind the pointer. On a bad value
// neither the storage nor `changed` is touched.
Error setFlag(Flag& f, const std::string& value) {
  auto bad = [&](const std::string& why) {
    return errorf("invalid argument " + quote(value) + " for " + quote("--" + f.name) + " flag: " + why);
  };
  switch (f.kind) {
    case FlagKind::kString:
      *static_cast<std::string*>(f.storage) = value;
      break;
    case FlagKind::kStringArray:
      // The first occurrence replaces the (empty) default; later ones add.
      static_cast<std::vector<std::string>*>(f.storage)->push_back(value);
      break;
    case FlagKind::kBool: {
      static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
      bool ok = false, v = false;
      for (const char* y : yes)
        if (value == y) {
          ok = true;
          v = true;
        }
      for (const char* n : no)
        if (value == n) {
          ok = true;
          v = false;
        }
      if (!ok) return bad("not a boolean (true or false)");
      *static_cast<bool*>(f.storage) = v;
      break;
    }
    case FlagKind::kInt:
    case FlagKind::kInt64: {
      // The whole value is one number (base prefixes and digit-separating underscores
      // allowed) before its size is judged.
      PrefixedInt n = scanPrefixedInt(value, true);
      // A length short of the whole value means that other text follows the number.
      if (n.length == 0 || n.length != value.size()) {
        return bad("not a whole number");
      }
      bool is64 = f.kind == FlagKind::kInt64;
      // The size is judged before narrowing: 3000000000 is rejected for a 32-bit flag but fits a
      // 64-bit one.
      if (n.outOfRange || (!is64 && (n.value > INT_MAX || n.value < INT_MIN))) {
        return bad(is64 ? "out of range (a 64-bit whole number)" : "out of range (a 32-bit whole number)");
      }
      if (is64)
        *static_cast<int64_t*>(f.storage) = n.value;
      else
        *static_cast<int*>(f.storage) = static_cast<int>(n.value);
      break;
    }
  }
  f.changed = true;
  return {};
}

// ---- running ----

struct Runner {
  // Finds the deepest command named by the leading non-flag words; `rest` gets the args
  // with the command words removed.
  static Command* find(Command& root, const std::vector<std::string>& args, std::vector<std::string>& rest) {
    // Each round scans again from the start, because flags written before a command word stay in
    // the list. With a string flag --x on the root, "--x v a b" skips "--x v", removes "a", then
    // looks for "b" under a.
    Command* cmd = &root;
    std::vector<std::string> remaining = args;
    while (true) {
      size_t i = 0;
      std::string word;
      bool found = false;
      for (; i < remaining.size(); ++i) {
        const std::string& a = remaining[i];
        if (a == "--") break;
        if (a.size() > 1 && a[0] == '-') {
          if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos) {
            Flag* f = lookupFlag(*cmd, a.substr(2));
            // Together with the loop's own step this skips the value, so it is not taken for a
            // command name. parseFlags consumes values by the same rule, and the two must agree.
            if (f != nullptr && f->kind != FlagKind::kBool) ++i;  // its value
          }
          continue;
        }
        word = a;
        found = true;
        break;
      }
      if (!found) break;
      Command* next = cmd->child(word);
      // An unknown word stays in the list, either as an argument for the action or for execute to
      // report.
      if (next == nullptr) break;
      remaining.erase(remaining.begin() + static_cast<long>(i));
      cmd = next;
    }
    rest = remaining;
    return cmd;
  }

  // Flags and positional words may be mixed. Parsing stops at the first error, and flags set
  // before it keep their new values.
  static Error parseFlags(Command& cmd, const std::vector<std::string>& args, std::vector<std::string>& positional) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      // A lone "-" and an empty word count as positional arguments.
      if (a.size() < 2 || a[0] != '-') {
        positional.push_back(a);
        continue;
      }
      if (a[1] != '-') {
        // Only -h exists as a short form.
        for (size_t k = 1; k < a.size(); ++k) {
          if (a[k] == 'h') {
            helpFlagFor(cmd).changed = true;
            continue;
          }
          return errorf(strf("unknown shorthand flag: '%c' in %s", a[k], a.c_str()));
        }
        continue;
      }
      std::string body = a.substr(2);
      std::string name = body, value;
      bool hasValue = false;
      // Splits at the first "=", so "--x=a=b" has the value "a=b", and "--x=" has an empty value
      // and takes no further word.
      if (auto eq = body.find('='); eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
        hasValue = true;
      }
      Flag* f = lookupFlag(cmd, name);
      if (f == nullptr) return errorf("unknown flag: --" + name);
      if (!hasValue) {
        // A boolean does not consume the next word: in "--x false", "false" becomes positional.
        if (f->kind == FlagKind::kBool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next word is taken as it is, even when it starts with "-".
          value = args[++i];
        } else {
          return errorf("flag needs an argument: --" + name);
        }
      }
      if (Error err = setFlag(*f, value)) return err;
    }
    return {};
  }

  static Error checkArgs(Command& cmd, const std::vector<std::string>& args) {
    const int n = static_cast<int>(args.size());
    switch (cmd.args.kind) {
      case ArgRule::kNoneSet:
        return {};
      case ArgRule::kExactly:
        if (n != cmd.args.min) return errorf(strf("accepts %d arg(s), received %d", cmd.args.min, n));
        return {};
      case ArgRule::kRange:
        if (n < cmd.args.min || n > cmd.args.max) {
          return errorf(strf("accepts between %d and %d arg(s), received %d", cmd.args.min, cmd.args.max, n));
        }
        return {};
      case ArgRule::kNoArgs:
        // Only the first extra word is named, in the wording used for an unknown subcommand.
        if (n > 0) return errorf("unknown command " + quote(args[0]) + " for " + quote(cmd.path()));
        return {};
    }
    return {};
  }

  static Error checkRequired(Command& cmd) {
    std::vector<std::string> missing;
    for (Flag* f : localFlags(cmd)) {
      if (f->required && !f->changed) missing.push_back(f->name);
    }
    for (Flag* f : inheritedFlags(cmd)) {
      if (f->required && !f->changed) missing.push_back(f->name);
    }
    if (missing.empty()) return {};
    // Sorting makes the message independent of declaration order.
    std::sort(missing.begin(), missing.end());
    std::string names;
    // The separator closes one quote and opens the next, so a and b are listed as "a", "b".
    for (size_t i = 0; i < missing.size(); ++i) names += (i ? "\", \"" : "") + missing[i];
    return errorf("required flag(s) \"" + names + "\" not set");
  }
};

Error Command::execute(const std::vector<std::string>& args) {
  // The built-in commands must exist before the search so that "help" can be found. Completion
  // requests are answered first because their words may be unfinished and would fail normal
  // parsing.
  if (parent_ == nullptr) {
    addDefaultCommands(*this);
    if (runCompletionRequest(*this, args)) return {};
  }

  std::vector<std::string> rest;
  Command* cmd = Runner::find(*this, args, rest);

  // A group (the root included) has no action: a leftover word is an unknown command.
  if (!cmd->action) {
    // Skips flags and their values as find does, so a flag's value is not reported as an unknown
    // command.
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      if (a == "--") break;
      if (a.size() > 1 && a[0] == '-') {
        if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos) {
          Flag* f = lookupFlag(*cmd, a.substr(2));
          if (f != nullptr && f->kind != FlagKind::kBool) ++i;
        }
        continue;
      }
      return reportUnknownCommand(*cmd, a);
    }
  }

  auto fail = [&](const Error& err) {
    writeErr("Error: " + err.message() + "\n");
    writeErr(renderUsage(*cmd) + "\n");
    return err;
  };

  std::vector<std::string> positional;
  if (Error err = Runner::parseFlags(*cmd, rest, positional)) return fail(err);
  // Help comes before the argument and required-flag checks, so it works without them; a parsing
  // error still comes first. A group with no leftover word ends here too.
  if (helpFlagFor(*cmd).changed || !cmd->action) {
    writeOut(renderHelp(*cmd));
    return {};
  }
  if (Error err = Runner::checkArgs(*cmd, positional)) return fail(err);
  if (Error err = Runner::checkRequired(*cmd)) return fail(err);
  Error err = cmd->action(*cmd, positional);
  // An action that reports its own errors still returns them to the caller, but nothing more is
  // printed.
  if (err && !cmd->reportsOwnErrors) return fail(err);
  return err;
}

}  // namespace kolta::cli
