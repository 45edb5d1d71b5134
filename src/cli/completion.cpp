// The framework's own commands: `help [command]`, `completion <shell>` with its scripts for
// bash, zsh, fish and powershell, and the hidden `__complete` / `__completeNoDesc` that the
// scripts call back into with the words typed so far.
#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/internal.h"

namespace kolta::cli {

namespace {

enum Directive {
  kDefault = 0,     // let the shell complete file names
  kError = 1,
  kNoSpace = 2,
  kNoFileComp = 4,
};

const char* directiveName(int d) {
  switch (d) {
    case kDefault: return "ShellCompDirectiveDefault";
    case kError: return "ShellCompDirectiveError";
    case kNoFileComp: return "ShellCompDirectiveNoFileComp";
    default: return "ShellCompDirective";
  }
}

// Completion choices for the word being typed after `words`.
int complete(Command& root, std::vector<std::string> words, const std::string& toComplete,
             std::vector<std::pair<std::string, std::string>>& out) {
  // Walk down the tree over the completed words.
  Command* cmd = &root;
  std::vector<std::string> positional;
  bool afterDashDash = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!afterDashDash && w == "--") { afterDashDash = true; continue; }
    if (!afterDashDash && w.size() > 1 && w[0] == '-') {
      std::string name = w.rfind("--", 0) == 0 ? w.substr(2) : "";
      bool hasValue = name.find('=') != std::string::npos;
      if (hasValue) name = name.substr(0, name.find('='));
      Flag* f = name.empty() ? nullptr : lookupFlag(*cmd, name);
      if (f != nullptr) {
        if (f->kind != FlagKind::StringArray) f->changed = true;
        if (!hasValue && f->kind != FlagKind::Bool) {
          if (i + 1 == words.size()) return kDefault;  // completing this flag's value
          ++i;
        }
      }
      continue;
    }
    if (positional.empty()) {
      if (Command* next = cmd->child(w)) { cmd = next; continue; }
    }
    positional.push_back(w);
  }

  if (!afterDashDash && toComplete.size() > 0 && toComplete[0] == '-') {
    if (toComplete.find('=') != std::string::npos) return kDefault;
    std::vector<Flag*> flags = localFlags(*cmd);
    for (Flag* f : inheritedFlags(*cmd)) flags.push_back(f);
    std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    for (Flag* f : flags) {
      if (f->hidden || f->changed) continue;
      std::string name = "--" + f->name;
      if (startsWith(name, toComplete)) out.emplace_back(name, f->help);
    }
    return kNoFileComp;
  }

  if (positional.empty() && !cmd->children().empty()) {
    for (Command* c : sortedChildren(*cmd)) {
      if (!isAvailable(*c) && c->name() != "help") continue;
      if (startsWith(c->name(), toComplete)) {
        out.emplace_back(c->name(), c->summary);
        continue;
      }
      for (const auto& a : c->aliases) {
        if (startsWith(a, toComplete)) { out.emplace_back(a, c->summary); break; }
      }
    }
    return kNoFileComp;
  }
  return kDefault;
}

std::string bashScript(const std::string& name, bool descriptions) {
  std::string fn = "__" + name + "_complete";
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  return "# bash completion for " + name + "\n"
"# Load it with:  source <(" + name + " completion bash)\n"
"\n" + fn + "()\n"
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
"    out=$(\"${COMP_WORDS[0]}\" " + req + " \"${words[@]}\" \"$cur\" 2>/dev/null)\n"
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
"complete -F " + fn + " " + name + "\n";
}

std::string zshScript(const std::string& name, bool descriptions) {
  std::string fn = "_" + name;
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  return "#compdef " + name + "\n"
"# zsh completion for " + name + "\n"
"# Load it with:  source <(" + name + " completion zsh)\n"
"\n" + fn + "() {\n"
"  local -a lines completions\n"
"  local out directive line cname cdesc\n"
"  out=$(\"${words[1]}\" " + req + " \"${(@)words[2,CURRENT-1]}\" \"${words[CURRENT]}\" 2>/dev/null)\n"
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
"    _describe -t " + name + "-completions 'completions' completions\n"
"    return\n"
"  fi\n"
"  (( directive & 4 )) || _files\n"
"}\n"
"\n"
"if [[ \"${funcstack[1]}\" == \"" + fn + "\" ]]; then\n"
"  " + fn + " \"$@\"\n"
"else\n"
"  compdef " + fn + " " + name + "\n"
"fi\n";
}

