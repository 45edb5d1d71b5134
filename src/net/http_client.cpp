#include "net/http_client.h"

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>  // types and constants only: the library itself is loaded with dlopen

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/shared_library.h"
#include "net/url.h"

namespace kolta::net {
namespace {

// The libcurl entry points, resolved once at the first request.
struct CurlApi {
  CURLcode (*globalInit)(long) = nullptr;
  CURL* (*easyInit)() = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
  CURLM* (*multiInit)() = nullptr;
  CURLMcode (*multiSetopt)(CURLM*, CURLMoption, ...) = nullptr;
  CURLMcode (*multiAddHandle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multiPerform)(CURLM*, int*) = nullptr;
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMcode (*multiWakeup)(CURLM*) = nullptr;
  CURLMsg* (*multiInfoRead)(CURLM*, int*) = nullptr;
  CURLSH* (*shareInit)() = nullptr;
  CURLSHcode (*shareSetopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  std::string loadError;  // non-empty when libcurl could not be loaded
};

const CurlApi& curlApi() {
  static CurlApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    SharedLibrary lib("libcurl", "libcurl.so.4");
    lib.resolve("curl_global_init", api.globalInit);
    lib.resolve("curl_easy_init", api.easyInit);
    lib.resolve("curl_easy_setopt", api.easySetopt);
    lib.resolve("curl_easy_getinfo", api.easyGetinfo);
    lib.resolve("curl_easy_cleanup", api.easyCleanup);
    lib.resolve("curl_easy_strerror", api.easyStrerror);
    lib.resolve("curl_slist_append", api.slistAppend);
    lib.resolve("curl_slist_free_all", api.slistFreeAll);
    lib.resolve("curl_multi_init", api.multiInit);
    lib.resolve("curl_multi_setopt", api.multiSetopt);
    lib.resolve("curl_multi_add_handle", api.multiAddHandle);
    lib.resolve("curl_multi_remove_handle", api.multiRemoveHandle);
    lib.resolve("curl_multi_perform", api.multiPerform);
    lib.resolve("curl_multi_poll", api.multiPoll);
    lib.resolve("curl_multi_wakeup", api.multiWakeup);
    lib.resolve("curl_multi_info_read", api.multiInfoRead);
    lib.resolve("curl_share_init", api.shareInit);
    lib.resolve("curl_share_setopt", api.shareSetopt);
    api.loadError = lib.error();
    if (!api.loadError.empty()) return;
    if (api.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) api.loadError = "libcurl: global initialisation failed";
  });
  return api;
}

// The process's one connection cache: a libcurl multi handle that every request of the
// process goes through, so connections (and, through a share, TLS sessions) outlive the
// request that opened them. Made at the first request. No thread of its own: a caller that
// finds nobody driving the transfers drives them all until its own has ended, then hands
// the drive to a caller still waiting, so a process that makes requests from one thread
// runs them on that thread.
class Transfers {
 public:
  explicit Transfers(const CurlApi& api) : api_(api) {}

  // Runs the transfer of h (set up, in no multi handle) to its end; h is used by no other
  // thread meanwhile and is out of the multi handle again when this returns.
  CURLcode perform(CURL* h) {
    Pending self{h};
    std::unique_lock<std::mutex> lock(mu_);
    if (!ensureMade()) return CURLE_FAILED_INIT;
    api_.easySetopt(h, CURLOPT_SHARE, share_);
    queued_.push_back(&self);
    if (driving_) api_.multiWakeup(multi_);
    while (!self.done) {
      if (driving_) {
        cv_.wait(lock);
        continue;
      }
      driving_ = true;
      lock.unlock();
      drive(self);
      lock.lock();
      driving_ = false;
      cv_.notify_all();  // a caller whose transfer still runs takes the drive over
    }
    return self.rc;
  }

 private:
  struct Pending {
    CURL* handle;
    bool done = false;
    CURLcode rc = CURLE_OK;
  };

  // Every connection a process keeps open once its requests end: far more than the
  // servers one process talks to (Forgejo, the relay, its slots).
  static constexpr long kMaxIdleConnections = 64;

  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transfers*>(self)->shareLocks_[data].lock();
  }
  static void unlockShared(CURL*, curl_lock_data data, void* self) {
    static_cast<Transfers*>(self)->shareLocks_[data].unlock();
  }

