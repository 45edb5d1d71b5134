/*
 * Renders a command tree as roff manual pages, one per available command, and can write them to a
 * directory. The tree is walked from the root, parents before children, and each page is assembled
 * from the command's texts, flags and children. Names, summaries and help texts pass through the
 * escaping function on their way in, so that only the literals here act as markup. Which commands
 * and flags appear is decided by the same helpers that the help output uses.
 */
#include "cli/man.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/internal.h"

namespace kolta::cli {
namespace {

// Text made safe for roff: backslashes and minus signs escaped, characters beyond ASCII
// named by code point, a control character at a line's start defused.
std::string roff(std::string_view s) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A leading dot or apostrophe would make roff read the line as a request; the zero-width \& in
    // front prevents that. The start of s counts as a line start, even if the caller appends it
    // mid-line.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A plain hyphen may be typeset as a typographic one, which breaks copying and searching for
      // flag names.
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char32_t r;
      // The loop's own ++i steps over one byte, so only the rest of the sequence is added here. A
      // two-byte "é" moves i by 1 and comes out as \[u00E9].
      i += decodeRune(s, i, r) - 1;
      out += strf("\\[u%04X]", static_cast<unsigned>(r));
    }
  }
  return out;
}

// Serves as page title, file name and cross-reference alike, so references match the files: the
// path "a b" gives "a-b".
std::string pageName(Command& cmd) {
  std::string p = cmd.path();
  for (char& c : p) {
    if (c == ' ') c = '-';
  }
  return p;
}

// Touches ASCII letters only, so the bytes of UTF-8 sequences pass through unchanged.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool indented(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Paragraphs (split at blank lines): plain ones are filled, any with an indented line is
// kept as written.
std::string paragraphs(const std::string& text) {
  std::string out;
  std::vector<std::string> para;
  auto flush = [&] {
    // Several blank lines in a row, or blank lines at the start, therefore produce no empty
    // paragraphs.
    if (para.empty()) return;
    bool keep = false;
    // One indented line is enough to switch off filling for the whole paragraph, so lists and code
    // keep their line breaks.
    for (const auto& l : para) keep = keep || indented(l);
    out += ".PP\n";
    if (keep) out += ".nf\n";
    for (const auto& l : para) out += roff(l) + "\n";
    if (keep) out += ".fi\n";
    para.clear();
  };
  for (const auto& line : split(text, "\n")) {
    if (trimSpace(line).empty()) {
      flush();
    } else {
      para.push_back(line);
    }
  }
  // The last paragraph usually has no blank line after it and would be lost without this call.
  flush();
  return out;
}

// The long help split at its examples: a line at the left margin that reads "Examples:",
// "Example:", "EXAMPLES" or opens with "Example " starts them. A bare heading is dropped.
void splitExamples(const std::string& text, std::string& description, std::string& examples) {
  std::vector<std::string> lines = split(text, "\n");
  // The line count stands for "no examples found"; the description is then the whole text and
  // examples is left untouched.
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l == "Examples:" || l == "Example:" || l == "EXAMPLES" || startsWith(l, "Example ")) {
      at = i;
      break;
    }
  }
  std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<long>(at));
  description = join(before, "\n");
  if (at == lines.size()) return;
  size_t from = at;
  // A line opening with "Example " carries text of its own, so it stays as the first line of the
  // examples. For the lines "Does x.", "", "Examples:", "  run", at is 2 and the examples are just
  // "  run".
  if (lines[at] == "Examples:" || lines[at] == "Example:" || lines[at] == "EXAMPLES") ++from;
  std::vector<std::string> after(lines.begin() + static_cast<long>(from), lines.end());
  examples = join(after, "\n");
}

// The default as help shows it; "" for a zero value, which help leaves out too.
std::string defaultShown(const Flag& f) {
  switch (f.kind) {
    case FlagKind::kString:
      return f.defaultText.empty() ? "" : quote(f.defaultText);
    case FlagKind::kInt:
    case FlagKind::kInt64:
      return f.defaultText == "0" ? "" : f.defaultText;
    case FlagKind::kBool:
      return f.defaultText == "false" ? "" : f.defaultText;
    case FlagKind::kStringArray:
      return f.defaultText == "[]" ? "" : f.defaultText;
  }
  return "";
}

std::string flagList(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::string out;
  for (Flag* f : flags) {
    if (f->hidden) continue;
    // After .TP the next line is the hanging tag and what follows is its indented body, so the
    // flag with its value name must stay on one line.
    out += ".TP\n";
    out += f->name == "help" ? "\\fB\\-h\\fR, \\fB\\-\\-help\\fR" : "\\fB\\-\\-" + roff(f->name) + "\\fR";
    std::string vn = valueKindName(f->kind);
    if (!vn.empty()) out += " \\fI" + vn + "\\fR";
    out += "\n" + roff(f->help);
    std::string def = defaultShown(*f);
    if (!def.empty()) out += " (default " + roff(def) + ")";
    out += "\n";
  }
  return out;
}

