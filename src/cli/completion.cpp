// The framework's own commands: `help [command]`, `completion <shell>` with its scripts for
// bash, zsh, fish and powershell, and the hidden `__complete` / `__completeNoDesc` that the
// scripts call back into with the words typed so far. They answer with subcommands, flags,
// a flag's fixed values, command paths after `help`, and leave files to the shell only for
// file flags.
#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/internal.h"

namespace kolta::cli {

namespace {

// Bits that are added up and sent to the shell as one number. The scripts below test them as the
// literals 1, 2 and 4, so a changed value must be changed there too.
enum Directive {
  kDefault = 0,  // let the shell complete file names
  kError = 1,
  kNoSpace = 2,
  kNoFileComp = 4,
};

// "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp" and the like, for the trace line.
std::string directiveName(int d) {
  // Zero has no bit to test, so it is named separately.
  if (d == kDefault) return "ShellCompDirectiveDefault";
  std::vector<std::string> names;
  if (d & kError) names.push_back("ShellCompDirectiveError");
  if (d & kNoSpace) names.push_back("ShellCompDirectiveNoSpace");
  if (d & kNoFileComp) names.push_back("ShellCompDirectiveNoFileComp");
  return join(names, ", ");
}

using Choices = std::vector<std::pair<std::string, std::string>>;

// Subcommands of cmd (and their aliases) that start with the typed text.
void addSubcommands(const Command& cmd, const std::string& toComplete, Choices& out) {
  for (Command* c : sortedChildren(cmd)) {
    // help is offered even when isAvailable turns it down.
    if (!isAvailable(*c) && c->name() != "help") continue;
    if (startsWith(c->name(), toComplete)) {
      out.emplace_back(c->name(), c->summary);
      continue;
    }
    // Aliases are tried only when the name does not match, and the first match ends the search, so
    // a command appears at most once.
    for (const auto& a : c->aliases) {
      if (startsWith(a, toComplete)) {
        out.emplace_back(a, c->summary);
        break;
      }
    }
  }
}

// Values for a flag's argument; `prefix` ("--name=" or "") is put back before each choice.
int completeValue(const Flag& f, const std::string& prefix, const std::string& typed, Choices& out) {
  // A file flag hands over to the shell, even if it also has choices.
  if (f.filePath) return kDefault;
  if (f.choices.empty()) return kNoFileComp;  // free text: nothing to offer, not even files
  std::string done;                           // a comma list's values already typed, with their commas
  std::string last = typed;
  if (f.commaList) {
    // For "red,gr" done is "red," and last is "gr". The choice "green" is then offered as
    // "red,green", because the shell matches and replaces the word as a whole.
    size_t comma = typed.rfind(',');
    if (comma != std::string::npos) {
      done = typed.substr(0, comma + 1);
      last = typed.substr(comma + 1);
    }
  }
  std::vector<std::string> given = split(done, ",");
  for (const auto& value : f.choices) {
    if (!startsWith(value, last)) continue;
    // Values already in the list are not offered twice. The one being typed is not in `given`, so
    // a fully typed value is still offered.
    if (std::find(given.begin(), given.end(), value) != given.end()) continue;
    out.emplace_back(prefix + done + value, "");
  }
  // A comma list suppresses the space after a choice so that another comma can follow.
  return f.commaList ? (kNoFileComp | kNoSpace) : kNoFileComp;
}

// Completion choices for the word being typed after `words`.
int complete(Command& root, std::vector<std::string> words, const std::string& toComplete, Choices& out) {
  // Walk down the tree over the completed words.
  Command* cmd = &root;
  std::vector<std::string> positional;
  bool afterDashDash = false;
  // Follows the rules of Runner::find and parseFlags for flags and their values, but passes over
  // unknown flags without an error, since the line is still being written.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!afterDashDash && w == "--") {
      afterDashDash = true;
      continue;
    }
    if (!afterDashDash && w.size() > 1 && w[0] == '-') {
      // A short flag leaves the name empty and is skipped without a lookup.
      std::string name = w.rfind("--", 0) == 0 ? w.substr(2) : "";
      bool hasValue = name.find('=') != std::string::npos;
      if (hasValue) name = name.substr(0, name.find('='));
      Flag* f = name.empty() ? nullptr : lookupFlag(*cmd, name);
      if (f != nullptr) {
        // The mark keeps a flag that was already given out of the list below; array flags may
        // repeat and stay on offer. Marking the real tree is harmless to the run because execute
        // returns right after the request.
        if (f->kind != FlagKind::kStringArray) f->changed = true;
        if (!hasValue && f->kind != FlagKind::kBool) {
          // The flag is the last finished word, so the word being typed is its value.
          if (i + 1 == words.size()) return completeValue(*f, "", toComplete, out);
          ++i;
        }
      }
      continue;
    }
    // Once a word is positional, later words are no longer tried as subcommands.
    if (positional.empty()) {
      if (Command* next = cmd->child(w)) {
        cmd = next;
        continue;
      }
    }
    positional.push_back(w);
  }