  // Under mu_. False when libcurl cannot make the handles.
  bool ensureMade() {
    if (multi_ != nullptr) return true;
    CURLSH* share = api_.shareInit();
    CURLM* multi = api_.multiInit();
    if (share == nullptr || multi == nullptr) return false;
    api_.shareSetopt(share, CURLSHOPT_LOCKFUNC, &Transfers::lockShared);
    api_.shareSetopt(share, CURLSHOPT_UNLOCKFUNC, &Transfers::unlockShared);
    api_.shareSetopt(share, CURLSHOPT_USERDATA, this);
    api_.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    api_.multiSetopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    share_ = share;
    multi_ = multi;
    return true;
  }

  // Marks a transfer ended and wakes its caller. Under mu_.
  void finish(Pending* p, CURLcode rc) {
    p->rc = rc;
    p->done = true;
    cv_.notify_all();
  }

  // Drives every transfer until self's has ended. Only the driving thread calls the multi
  // handle (curl_multi_wakeup aside, which any thread may call).
  void drive(const Pending& self) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (Pending* p : queued_) {
          if (api_.multiAddHandle(multi_, p->handle) == CURLM_OK) {
            running_[p->handle] = p;
          } else {
            finish(p, CURLE_FAILED_INIT);
          }
        }
        queued_.clear();
        if (self.done) return;
      }
      int active = 0;
      CURLMcode mc = api_.multiPerform(multi_, &active);
      int left = 0;
      while (CURLMsg* msg = api_.multiInfoRead(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* h = msg->easy_handle;
        CURLcode rc = msg->data.result;
        api_.multiRemoveHandle(multi_, h);
        std::lock_guard<std::mutex> lock(mu_);
        auto it = running_.find(h);
        if (it != running_.end()) {
          finish(it->second, rc);
          running_.erase(it);
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (self.done) return;
      }
      if (mc == CURLM_OK) mc = api_.multiPoll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) failRunning();
    }
  }

  // The multi handle itself failed (out of memory): every running transfer ends with it.
  void failRunning() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [h, p] : running_) {
      api_.multiRemoveHandle(multi_, h);
      finish(p, CURLE_OUT_OF_MEMORY);
    }
    running_.clear();
  }

  const CurlApi& api_;
  std::mutex mu_;  // guards everything below but the share locks
  std::condition_variable cv_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  bool driving_ = false;
  std::vector<Pending*> queued_;  // waiting to be added by the driving thread
  std::unordered_map<CURL*, Pending*> running_;
  std::mutex shareLocks_[CURL_LOCK_DATA_LAST];
};

// Made at the first request and kept for the life of the process: its connections close
// when the process ends.
Transfers& transfers(const CurlApi& api) {
  static Transfers* t = new Transfers(api);
  return *t;
}

// Sockets are opened close-on-exec: a kept connection must not live on in a child process.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

bool hasHeader(const Headers& headers, const char* name) {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

// "GET" -> "Get", as transport errors name the operation.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after a redirect or an interim 1xx): keep the last
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return size * n;
  std::string value = line.substr(colon + 1);
  size_t start = value.find_first_not_of(" \t");
  value = start == std::string::npos ? "" : value.substr(start);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  headers->emplace_back(line.substr(0, colon), value);
  return size * n;
}

