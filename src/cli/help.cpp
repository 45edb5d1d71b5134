// Help and usage texts, and "did you mean" suggestions for mistyped commands.
#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "cli/internal.h"

namespace kolta::cli {

// A hidden command hides its whole subtree, because the test comes before the children are looked
// at. A group without an action counts only if some descendant can be run.
bool isAvailable(const Command& c) {
  if (c.hidden) return false;
  if (c.action) return true;
  for (const auto& ch : c.children()) {
    if (isAvailable(*ch)) return true;
  }
  return false;
}

// The pointers are borrowed from c, which must outlive the result; the children's own order is
// left alone.
std::vector<Command*> sortedChildren(const Command& c) {
  std::vector<Command*> out;
  for (const auto& ch : c.children()) out.push_back(ch.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return out;
}

static bool hasAvailableChildren(const Command& c) {
  for (const auto& ch : c.children()) {
    if (isAvailable(*ch)) return true;
  }
  return false;
}

// Value name shown after the flag: a `quoted` word in the help text, else the kind.
static std::string valueName(const Flag& f, std::string& help) {
  auto a = help.find('`');
  if (a != std::string::npos) {
    auto b = help.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = help.substr(a + 1, b - a - 1);
      // Drops the backquotes from the caller's copy: "write to `file` now" returns "file" and
      // leaves "write to file now". A lone backquote stays in the text and the kind name is used.
      help = help.substr(0, a) + name + help.substr(b + 1);
      return name;
    }
  }
  return valueKindName(f.kind);
}

// Compares text, not values, so these literals must match what the FlagSet add functions store as
// defaultText.
static bool defaultIsZero(const Flag& f) {
  switch (f.kind) {
    case FlagKind::kString:
      return f.defaultText.empty();
    case FlagKind::kInt:
    case FlagKind::kInt64:
      return f.defaultText == "0";
    case FlagKind::kBool:
      return f.defaultText == "false";
    case FlagKind::kStringArray:
      return f.defaultText == "[]";
  }
  return true;
}

static std::string flagUsages(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (Flag* f : flags) {
    if (f->hidden) continue;
    std::string help = f->help;
    std::string left = f->name == "help" ? "  -h, --help" : "      --" + f->name;
    std::string vn = valueName(*f, help);
    if (!vn.empty()) left += " " + vn;
    if (!defaultIsZero(*f)) {
      help += f->kind == FlagKind::kString ? " (default " + quote(f->defaultText) + ")"
                                           : " (default " + f->defaultText + ")";
    }
    // The first pass finds the widest left column among visible flags, which the second needs for
    // padding. With "  -h, --help" (12) and "      --name string" (19), width is 19, so the help
    // flag gets 10 spaces and both texts start after 22 characters.
    width = std::max(width, left.size());
    lines.emplace_back(left, help);
  }
  std::string out;
  for (auto& [left, help] : lines) {
    std::string indent(width + 3, ' ');
    std::string h;
    for (char c : help) {
      h += c;
      // Further lines of a help text are indented to the column where its first line starts.
      if (c == '\n') h += indent;
    }
    out += left + std::string(width - left.size() + 3, ' ') + h + "\n";
  }
  return out;
}

static std::string trimTrailing(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

// Measures all siblings, hidden ones too, so each row of a listing gets the same width, at least
// 11.
static size_t namePadding(const Command& c) {
  size_t pad = 11;
  if (c.parent() != nullptr) {
    for (const auto& s : c.parent()->children()) pad = std::max(pad, s->name().size());
  }
  return pad;
}

std::string renderUsage(Command& cmd) {
  std::string out = "Usage:";
  if (cmd.action) {
    // The use text already starts with the command's own name, so only the parent's path goes in
    // front.
    std::string useLine = cmd.parent() ? cmd.parent()->path() + " " + cmd.use : cmd.use;
    if (useLine.find("[flags]") == std::string::npos) useLine += " [flags]";
    out += "\n  " + useLine;
  }
  bool subs = hasAvailableChildren(cmd);
  if (subs) out += "\n  " + cmd.path() + " [command]";
  if (!cmd.aliases.empty()) {
    out += "\n\nAliases:\n  " + cmd.name();
    for (const auto& a : cmd.aliases) out += ", " + a;
  }
  if (subs) {
    out += "\n\nAvailable Commands:";
    for (Command* c : sortedChildren(cmd)) {
      // The help command is listed even when it is hidden or has no action.
      if (!isAvailable(*c) && c->name() != "help") continue;
      out += "\n  " + padRight(c->name(), namePadding(*c)) + " " + c->summary;
    }
  }
  std::vector<Flag*> local = localFlags(cmd);
  // Trimming removes the newline that flagUsages puts after its last flag, so exactly one blank
  // line separates the sections.
  if (!local.empty()) out += "\n\nFlags:\n" + trimTrailing(flagUsages(local));
  std::vector<Flag*> inherited = inheritedFlags(cmd);
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + trimTrailing(flagUsages(inherited));
  if (subs) out += "\n\nUse \"" + cmd.path() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::string renderHelp(Command& cmd) {
  std::string text = cmd.longHelp.empty() ? cmd.summary : cmd.longHelp;
  std::string out;
  text = trimTrailing(text);
  if (!text.empty()) out = text + "\n\n";
  return out + renderUsage(cmd);
}

// Levenshtein distance over bytes; suggestionsFor lower-cases both words first.
static size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Turning an empty prefix of a into the first j bytes of b takes j insertions. Two rows are
  // enough, since each cell reads only its own row and the one before.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev; for an empty a the loop never ran and this is the
  // length of b.
  return prev[b.size()];
}

std::string suggestionsFor(const Command& cmd, const std::string& typed) {
  std::string lt = toLower(typed);
  std::vector<std::string> found;
  for (Command* c : sortedChildren(cmd)) {
    if (!isAvailable(*c) && c->name() != "help") continue;
    std::string ln = toLower(c->name());
    // Two edits cover one swapped pair of letters: "stauts" is 2 away from "status". The prefix
    // test catches words cut short, such as "comp" for "completion", which is 6 edits away.
    if (editDistance(lt, ln) <= 2 || startsWith(ln, lt)) found.push_back(c->name());
  }
  if (found.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& s : found) out += "\t" + s + "\n";
  return out;
}

}  // namespace kolta::cli
