// libmicrohttpd as the server sees it: loaded when the first server is made, and the lines
// it logs, which tell why a start failed, which heads it is refusing and which error answers
// it sent on its own. What it logs may carry a client's bytes, so no line of it reaches the
// log unescaped.
#include <cctype>
#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "net/http_server_internal.h"
#include "net/shared_library.h"

namespace kolta::net::server_detail {
namespace {

// The status of an error answer the library sends itself, from the line it logs as it does
// ("Error processing request (HTTP response code is 431 (...)). Closing connection"); 0 for
// other lines.
int libraryAnswerStatus(const std::string& text) {
  static const std::string kMark = "HTTP response code is ";
  size_t at = text.find(kMark);
  if (at == std::string::npos) return 0;
  int status = 0;
  for (at += kMark.size(); at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
    status = status * 10 + (text[at] - '0');
    if (status > 999) return 0;
  }
  return status >= 100 ? status : 0;
}

// The library's lines about an answer it could not send name the request by its target,
// percent-decoded: whatever a client sent, line breaks and terminal controls included.
// They are told in kolta's words, the target and the system's reason escaped; "" for the
// library's other lines.
std::string unsentAnswerLine(const std::string& text) {
  static const std::string kFailed = "Failed to send ";
  static const std::string kFor = "request for ";
  if (text.rfind(kFailed, 0) != 0) return "";
  size_t at = text.find(kFor);
  if (at == std::string::npos) return "";
  std::string target = text.substr(at + kFor.size());
  std::string reason;
  if (!target.empty() && target[0] == '`') {
    target.erase(0, 1);
    // The reason comes last, after the target, whatever the target holds.
    size_t end = target.rfind("'. Error: ");
    if (end != std::string::npos) {
      reason = target.substr(end + 10);
      target.erase(end);
    }
  }
  std::string line =
      "http server: an answer could not be sent in full (the client may have gone): request for " + outside(target);
  if (!reason.empty()) line += ": " + outside(reason);
  return line;
}

// Set on a polling thread when the server answered a head the library was refusing, so that
// the library's following line about its own answer is not told a second time.
thread_local bool refusedForTheLibrary = false;

}  // namespace

const MhdApi& mhd() {
  static MhdApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    SharedLibrary lib("libmicrohttpd", "libmicrohttpd.so.12");
    lib.resolve("MHD_start_daemon", api.startDaemon);
    lib.resolve("MHD_stop_daemon", api.stopDaemon);
    lib.resolve("MHD_get_connection_info", api.connectionInfo);
    lib.resolve("MHD_get_connection_values", api.connectionValues);
    lib.resolve("MHD_get_connection_values_n", api.connectionValuesN);
    lib.resolve("MHD_create_response_from_buffer_with_free_callback_cls", api.newResponse);
    lib.resolve("MHD_add_response_header", api.addHeader);
    lib.resolve("MHD_queue_response", api.queueResponse);
    lib.resolve("MHD_destroy_response", api.destroyResponse);
    lib.resolve("MHD_suspend_connection", api.suspend);
    lib.resolve("MHD_resume_connection", api.resume);
    lib.resolve("MHD_add_connection", api.addConnection);
    api.loadError = lib.error();
  });
  return api;
}

// Each line the library logs, on whichever thread logs it: the one starting the library, while
// it starts, or a polling thread.
void MhdServer::onLibraryMessage(void* cls, const char* fmt, va_list ap) {
  auto* self = static_cast<MhdServer*>(cls);
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text = trimRight(buf, "\n. ");
  if (std::this_thread::get_id() == self->startThread_) {  // the reason a start failed
    self->startMessage_ = outside(text).text();
    return;
  }
  // Read before anything else: the target in such a line could pass for any of the others.
  std::string unsent = unsentAnswerLine(text);
  if (!unsent.empty()) {
    self->warnings_.write(unsent);
    return;
  }
  // The library's own refusals of a head it cannot frame go out with their status line
  // twice: the connection is answered here instead, before the library writes a byte.
  bool refused = false;
  if (text.find("Content-Length") != std::string::npos || text.find("`Host'") != std::string::npos) {
    refused = self->refuseHeadBeingRead(400, "its head is malformed");
  }
  // The library's own error answers (a head too large for its memory, ...) are told here;
  // one the server has given in its place is told already.
  if (int status = libraryAnswerStatus(text)) {
    if (!refused && !refusedForTheLibrary) self->tell(nullptr, status);
    refusedForTheLibrary = false;
  } else if (refused) {
    refusedForTheLibrary = true;  // the library's line about its own answer follows
  }
  self->warnings_.write("http server: " + outside(text));
}

}  // namespace kolta::net::server_detail