// Host and port of a URL for a connection failure's text: "h:p", IPv6 in brackets.
std::string dialAddress(const std::string& url, const char* primaryIp, long primaryPort) {
  std::string scheme, rest = url;
  size_t sep = url.find("://");
  if (sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (port.empty()) port = equalsIgnoreCase(scheme, "https") ? "443" : "80";
  if (primaryIp != nullptr && primaryIp[0] != '\0') {
    host = primaryIp;
    if (primaryPort > 0) port = std::to_string(primaryPort);
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// Reason text of a failed transfer, in the wording the rest of the program reports.
std::string failureReason(const CurlApi& api, CURL* h, CURLcode rc, const std::string& url, const char* errbuf) {
  std::string detail = errbuf[0] != '\0' ? errbuf : api.easyStrerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "no answer in time";
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      char* ip = nullptr;
      long port = 0;
      api.easyGetinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      api.easyGetinfo(h, CURLINFO_PRIMARY_IP, &ip);
      api.easyGetinfo(h, CURLINFO_PRIMARY_PORT, &port);
      if (osErrno == 0) return detail;
      return "connecting to " + dialAddress(url, ip, port) + ": " + osErrorText(static_cast<int>(osErrno));
    }
    case CURLE_COULDNT_RESOLVE_HOST: {
      std::string addr = dialAddress(url, nullptr, 0);
      std::string host = addr.substr(0, addr.rfind(':'));
      if (host.size() > 1 && host[0] == '[') host = host.substr(1, host.size() - 2);
      return "looking up " + host + ": no such host";
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after 10 redirects";
    case CURLE_PEER_FAILED_VERIFICATION:
      if (detail.find("local issuer") != std::string::npos || detail.find("self-signed") != std::string::npos ||
          detail.find("self signed") != std::string::npos) {
        return "the server's certificate is signed by an unknown authority";
      }
      return detail;
    default:
      return detail;
  }
}

// Keeps loopback traffic off any proxy the environment names, as common clients do.
std::string noProxyList() {
  std::string list;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace

std::string Response::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return h.second;
  }
  return "";
}

Result<Response> HttpClient::send(const Request& req) const {
  // Every failure names the request as "METHOD URL" (any password in the URL left out).
  const std::string op = req.method + " " + redactedUrl(req.url);
  auto parsed = parseUrl(req.url);
  if (!parsed.ok()) return parsed.err;
  if (parsed.value.scheme != "http" && parsed.value.scheme != "https") {
    return errorf(op + ": unsupported URL scheme " + quote(parsed.value.scheme) + " (http or https)");
  }
  if (parsed.value.host.empty()) return errorf(op + ": the URL names no host");
  const CurlApi& api = curlApi();
  if (!api.loadError.empty()) return errorf(op + ": " + api.loadError);
  CURL* h = api.easyInit();
  if (h == nullptr) return errorf(op + ": libcurl: cannot make a handle");

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  Response resp;
  auto set = api.easySetopt;
  set(h, CURLOPT_URL, req.url.c_str());
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(h, CURLOPT_ERRORBUFFER, errbuf);
  set(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  set(h, CURLOPT_MAXREDIRS, 10L);
  set(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (timeoutMs_ > 0) set(h, CURLOPT_TIMEOUT_MS, timeoutMs_);
  set(h, CURLOPT_WRITEFUNCTION, &onBody);
  set(h, CURLOPT_WRITEDATA, &resp.body);
  set(h, CURLOPT_HEADERFUNCTION, &onHeader);
  set(h, CURLOPT_HEADERDATA, &resp.headers);
  const std::string noProxy = noProxyList();
  set(h, CURLOPT_NOPROXY, noProxy.c_str());
  const char* caFile = std::getenv("SSL_CERT_FILE");
  if (caFile != nullptr && caFile[0] != '\0') set(h, CURLOPT_CAINFO, caFile);
  const char* caDir = std::getenv("SSL_CERT_DIR");
  if (caDir != nullptr && caDir[0] != '\0') set(h, CURLOPT_CAPATH, caDir);

  if (req.useBasicAuth) {
    set(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(h, CURLOPT_USERNAME, req.basicUser.c_str());
    set(h, CURLOPT_PASSWORD, req.basicPassword.c_str());
  }

  // Methods that carry a body by nature send Content-Length: 0 when the caller gives none.
  const bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  const bool sendBody = req.hasBody || !req.body.empty() || bodyMethod;
  if (req.method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (sendBody) {
    set(h, CURLOPT_POST, 1L);
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") set(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    set(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = api.slistAppend(list, line.c_str());
  }
  // Switch off the headers libcurl would add on its own.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(req.headers, name)) list = api.slistAppend(list, (std::string(name) + ":").c_str());
  }
  set(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = transfers(api).perform(h);
  const bool cutBody = req.keepCutBody && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR);
  if (rc == CURLE_OK || cutBody) {
    long status = 0;
    api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
  }
  std::string reason = rc == CURLE_OK ? "" : failureReason(api, h, rc, req.url, errbuf);
  if (req.sent != nullptr) {
    long bytes = 0;  // of the request that went out
    api.easyGetinfo(h, CURLINFO_REQUEST_SIZE, &bytes);
    *req.sent = bytes > 0;
  }
  api.easyCleanup(h);
  api.slistFreeAll(list);
  if (rc != CURLE_OK && !(cutBody && resp.status > 0)) {
    return Error::withCode(op + ": " + reason, rc == CURLE_OPERATION_TIMEDOUT ? Error::kTimeout : Error::kNone);
  }
  return resp;
}

Result<Response> HttpClient::get(const std::string& url, const Headers& headers) const {
  Request req;
  req.method = "GET";
  req.url = url;
  req.headers = headers;
  return send(req);
}

Result<Response> HttpClient::post(const std::string& url, const std::string& body, const Headers& headers) const {
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.body = body;
  req.hasBody = true;
  return send(req);
}

}  // namespace kolta::net
