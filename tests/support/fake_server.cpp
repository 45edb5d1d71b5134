/*
 * Serves canned HTTP or HTTPS replies on a free loopback port and records what arrives.
 * Construction binds, starts the listening thread and returns once the loop runs; from then on
 * each request passes through Impl::serve, which copies it into a RecordedRequest, checks Forgejo
 * API calls against the contract, picks a route and shapes the reply. Worker threads and the
 * test's thread meet in Impl under one mutex, and the query methods hand out copies. HTTPS servers
 * share one certificate set, made on first use.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "support/forgejo_contract.h"
#include "support/httplib_support.h"

namespace kolta::testing {
namespace {

// The files of the per-process test CA and the server certificate it signed.
struct TestPki {
  std::string dir;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  ~TestPki() {
    std::error_code ec;
    // An empty dir means no directory was made. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is part of the context because the authority key identifier is taken from it; a
  // self-signed certificate passes itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(ext);
}

// Makes a self-signed CA when issuer is null, otherwise a server certificate signed with
// issuerKey. The caller frees the result.
X509* makeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until 365 days from now, which tolerates a clock that is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kolta tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  // The public key must be set by now, since "hash" is computed from it. This extension also
  // precedes the authority key identifier, which in the self-signed case reads it back from the
  // same certificate.
  addExt(cert, signer, NID_subject_key_identifier, "hash");
  addExt(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
    addExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // Signing comes last because the signature covers all fields and extensions. X509_sign returns
  // the signature's length, hence the test for more than 0.
  check(X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Writes the certificate if there is one, otherwise the unencrypted private key; callers pass null
// for the other.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening output file");
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, so a failed write does not leave the file open when check throws.
  std::fclose(f);
  check(ok, "writing PEM");
}

const TestPki& testPki() {
  // The static is initialised once even if several threads arrive together, and its destructor
  // removes the directory at process exit.
  static TestPki pki = [] {
    TestPki p;
    char tmpl[] = "/tmp/kolta-test-ca-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so tmpl holds the real path afterwards.
    check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    p.dir = tmpl;
    p.caFile = p.dir + "/ca.pem";
    p.certFile = p.dir + "/server.pem";
    p.keyFile = p.dir + "/server-key.pem";
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    check(caKey != nullptr && serverKey != nullptr, "key generation");
    X509* ca = makeCert(caKey, "kolta test CA", 1, nullptr, nullptr);
    X509* server = makeCert(serverKey, "127.0.0.1", 2, ca, caKey);
    writePem(p.caFile, ca, nullptr);
    writePem(p.certFile, server, nullptr);
    writePem(p.keyFile, nullptr, serverKey);
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
    return p;
  }();
  return pki;
}

// Headers the server library adds to each request for its own bookkeeping.
bool isBookkeepingHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

struct Route {
  std::string method;
  std::regex pattern;
  FakeHandler handler;
};

// A request Forgejo would not recognise fails the running test (or, outside a test, is
// told on standard error); the stand-in still answers it as its routes say.
void reportViolation(const std::string& what) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << "Forgejo stand-in: " << what;
  } else {
    std::cerr << "Forgejo stand-in: " << what << "\n";
  }
}

// Ends the reading side of every connection accepted on 127.0.0.1:port, so a worker waiting
// for a kept-alive connection's next request sees its end at once instead of waiting out the
// keep-alive time; a reply being written still goes out. Called once the listener is closed.
void endReadingOfConnections(int port) {
  DIR* dir = opendir("/proc/self/fd");
  // Without the descriptor list nothing is shut down, and the stop then waits for idle connections
  // to time out.
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // Skips "." and ".." as well as the descriptor that this scan itself uses.
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    // Fails for descriptors that are not sockets, which filters out ordinary files and pipes.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    // Only the server's end has this port as its local one. A client in the same process has it as
    // its peer port, so its descriptor is left alone.
    if (ntohs(local.sin_port) != port || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // not a connection
    ::shutdown(fd, SHUT_RD);
  }
  closedir(dir);
}

}  // namespace

const std::string& testCaFile() { return testPki().caFile; }

// Returns the first match, or "" if there is none; hasHeader tells an absent header from an empty
// one.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return h.second;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

// Parses the recorded query on each call; a missing parameter and an empty one both give "".
std::string RecordedRequest::param(const std::string& name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(query, params);
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

struct FakeServer::Impl {
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;  // guards routes and recorded
  mutable std::condition_variable recordedCv;
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;
  // Also guarded by mu, as serve appends to it from worker threads.
  std::vector<std::string> violations;
  std::atomic<size_t> fullHandshakes{0};
  std::atomic<size_t> resumedHandshakes{0};

  // Counts each TLS connection's handshake once (TLS 1.3 reports it again with its tickets).
  static void onTlsEvent(const SSL* ssl, int where, int) {
    // One index serves the whole process, while the value stored under it belongs to a single
    // connection.
    static const int kCounted = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    SSL* s = const_cast<SSL*>(ssl);
    if (SSL_get_ex_data(s, kCounted) != nullptr) return;
    // Only non-null matters here: the pointer marks the connection as counted.
    SSL_set_ex_data(s, kCounted, s);
    auto* impl = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
    (SSL_session_reused(s) != 0 ? impl->resumedHandshakes : impl->fullHandshakes)++;
  }

  // Runs on the server's worker threads, possibly several at once, so shared state is touched only
  // inside the locked block.
  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    // "/a?x=1" gives path "/a" and query "x=1". Without a question mark q is npos, and substr
    // takes the whole target.
    size_t q = req.target.find('?');
    rec.path = req.target.substr(0, q);
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.body = req.body;
    for (const auto& h : req.headers) {
      if (!isBookkeepingHeader(h.first)) rec.headers.emplace_back(h.first, h.second);
      if (h.first == "REMOTE_PORT") rec.remotePort = std::atoi(h.second.c_str());
    }
    std::string violation;
    const std::string forgejoApi = "/api/v1/";
    if (rec.path.compare(0, forgejoApi.size(), forgejoApi) == 0) {
      // Subtracting 1 keeps the slash: "/api/v1/repos/o/r" is checked as "/repos/o/r", together
      // with its query string if there is one.
      violation = forgejoContractViolation(rec.method, req.target.substr(forgejoApi.size() - 1), rec.body);
      // kolta's own rule for its Forgejo requests: every one asks for JSON.
      if (violation.empty() && rec.header("Accept") != "application/json") {
        violation = rec.method + " " + rec.path.substr(forgejoApi.size() - 1) + ": no \"Accept: application/json\"";
      }
    }
    if (!violation.empty()) reportViolation(violation);
    FakeHandler handler;
    {
      // The handler is copied under the lock but called after it is released. It may therefore be
      // slow, or call methods such as requests or on, which would deadlock on the same mutex
      // otherwise.
      std::lock_guard<std::mutex> lock(mu);
      if (!violation.empty()) violations.push_back(violation);
      // Searches from the newest route back, so a test can override an earlier one: after 200 and
      // then 500 for "/a", the answer is 500. The pattern must match the whole path, so "/a" does
      // not cover "/ab".
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if ((it->method == "*" || it->method == rec.method) && std::regex_match(rec.path, it->pattern)) {
          handler = it->handler;
          break;
        }
      }
      // Recorded before any reply goes out, even if no route matched, so a client that has its
      // answer can rely on finding the request here.
      recorded.push_back(rec);
    }
    recordedCv.notify_all();
    FakeResponse out;
    if (handler) {
      out = handler(rec);
    } else {
      out.status = 404;
      out.body = "no fake route";
      out.contentType = "text/plain; charset=utf-8";
    }
    // The delay holds this worker after the request was recorded, so waitForRequests can return
    // while the client is still waiting.
    if (out.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.delayMs));
    res.status = out.status;
    for (const auto& [name, value] : out.headers) res.set_header(name, value);
    if (out.cutBody) {
      // A provider that stops short makes the server drop the connection mid-body.
      res.set_content_provider(out.body.size(), out.contentType,
                               [body = out.body](size_t, size_t, httplib::DataSink& sink) {
                                 // The announced length is the full size, but only half is
                                 // written: a 10-byte body is cut after 5 bytes.
                                 sink.write(body.data(), body.size() / 2);
                                 return false;
                               });
      return;
    }
    res.set_content(out.body, out.contentType);
  }
};

FakeServer::FakeServer(bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  // The server is soon held through its base type, so this closure keeps the concrete pointer for
  // the widenBacklog call that follows binding.
  std::function<void()> widen;
  if (tls) {
    const TestPki& pki = testPki();
    auto server = std::make_unique<WideBacklog<httplib::SSLServer>>(pki.certFile.c_str(), pki.keyFile.c_str());
    widen = [s = server.get()] { s->widenBacklog(); };
    // Set before listening starts, because onTlsEvent reads the Impl from here for each handshake
    // it counts.
    SSL_CTX_set_app_data(server->ssl_context(), impl_.get());
    SSL_CTX_set_info_callback(server->ssl_context(), &Impl::onTlsEvent);
    impl_->server = std::move(server);
  } else {
    auto server = std::make_unique<WideBacklog<httplib::Server>>();
    widen = [s = server.get()] { s->widenBacklog(); };
    impl_->server = std::move(server);
  }
  httplib::Server& srv = *impl_->server;
  if (!srv.is_valid()) throw std::runtime_error("fake server: invalid set-up");
  srv.new_task_queue = [] { return new GrowingTaskQueue(2); };
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(1000);
  srv.set_keep_alive_timeout(5);  // a client keeps its connection between requests; the stop ends it
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  // Catch-all handlers send these methods to serve, which looks routes up per request; that is why
  // on can add routes after the server has started.
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Patch(".*", handler);
  srv.Delete(".*", handler);
  srv.Options(".*", handler);
  impl_->port = srv.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  widen();
  // The thread uses a plain pointer to Impl, so the destructor has to join it before impl_ goes
  // away.
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // The socket already accepts connections; wait until stop() can reach the loop.
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: stop ends accepting, then the open connections lose their reading side, then
// join waits. Without the middle step an idle kept-alive connection could hold up the join for its
// 5-second timeout.
FakeServer::~FakeServer() {
  impl_->server->stop();
  endReadingOfConnections(impl_->port);
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeServer::on(const std::string& method, const std::string& pathPattern, FakeHandler h) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // An invalid pattern throws from std::regex before the list changes.
  impl_->routes.push_back(Route{method, std::regex(pathPattern, std::regex::ECMAScript), std::move(h)});
}

void FakeServer::on(const std::string& method, const std::string& pathPattern, int status, const std::string& body,
                    const std::string& contentType) {
  // The fixed reply becomes a handler with its own copies of the values, so both overloads share
  // one route list.
  on(method, pathPattern, [status, body, contentType](const RecordedRequest&) {
    FakeResponse r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    return r;
  });
}

int FakeServer::port() const { return impl_->port; }

std::string FakeServer::hostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeServer::baseUrl() const { return (impl_->tls ? "https://" : "http://") + hostPort(); }

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeServer::requestsTo(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    // Compares the path literally, not as a pattern, and without the query string.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// Counts distinct client ports among the recorded requests: three requests over one kept-alive
// connection count as 1, and a connection that sent none is not counted.
size_t FakeServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::set<int> ports;
  for (const auto& r : impl_->recorded) ports.insert(r.remotePort);
  return ports.size();
}

FakeServer::TlsHandshakes FakeServer::tlsHandshakes() const {
  return {impl_->fullHandshakes.load(), impl_->resumedHandshakes.load()};
}

std::vector<std::string> FakeServer::contractViolations() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->violations;
}

// Waits for the total since the last clearRequests, not for n further requests, so it returns true
// at once if enough are already recorded. False means the timeout passed first.
bool FakeServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->recordedCv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

// Routes and handshake counters stay as they are; only the recorded requests and violations start
// afresh.
void FakeServer::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->recorded.clear();
  impl_->violations.clear();
}

}  // namespace kolta::testing
