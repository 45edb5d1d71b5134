// One request from its head to its answer: the library's calls as a request is read, the
// body gathered within its limits, the route's handler run (on the worker pool while the
// connection waits suspended, or inline), the answer queued with the server's own framing,
// and every answer told to the observer.
#include "base/log.h"
#include "base/strings.h"
#include "net/http_server_internal.h"

namespace kolta::net::server_detail {
namespace {

bool statusHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

MHD_Result addHeaderCb(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key, value ? value : "");
  return MHD_YES;
}

}  // namespace

ServerResponse refusal(int status) {
  const char* reason = "";
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 413:
      reason = "Content Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
  }
  ServerResponse res;
  res.status = status;
  res.body = std::to_string(status) + " " + reason;
  return res;
}

ServerRequest requestOf(MHD_Connection* c, const Conn* conn, const char* url, const char* method) {
  ServerRequest req;
  req.method = method;
  req.path = url;
  size_t q = conn->rawTarget.find('?');
  if (q != std::string::npos) req.query = conn->rawTarget.substr(q + 1);
  mhd().connectionValues(c, MHD_HEADER_KIND, &addHeaderCb, &req.headers);
  req.remoteAddr = conn->remote;
  return req;
}

MHD_Result MhdServer::onAccessCb(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                                 const char* upload, size_t* uploadSize, void** reqCls) {
  auto* self = static_cast<MhdServer*>(cls);
  auto* conn = static_cast<Conn*>(*reqCls);
  if (conn == nullptr) return MHD_NO;
  switch (conn->stage) {
    case Conn::Stage::kHead:
      return self->onHead(c, conn, url, method, version);
    case Conn::Stage::kBody:
      if (*uploadSize > 0) return self->onBodyPart(conn, upload, uploadSize);
      return self->onRequest(c, conn, url, method);
    case Conn::Stage::kSuspended:
      // Resumed by the worker that answered.
      if (!conn->answerReady.load(std::memory_order_acquire)) return MHD_YES;
      return self->answer(c, conn, std::move(conn->answer));
  }
  return MHD_NO;
}

void MhdServer::onCompletedCb(void* cls, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode code) {
  auto* self = static_cast<MhdServer*>(cls);
  auto* conn = static_cast<Conn*>(*reqCls);
  if (conn == nullptr) return;
  if (conn->counted) {
    conn->counted = false;
    std::lock_guard<std::mutex> lock(self->stateMu_);
    if (--self->inFlight_ == 0) self->stateCv_.notify_all();
  }
  self->releaseBody(conn);
  conn->routeSeen.store(nullptr);
  conn->route.reset();
  conn->answer = ServerResponse();
  conn->answerReady.store(false, std::memory_order_relaxed);
  std::string().swap(conn->body);
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) conn->answeredOne = true;
  self->watchFrom(conn, kWaiting, self->opts_.headDeadline, false);
}

MHD_Result MhdServer::onBodyPart(Conn* conn, const char* data, size_t* size) {
  // Only a chunked body can grow past the limit here; the library allows no answer in the
  // middle of a body, so the connection is closed.
  size_t need = conn->body.size() + *size;
  if (need > conn->maxBody) {
    warnings_.write("http server: closed a connection from " + conn->remote + ": body over " +
                    std::to_string(conn->maxBody) + " bytes");
    return MHD_NO;
  }
  if (need > conn->reserved && !reserveBody(conn, need - conn->reserved)) {
    warnings_.write("http server: closed a connection from " + conn->remote + ": the bodies held at once " +
                    "would pass " + std::to_string(opts_.bodyBudget) + " bytes, or " +
                    std::to_string(opts_.bodyBudgetPerAddress) + " from its address");
    return MHD_NO;
  }
  conn->body.append(data, *size);
  *size = 0;
  return MHD_YES;
}

MHD_Result MhdServer::onRequest(MHD_Connection* c, Conn* conn, const char* url, const char* method) {
  int expected = kBody;
  if (!conn->phase.compare_exchange_strong(expected, kAnswering)) return MHD_NO;  // already answered 408
  if (!conn->route) {
    ServerResponse res;
    res.status = 404;
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.body = "404 page not found\n";
    return answer(c, conn, std::move(res));
  }
  ServerRequest req = requestOf(c, conn, url, method);
  req.body = std::move(conn->body);
  std::shared_ptr<const Route> route = conn->route;
  if (route->options.inlineHandler) {
    ServerResponse res;
    runHandler(*route, req, res);
    return answer(c, conn, std::move(res));
  }
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (closed_) return MHD_NO;
    ++inFlight_;
  }
  conn->counted = true;
  conn->stage = Conn::Stage::kSuspended;
  const MhdApi& api = mhd();
  api.suspend(c);
  Error refused = pool_.submit([this, c, conn, route, req = std::move(req)] {
    ServerResponse res;
    runHandler(*route, req, res);
    conn->answer = std::move(res);
    conn->answerReady.store(true, std::memory_order_release);
    mhd().resume(c);  // the connection may be gone once this returns
  });
  if (refused) {
    warnings_.write("http server: refused a request from " + conn->remote + " (503): " + refused.message());
    conn->answer = refusal(503);
    conn->answerReady.store(true, std::memory_order_release);
    api.resume(c);
  }
  return MHD_YES;
}

void MhdServer::runHandler(const Route& route, const ServerRequest& req, ServerResponse& res) {
  try {
    route.handler(req, res);
  } catch (const std::exception& e) {
    logLine("http server: handler for " + outside(req.path) + " failed: " + outside(e.what()));
    res = refusal(500);
  }
}

// Queues res on the connection (from the polling thread); with close, the connection is
// closed once it is sent.
MHD_Result MhdServer::answer(MHD_Connection* c, Conn* conn, ServerResponse res, bool close) {
  int phase = conn->phase.load();
  do {
    if (phase == kExpired) return MHD_NO;
  } while (!conn->phase.compare_exchange_weak(phase, kAnswering));
  const MhdApi& api = mhd();
  // The body is handed to the library as it is, never copied: an answer may be tens of MiB.
  const bool hasBody = !res.body.empty();
  auto* text = new std::string(std::move(res.body));
  MHD_Response* r = api.newResponse(
      text->size(), text->data(), [](void* p) { delete static_cast<std::string*>(p); }, text);
  if (r == nullptr) {
    delete text;
    return MHD_NO;
  }
  bool typeSet = false;
  for (const auto& [name, value] : res.headers) {
    // The framing of the answer is the server's own.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (equalsIgnoreCase(name, "Content-Type")) typeSet = true;
    // A line break in a value would start a header of the handler's choosing: drop it.
    std::string clean;
    for (char ch : value) {
      if (ch != '\r' && ch != '\n') clean += ch;
    }
    api.addHeader(r, name.c_str(), clean.c_str());
  }
  // An answer without a body carries no Content-Type unless the handler set one itself.
  if (statusHasBody(res.status) && !typeSet && !res.contentType.empty() && hasBody) {
    api.addHeader(r, MHD_HTTP_HEADER_CONTENT_TYPE, res.contentType.c_str());
  }
  if (close || stopping_) api.addHeader(r, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result queued = api.queueResponse(c, static_cast<unsigned>(res.status), r);
  api.destroyResponse(r);
  if (queued == MHD_YES) tell(conn->route.get(), res.status);
  return queued;
}

// Tells the observer of an answer; route is null when the request named none (or its path
// was not read yet).
void MhdServer::tell(const Route* route, int status) const {
  const AnswerCount& count = route != nullptr ? route->told : toldNoRoute_;
  if (count) count(status);
}

}  // namespace kolta::net::server_detail