  if (!afterDashDash && toComplete.size() > 0 && toComplete[0] == '-') {
    if (size_t eq = toComplete.find('='); eq != std::string::npos) {
      // For "--color=re" eq is 7, so the name is the 5 characters after the dashes. "--color=" is
      // passed as the prefix and "re" as the typed value.
      Flag* f = toComplete.rfind("--", 0) == 0 ? lookupFlag(*cmd, toComplete.substr(2, eq - 2)) : nullptr;
      if (f == nullptr || f->kind == FlagKind::kBool) return kNoFileComp;
      return completeValue(*f, toComplete.substr(0, eq + 1), toComplete.substr(eq + 1), out);
    }
    std::vector<Flag*> flags = localFlags(*cmd);
    for (Flag* f : inheritedFlags(*cmd)) flags.push_back(f);
    // Merges own and inherited flags into one alphabetical list.
    std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    for (Flag* f : flags) {
      if (f->hidden || f->changed) continue;
      std::string name = "--" + f->name;
      if (startsWith(name, toComplete)) out.emplace_back(name, f->help);
    }
    return kNoFileComp;
  }

  // `help` takes a command path: complete it from the root.
  if (cmd->parent() == &root && cmd->name() == "help") {
    Command* topic = &root;
    for (const auto& w : positional) {
      topic = topic->child(w);
      // A topic path that does not exist has nothing to offer.
      if (topic == nullptr) return kNoFileComp;
    }
    addSubcommands(*topic, toComplete, out);
    return kNoFileComp;
  }
  // Subcommands are offered only while no positional word has been given.
  if (positional.empty() && !cmd->children().empty()) addSubcommands(*cmd, toComplete, out);
  // No command takes a local file as a positional argument.
  return kNoFileComp;
}

