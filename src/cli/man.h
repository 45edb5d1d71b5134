// Manual pages generated from the command tree: kolta(1) and one page per command
// (kolta-pr-create(1), ...), each with its synopsis, description, flags with their defaults,
// examples (the long help's "Examples:" part), the commands below it and its parent's page.
// The build writes them, so the pages always match the commands they describe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace kolta::cli {

struct ManOptions {
  std::string version;  // shown in every page's footer ("kolta 0.1.0")
  // Sections added to the root page only, as (title, plain text) in order: FILES, ...
  // The text is filled as paragraphs; indented lines stay as written.
  std::vector<std::pair<std::string, std::string>> rootSections;
};

struct ManPage {
  std::string fileName;  // "kolta-pr-create.1"
  std::string text;      // roff source (man macros)
};

// Every visible command's page, the root's first; the help command has none (man is the help).
std::vector<ManPage> manPages(Command& root, const ManOptions& options);

// Writes manPages(...) into dir (created when missing).
Error writeManPages(Command& root, const ManOptions& options, const std::string& dir);

}  // namespace kolta::cli
