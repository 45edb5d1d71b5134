#include "net/http_server.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace kolta::net {
namespace {

using Factory = HttpServer* (*)();

constexpr const char* kModuleName = "kolta-httpd.so";

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string executableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Where the module may be: KOLTA_HTTPD_MODULE (the file, or its directory), beside the
// executable, then the install directory.
std::vector<std::string> moduleCandidates() {
  std::vector<std::string> out;
  const char* env = std::getenv("KOLTA_HTTPD_MODULE");
  if (env != nullptr && env[0] != '\0') {
    std::string p = env;
    out.push_back(isDirectory(p) ? p + "/" + kModuleName : p);
  }
  std::string dir = executableDir();
  if (!dir.empty()) out.push_back(dir + "/" + kModuleName);
#ifdef KOLTA_HTTPD_INSTALL_DIR
  out.push_back(std::string(KOLTA_HTTPD_INSTALL_DIR) + "/" + kModuleName);
#endif
  return out;
}

struct Loaded {
  Factory factory = nullptr;
  std::string error;
};

const Loaded& loadModule() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string errors;
    for (const auto& path : moduleCandidates()) {
      if (access(path.c_str(), F_OK) != 0) continue;
      void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
        const char* e = dlerror();
        errors += errors.empty() ? "" : "; ";
        errors += e != nullptr ? e : path;
        continue;
      }
      void* sym = dlsym(lib, "kolta_httpd_new_server");
      if (sym == nullptr) {
        errors += errors.empty() ? "" : "; ";
        errors += path + ": no kolta_httpd_new_server";
        continue;
      }
      loaded.factory = reinterpret_cast<Factory>(sym);
      return;
    }
    loaded.error = "loading the HTTP server module " + std::string(kModuleName) + ": " +
                   (errors.empty() ? "not found beside the executable (set KOLTA_HTTPD_MODULE)" : errors);
  });
  return loaded;
}

}  // namespace

Result<std::shared_ptr<HttpServer>> newHttpServer() {
  const Loaded& m = loadModule();
  if (m.factory == nullptr) return Error::make(m.error);
  HttpServer* server = m.factory();
  if (server == nullptr) return Error::make("the HTTP server module made no server");
  return std::shared_ptr<HttpServer>(server);
}

}  // namespace kolta::net