// The script calls the program back with the finished words and the current one, then reads the
// directive after the last colon of the answer. Bash splits "--x=va" into three words, so the
// script joins them for the request and cuts everything up to "=" from each choice, since bash
// replaces only the part after it. Files are offered only when there are no choices and bit 4 is
// clear.
std::string bashScript(const std::string& name, bool descriptions) {
  std::string fn = "__" + name + "_complete";
  // Selects whether the answer carries descriptions; the bash script cuts each line at the tab in
  // either case.
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  return "# bash completion for " + name +
         "\n"
         "# Load it with:  source <(" +
         name +
         " completion bash)\n"
         "\n" +
         fn +
         "()\n"
         "{\n"
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    local -a words=(\"${COMP_WORDS[@]:1:COMP_CWORD-1}\")\n"
         "    # bash splits \"--flag=value\" at \"=\"; join it back.\n"
         "    if [[ $cur != \"=\" && ${COMP_WORDS[COMP_CWORD-1]} == \"=\" && COMP_CWORD -ge 2 ]]; then\n"
         "        cur=\"${COMP_WORDS[COMP_CWORD-2]}=$cur\"\n"
         "        words=(\"${COMP_WORDS[@]:1:COMP_CWORD-3}\")\n"
         "    elif [[ $cur == \"=\" && COMP_CWORD -ge 1 ]]; then\n"
         "        cur=\"${COMP_WORDS[COMP_CWORD-1]}=\"\n"
         "        words=(\"${COMP_WORDS[@]:1:COMP_CWORD-2}\")\n"
         "    fi\n"
         "    local out directive line\n"
         "    out=$(\"${COMP_WORDS[0]}\" " +
         req +
         " \"${words[@]}\" \"$cur\" 2>/dev/null)\n"
         "    directive=${out##*:}\n"
         "    [[ $directive =~ ^[0-9]+$ ]] || directive=0\n"
         "    out=${out%:*}\n"
         "    COMPREPLY=()\n"
         "    (( directive & 1 )) && return\n"
         "    while IFS= read -r line; do\n"
         "        [[ -z $line ]] && continue\n"
         "        line=${line%%$'\\t'*}\n"
         "        [[ $line == \"$cur\"* ]] && COMPREPLY+=(\"${line#*=}\")\n"
         "    done <<< \"$out\"\n"
         "    if (( directive & 2 )); then compopt -o nospace 2>/dev/null; fi\n"
         "    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then\n"
         "        local IFS=$'\\n'\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "    fi\n"
         "}\n"
         "\n"
         "complete -F " +
         fn + " " + name + "\n";
}

// The last line of the answer is the directive and the others are choices. Colons in a choice are
// escaped because _describe separates the name from its description at a colon. Files are offered
// only when there are no choices and bit 4 is clear.
std::string zshScript(const std::string& name, bool descriptions) {
  std::string fn = "_" + name;
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  // The #compdef line has to come first for compinit to recognise the file. The test of funcstack
  // at the end lets the same text work both ways: autoloaded, it runs the function at once, and
  // sourced, it registers it with compdef.
  return "#compdef " + name +
         "\n"
         "# zsh completion for " +
         name +
         "\n"
         "# Load it, after autoload -U compinit; compinit, with:  source <(" +
         name +
         " completion zsh)\n"
         "\n" +
         fn +
         "() {\n"
         "  local -a lines completions\n"
         "  local out directive line cname cdesc\n"
         "  out=$(\"${words[1]}\" " +
         req +
         " \"${(@)words[2,CURRENT-1]}\" \"${words[CURRENT]}\" 2>/dev/null)\n"
         "  lines=(\"${(@f)out}\")\n"
         "  directive=${lines[-1]#:}\n"
         "  [[ $directive == <-> ]] || directive=0\n"
         "  lines=(\"${(@)lines[1,-2]}\")\n"
         "  (( directive & 1 )) && return 1\n"
         "  for line in \"${lines[@]}\"; do\n"
         "    [[ -z $line ]] && continue\n"
         "    cname=${line%%$'\\t'*}\n"
         "    cname=${cname//:/\\\\:}\n"
         "    if [[ $line == *$'\\t'* ]]; then\n"
         "      cdesc=${line#*$'\\t'}\n"
         "      completions+=(\"$cname:$cdesc\")\n"
         "    else\n"
         "      completions+=(\"$cname\")\n"
         "    fi\n"
         "  done\n"
         "  if (( ${#completions} )); then\n"
         "    if (( directive & 2 )); then\n"
         "      _describe -t " +
         name +
         "-completions 'completions' completions -S ''\n"
         "    else\n"
         "      _describe -t " +
         name +
         "-completions 'completions' completions\n"
         "    fi\n"
         "    return\n"
         "  fi\n"
         "  (( directive & 4 )) || _files\n"
         "}\n"
         "\n"
         "if [[ \"${funcstack[1]}\" == \"" +
         fn +
         "\" ]]; then\n"
         "  " +
         fn +
         " \"$@\"\n"
         "else\n"
         "  compdef " +
         fn + " " + name +
         "\n"
         "fi\n";
}

// Fish itself understands a tab between choice and description, so lines are printed as they
// arrive. The script tests bits 1 and 4 and calls fish's path completion when nothing was shown
// and bit 4 is clear.
std::string fishScript(const std::string& name, bool descriptions) {
  std::string fn = "__" + name + "_perform_completion";
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  // The last line is removed only if it looks like a directive; otherwise the directive stays 0.
  // The closing lines first erase earlier completions for the program, then register the function
  // with -f, so that files come only from the function.
  return "# fish completion for " + name +
         "\n"
         "# Load it with:  " +
         name +
         " completion fish | source\n"
         "\n"
         "function " +
         fn +
         "\n"
         "    set -l words (commandline -opc)\n"
         "    set -l current (commandline -ct)\n"
         "    set -l out ($words[1] " +
         req +
         " $words[2..-1] $current 2>/dev/null)\n"
         "    set -l directive 0\n"
         "    if test (count $out) -gt 0; and string match -qr '^:[0-9]+$' -- $out[-1]\n"
         "        set directive (string sub -s 2 -- $out[-1])\n"
         "        set -e out[-1]\n"
         "    end\n"
         "    if test (math \"bitand($directive, 1)\") -ne 0\n"
         "        return\n"
         "    end\n"
         "    set -l shown 0\n"
         "    for line in $out\n"
         "        test -n \"$line\"; or continue\n"
         "        printf '%s\\n' $line\n"
         "        set shown 1\n"
         "    end\n"
         "    if test $shown -eq 0; and test (math \"bitand($directive, 4)\") -eq 0\n"
         "        __fish_complete_path $current\n"
         "    end\n"
         "end\n"
         "\n"
         "complete -c " +
         name +
         " -e\n"
         "complete -c " +
         name + " -f -a '(" + fn + ")'\n";
}

// When a word is being typed it is also the last command element, so it is dropped from the
// finished words and passed separately. A choice without a description uses its own text as the
// tip, because CompletionResult refuses an empty one.
std::string powershellScript(const std::string& name, bool descriptions) {
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  return "# powershell completion for " + name +
         "\n"
         "# Load it with:  " +
         name +
         " completion powershell | Out-String | Invoke-Expression\n"
         "\n"
         "Register-ArgumentCompleter -Native -CommandName '" +
         name +
         "' -ScriptBlock {\n"
         "    param($WordToComplete, $CommandAst, $CursorPosition)\n"
         "    $elements = @($CommandAst.CommandElements | ForEach-Object { $_.ToString() })\n"
         "    $program = $elements[0]\n"
         "    $words = @()\n"
         "    if ($elements.Count -gt 1) { $words = @($elements | Select-Object -Skip 1) }\n"
         "    if ($WordToComplete -ne '' -and $words.Count -gt 0) { $words = @($words | Select-Object -SkipLast 1) }\n"
         "    $out = @(& $program " +
         req +
         " @words \"$WordToComplete\" 2>$null)\n"
         "    $directive = 0\n"
         "    if ($out.Count -gt 0 -and $out[-1] -match '^:(\\d+)$') {\n"
         "        $directive = [int]$Matches[1]\n"
         "        $out = @($out | Select-Object -SkipLast 1)\n"
         "    }\n"
         "    if ($directive -band 1) { return }\n"
         "    $out | Where-Object { $_ -ne '' } | ForEach-Object {\n"
         "        $parts = $_ -split \"`t\", 2\n"
         "        $text = $parts[0]\n"
         "        $tip = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $text }\n"
         "        if ($text -like \"$WordToComplete*\") {\n"
         "            [System.Management.Automation.CompletionResult]::new($text, $text, 'ParameterValue', $tip)\n"
         "        }\n"
         "    }\n"
         "}\n";
}

}  // namespace

