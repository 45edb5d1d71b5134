// Fuzzes the request reader with the bytes a client could send on one connection: every
// input must end in requests, a refusal or a close, within the limits, and never crash.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // stays inside the socket buffer, so one write delivers it
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  int stopFd = eventfd(0, EFD_CLOEXEC);
  if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  shutdown(fds[1], SHUT_WR);  // the client has said all it will say

  kolta::net::RequestReader reader(fds[0], stopFd, "127.0.0.1:1");
  kolta::net::IncomingRequest in;
  size_t requests = 0;
  for (;;) {
    auto end = reader.next(in);
    if (end == kolta::net::RequestReader::End::kClosed) break;
    if (end == kolta::net::RequestReader::End::kRefused) {
      int status = reader.refusal();
      if (status < 400 || status > 505) abort();
      break;
    }
    // Each request consumes at least its request line, so there are fewer than input bytes.
    if (++requests > size || in.req.body.size() > size || in.req.path.empty()) abort();
  }
  close(fds[0]);
  close(fds[1]);
  close(stopFd);
  return 0;
}
