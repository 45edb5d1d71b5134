#include "net/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace kolta::net {

SharedLibrary::SharedLibrary(std::string name, const char* file) : name_(std::move(name)) {
  handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = dlerror();
    error_ = "loading " + name_ + ": " + (e != nullptr ? std::string(e) : std::string(file) + " not found");
  }
}

void* SharedLibrary::lookup(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  void* sym = dlsym(handle_, symbol);
  if (sym == nullptr && error_.empty()) error_ = name_ + ": missing symbol " + symbol;
  return sym;
}

}  // namespace kolta::net