void addDefaultCommands(Command& root) {
  // execute calls this on every run of the root, so an existing help command means there is
  // nothing to add. A root that declares its own help therefore gets none of the commands below.
  if (root.child("help") != nullptr) return;
  const std::string name = root.name();

  auto* help = root.add("help [command]", "Help about any command");
  help->longHelp = "Help provides help for any command in the application.\nSimply type " + name +
                   " help [path to command] for full details.";
  // An unknown topic fails as the same word would in the command line itself.
  help->reportsOwnErrors = true;
  // Holds the root by reference, which works because the root owns this command and must outlive
  // it. Without arguments the loop does not run and the root's own help is printed.
  help->action = [&root](Command&, const std::vector<std::string>& args) -> Error {
    Command* cmd = &root;
    for (const auto& a : args) {
      Command* next = cmd->child(a);
      if (next == nullptr) return reportUnknownCommand(*cmd, a);
      cmd = next;
    }
    writeOut(renderHelp(*cmd));
    return {};
  };

  auto* comp = root.add("completion", "Generate the autocompletion script for the specified shell");
  comp->longHelp = "Generate the autocompletion script for " + name +
                   " for the specified shell.\n"
                   "See each sub-command's help for details on how to use the generated script.\n";
  struct Shell {
    const char* shell;
    std::string (*script)(const std::string&, bool);
    const char* loading;  // how to load it now and for good; %s is the program's name
  };
  // Flag storage must outlive this call, hence static. Each shell has its own slot, with the same
  // index as its row in the table below.
  static bool noDescriptions[4];
  const Shell shells[] = {
      {"bash", bashScript,
       "To load completions in your current shell session:\n\n"
       "\tsource <(%s completion bash)\n\n"
       "To load completions for every new session, add that line to ~/.bashrc, or, with the\n"
       "bash-completion package installed, execute once:\n\n"
       "\tmkdir -p ~/.local/share/bash-completion/completions\n"
       "\t%s completion bash > ~/.local/share/bash-completion/completions/%s\n"},
      {"fish", fishScript,
       "To load completions in your current shell session:\n\n"
       "\t%s completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\tmkdir -p ~/.config/fish/completions\n"
       "\t%s completion fish > ~/.config/fish/completions/%s.fish\n"},
      {"powershell", powershellScript,
       "To load completions in your current shell session:\n\n"
       "\t%s completion powershell | Out-String | Invoke-Expression\n\n"
       "To load completions for every new session, add that line to your PowerShell profile\n"
       "($PROFILE).\n"},
      {"zsh", zshScript,
       "The script needs zsh's completion system loaded first. If it is not enabled yet, run\n"
       "this in the session (and put it in ~/.zshrc for every new one):\n\n"
       "\tautoload -U compinit; compinit\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(%s completion zsh)\n\n"
       "To load completions for every new session, add that line to ~/.zshrc after compinit.\n"},
  };
  for (int i = 0; i < 4; ++i) {
    const Shell& s = shells[i];
    auto* c = comp->add(s.shell, std::string("Generate the autocompletion script for ") + s.shell);
    std::string loading = s.loading;
    // The search goes on after the inserted name, so a program name that itself contains "%s" is
    // not replaced again.
    for (size_t at = loading.find("%s"); at != std::string::npos; at = loading.find("%s", at + name.size())) {
      loading.replace(at, 2, name);
    }
    c->longHelp = std::string("Generate the autocompletion script for the ") + s.shell + " shell.\n\n" + loading;
    c->args = ArgRule::noArgs();
    c->flags().addBool("no-descriptions", &noDescriptions[i], false, "disable completion descriptions");
    // Copied out because the table is gone by the time the action runs.
    auto script = s.script;
    bool* noDesc = &noDescriptions[i];
    // The flag is read through its pointer when the action runs, after parsing; reading it here
    // would only give the default.
    c->action = [script, noDesc, name](Command&, const std::vector<std::string>&) -> Error {
      writeOut(script(name, !*noDesc));
      return {};
    };
  }

  // Reserves the request names in the tree. A line that starts with one of them is answered by
  // runCompletionRequest before the search, so this action has nothing to do.
  auto* req = root.add("__complete [command-line]", "Request shell completion choices for the specified command-line");
  req->hidden = true;
  req->aliases = {"__completeNoDesc"};
  req->action = [](Command&, const std::vector<std::string>&) -> Error { return {}; };
}