std::string fishScript(const std::string& name, bool descriptions) {
  std::string fn = "__" + name + "_perform_completion";
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  return "# fish completion for " + name + "\n"
"# Load it with:  " + name + " completion fish | source\n"
"\n"
"function " + fn + "\n"
"    set -l words (commandline -opc)\n"
"    set -l current (commandline -ct)\n"
"    set -l out ($words[1] " + req + " $words[2..-1] $current 2>/dev/null)\n"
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
"complete -c " + name + " -e\n"
"complete -c " + name + " -f -a '(" + fn + ")'\n";
}

std::string powershellScript(const std::string& name, bool descriptions) {
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  return "# powershell completion for " + name + "\n"
"# Load it with:  " + name + " completion powershell | Out-String | Invoke-Expression\n"
"\n"
"Register-ArgumentCompleter -Native -CommandName '" + name + "' -ScriptBlock {\n"
"    param($WordToComplete, $CommandAst, $CursorPosition)\n"
"    $elements = @($CommandAst.CommandElements | ForEach-Object { $_.ToString() })\n"
"    $program = $elements[0]\n"
"    $words = @()\n"
"    if ($elements.Count -gt 1) { $words = @($elements | Select-Object -Skip 1) }\n"
"    if ($WordToComplete -ne '' -and $words.Count -gt 0) { $words = @($words | Select-Object -SkipLast 1) }\n"
"    $out = @(& $program " + req + " @words \"$WordToComplete\" 2>$null)\n"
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
  if (root.child("help") != nullptr) return;
  const std::string name = root.name();

  auto* help = root.add("help [command]", "Help about any command");
  help->longHelp = "Help provides help for any command in the application.\nSimply type " + name +
                   " help [path to command] for full details.";
  help->action = [&root](Command&, const std::vector<std::string>& args) -> Error {
    Command* cmd = &root;
    for (const auto& a : args) {
      Command* next = cmd->child(a);
      if (next == nullptr) {
        writeOut("Unknown help topic [`" + join(args, " ") + "`]\n");
        writeOut(renderUsage(root));
        return {};
      }
      cmd = next;
    }
    writeOut(renderHelp(*cmd));
    return {};
  };

  auto* comp = root.add("completion", "Generate the autocompletion script for the specified shell");
  comp->longHelp = "Generate the autocompletion script for " + name + " for the specified shell.\n"
                   "See each sub-command's help for details on how to use the generated script.\n";
  struct Shell {
    const char* shell;
    std::string (*script)(const std::string&, bool);
    const char* load;
  };
  static bool noDescriptions[4];
  const Shell shells[] = {
      {"bash", bashScript, "source <(%s completion bash)"},
      {"fish", fishScript, "%s completion fish | source"},
      {"powershell", powershellScript, "%s completion powershell | Out-String | Invoke-Expression"},
      {"zsh", zshScript, "source <(%s completion zsh)"},
  };
  for (int i = 0; i < 4; ++i) {
    const Shell& s = shells[i];
    auto* c = comp->add(s.shell, std::string("Generate the autocompletion script for ") + s.shell);
    std::string load = s.load;
    load.replace(load.find("%s"), 2, name);
    c->longHelp = std::string("Generate the autocompletion script for the ") + s.shell + " shell.\n\n"
                  "To load completions in your current shell session:\n\n\t" + load + "\n";
    c->args = ArgRule::noArgs();
    c->flags().addBool("no-descriptions", &noDescriptions[i], false, "disable completion descriptions");
    auto script = s.script;
    bool* noDesc = &noDescriptions[i];
    c->action = [script, noDesc, name](Command&, const std::vector<std::string>&) -> Error {
      writeOut(script(name, !*noDesc));
      return {};
    };
  }

  auto* req = root.add("__complete [command-line]", "Request shell completion choices for the specified command-line");
  req->hidden = true;
  req->aliases = {"__completeNoDesc"};
  req->action = [](Command&, const std::vector<std::string>&) -> Error { return {}; };
}

// Completion requests bypass flag parsing: every word after the request name belongs to the
// command line being completed, flags included.
bool runCompletionRequest(Command& root, const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "__complete" && args[0] != "__completeNoDesc")) return false;
  bool descriptions = args[0] == "__complete";
  std::vector<std::string> words(args.begin() + 1, args.end());
  std::string toComplete;
  if (!words.empty()) {
    toComplete = words.back();
    words.pop_back();
  }
  std::vector<std::pair<std::string, std::string>> choices;
  int directive = complete(root, words, toComplete, choices);
  std::string out;
  for (auto& [value, desc] : choices) {
    out += value;
    if (descriptions && !desc.empty()) {
      std::string first = desc.substr(0, desc.find('\n'));
      out += "\t" + first;
    }
    out += "\n";
  }
  out += ":" + std::to_string(directive) + "\n";
  writeOut(out);
  writeErr(std::string("Completion ended with directive: ") + directiveName(directive) + "\n");
  return true;
}

}  // namespace kolta::cli
