// The one way kolta opens a shared library it loads only when needed (libcurl at the first
// request, libmicrohttpd when a service starts): dlopen by file name, then each entry point
// looked up by its symbol. The library stays loaded for the rest of the process.
#pragma once

#include <string>

namespace kolta::net {

class SharedLibrary {
 public:
  // Opens file ("libcurl.so.4"); messages call the library name ("libcurl").
  SharedLibrary(std::string name, const char* file);

  // Sets fn to the entry point symbol; null when the library did not open or lacks it.
  template <class F>
  void resolve(const char* symbol, F& fn) {
    fn = reinterpret_cast<F>(lookup(symbol));
  }

  // Why the library cannot be used: "loading libcurl: <the loader's reason>" when it did not
  // open, else "libcurl: missing symbol <symbol>" for the first entry point asked for and not
  // found; empty when every one was there.
  const std::string& error() const { return error_; }

 private:
  void* lookup(const char* symbol);

  std::string name_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace kolta::net