// Completion requests bypass flag parsing: every word after the request name belongs to the
// command line being completed, flags included.
bool runCompletionRequest(Command& root, const std::vector<std::string>& args) {
  // The request name must be the very first word; anything else is left to normal running.
  if (args.empty() || (args[0] != "__complete" && args[0] != "__completeNoDesc")) return false;
  bool descriptions = args[0] == "__complete";
  std::vector<std::string> words(args.begin() + 1, args.end());
  std::string toComplete;
  // The last word is the one being typed and the others are finished. The bash and zsh scripts
  // pass an empty last word when the cursor follows a space, which asks for whatever may come
  // next.
  if (!words.empty()) {
    toComplete = words.back();
    words.pop_back();
  }
  Choices choices;
  int directive = complete(root, words, toComplete, choices);
  std::string out;
  for (auto& [value, desc] : choices) {
    out += value;
    if (descriptions && !desc.empty()) {
      // Each choice takes one line, so only the description's first line can be sent. Without a
      // newline the whole text is kept.
      std::string first = desc.substr(0, desc.find('\n'));
      out += "\t" + first;
    }
    out += "\n";
  }
  // The directive goes last because the scripts look for it at the end of the answer. A comma
  // list, for example, ends with ":6", which is 4 + 2.
  out += ":" + std::to_string(directive) + "\n";
  writeOut(out);
  // The trace goes to standard error, which the scripts discard, so it cannot mix with the
  // choices.
  writeErr(std::string("Completion ended with directive: ") + directiveName(directive) + "\n");
  // True even when nothing was offered: the request has been answered and execute must stop.
  return true;
}

}  // namespace kolta::cli
