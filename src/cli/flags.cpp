/*
 * Registers command-line flags, each tied to a variable that the caller owns. The typed add
 * functions write the default into that variable at once, then pass its address, the kind and the
 * default as text to the shared add. Only the pointer is kept, so the variable must outlive the
 * set. Choices and file-path hints come after the flag is added, because they look it up by name.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/command.h"

namespace kolta::cli {

Flag* FlagSet::add(const std::string& name, FlagKind kind, void* p, std::string defText, const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->kind = kind;
  f->storage = p;
  f->defaultText = std::move(defText);
  f->help = help;
  flags_.push_back(std::move(f));
  // Each flag sits in its own allocation, so this pointer stays valid when flags_ grows.
  return flags_.back().get();
}

void FlagSet::addString(const std::string& name, std::string* p, const std::string& def, const std::string& help) {
  *p = def;
  add(name, FlagKind::kString, p, def, help);
}

void FlagSet::addInt(const std::string& name, int* p, int def, const std::string& help) {
  *p = def;
  add(name, FlagKind::kInt, p, std::to_string(def), help);
}

void FlagSet::addInt64(const std::string& name, int64_t* p, int64_t def, const std::string& help) {
  *p = def;
  add(name, FlagKind::kInt64, p, std::to_string(def), help);
}

void FlagSet::addBool(const std::string& name, bool* p, bool def, const std::string& help) {
  *p = def;
  add(name, FlagKind::kBool, p, def ? "true" : "false", help);
}

void FlagSet::addStringArray(const std::string& name, std::vector<std::string>* p, const std::string& help) {
  p->clear();
  // Help and manual pages compare against this exact text to leave out an empty default.
  add(name, FlagKind::kStringArray, p, "[]", help);
}

Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// A hint for an undeclared flag is a mistake in the family's declarations: stop at start-up.
Flag& FlagSet::declared(const std::string& name) {
  Flag* f = find(name);
  if (f == nullptr) std::abort();
  return *f;
}

void FlagSet::setChoices(const std::string& name, std::vector<std::string> values, bool commaList) {
  Flag* f = &declared(name);
  f->choices = std::move(values);
  f->commaList = commaList;
}

void FlagSet::markFilePath(const std::string& name) { declared(name).filePath = true; }

}  // namespace kolta::cli