// Unlike the usage listing, this leaves out the help command, so it gets neither a page nor an
// entry under COMMANDS.
std::vector<Command*> pagedChildren(Command& cmd) {
  std::vector<Command*> out;
  for (Command* c : sortedChildren(cmd)) {
    if (isAvailable(*c) && c->name() != "help") out.push_back(c);
  }
  return out;
}

std::string page(Command& cmd, const ManOptions& options, bool isRoot) {
  std::string name = pageName(cmd);
  std::string out =
      ".TH \"" + roff(upper(name)) + "\" \"1\" \"\" \"kolta " + roff(options.version) + "\" \"kolta manual\"\n";
  out += ".nh\n.ad l\n";  // no hyphens breaking URLs and flag names; ragged right
  // Indexers such as mandb read this "name \- summary" line for whatis and apropos, so it must
  // keep its form.
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(cmd.summary) + "\n";

  out += ".SH SYNOPSIS\n";
  std::vector<Command*> children = pagedChildren(cmd);
  if (cmd.action) {
    std::string use = cmd.use;
    size_t space = use.find(' ');
    // The first word of the use text is the command's name, which the full path replaces: "show
    // <id>" leaves "<id>". Without a space there are no arguments.
    std::string args = space == std::string::npos ? "" : use.substr(space + 1);
    out += "\\fB" + roff(cmd.path()) + "\\fR";
    if (!args.empty()) out += " " + roff(args);
    out += " [\\fIflags\\fR]\n";
  }
  if (!children.empty()) {
    // In fill mode the two synopsis forms would otherwise run together on one line.
    if (cmd.action) out += ".br\n";
    out += "\\fB" + roff(cmd.path()) + "\\fR \\fIcommand\\fR [\\fIflags\\fR]\n";
  }

  std::string description, examples;
  splitExamples(cmd.longHelp.empty() ? cmd.summary : cmd.longHelp, description, examples);
  out += ".SH DESCRIPTION\n" + paragraphs(description);
  if (!cmd.aliases.empty()) {
    std::vector<std::string> also;
    for (const auto& a : cmd.aliases) also.push_back("\\fB" + roff(cmd.parent()->path() + " " + a) + "\\fR");
    out += ".PP\nAlso called as " + join(also, ", ") + ".\n";
  }

  if (!children.empty()) {
    out += ".SH COMMANDS\n";
    for (Command* c : children) {
      out += ".TP\n\\fB" + roff(pageName(*c)) + "\\fR(1)\n" + roff(c->summary) + "\n";
    }
  }
  std::vector<Flag*> local = localFlags(cmd);
  if (!local.empty()) out += ".SH OPTIONS\n" + flagList(local);
  std::vector<Flag*> inherited = inheritedFlags(cmd);
  if (!inherited.empty()) out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + flagList(inherited);
  // An examples heading with only blank lines below it gets no section.
  if (!trimSpace(examples).empty()) out += ".SH EXAMPLES\n" + paragraphs(examples);

  if (isRoot) {
    for (const auto& [title, text] : options.rootSections) out += ".SH " + roff(upper(title)) + "\n" + paragraphs(text);
  }

  if (cmd.parent() != nullptr) out += ".SH SEE ALSO\n\\fB" + roff(pageName(*cmd.parent())) + "\\fR(1)\n";
  return out;
}

void collect(Command& cmd, const ManOptions& options, bool isRoot, std::vector<ManPage>& out) {
  out.push_back({pageName(cmd) + ".1", page(cmd, options, isRoot)});
  // Only the first call has isRoot set, so the extra root sections appear on one page.
  for (Command* c : pagedChildren(cmd)) collect(*c, options, false, out);
}

}  // namespace

std::vector<ManPage> manPages(Command& root, const ManOptions& options) {
  std::vector<ManPage> pages;
  collect(root, options, true, pages);
  return pages;
}

Error writeManPages(Command& root, const ManOptions& options, const std::string& dir) {
  // Creates the last path component only; parent directories must exist. An existing directory is
  // fine, and pages of the same name in it are overwritten.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errorf("mkdir " + dir + ": " + osErrorText(errno));
  }
  for (const auto& p : manPages(root, options)) {
    std::string path = dir + "/" + p.fileName;
    FILE* f = std::fopen(path.c_str(), "w");
    // The first failure ends the run, and pages written before it stay on disk.
    if (f == nullptr) return errorf("writing " + path + ": " + osErrorText(errno));
    bool ok = std::fwrite(p.text.data(), 1, p.text.size(), f) == p.text.size();
    // fclose comes before the && so that the file is closed even after a short write. It also
    // flushes the buffer, so an error such as a full disk may show only here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return errorf("writing " + path + ": " + osErrorText(errno));
  }
  return Error();
}

}  // namespace kolta::cli
