// Deadlines and refusals on the socket. The library only knows idle time-outs, so a watch
// thread of ours gives each connection a deadline for its whole head (from its start or its
// last answer) and for its body (from the end of the head): when one passes, the watch
// answers 408 on the socket itself and shuts it down, which the library then closes. Heads
// the library cannot be asked to answer are refused the same way, straight on the socket.
#include <algorithm>
#include <climits>

#include "net/http_server_internal.h"

namespace kolta::net::server_detail {

std::string rawRefusal(int status) {
  ServerResponse res = refusal(status);
  return "HTTP/1.1 " + res.body +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(res.body.size()) +
         "\r\nConnection: close\r\n\r\n" + res.body;
}

// Moves conn into phase (from any phase but kExpired) with a deadline after now; false when
// the watch expired it first. The watch is woken when it would sleep past the new deadline.
bool MhdServer::watchFrom(Conn* conn, Phase phase, std::chrono::milliseconds after, bool first) {
  int64_t deadline = nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  conn->deadline.store(deadline);
  int current = conn->phase.load();
  do {
    if (current == kExpired) return false;
  } while (!conn->phase.compare_exchange_weak(current, phase));
  if (first) {
    std::lock_guard<std::mutex> lock(watchMu_);
    conns_.insert(conn);
    if (deadline < watchNext_.load()) watchCv_.notify_one();
  } else if (deadline < watchNext_.load()) {
    std::lock_guard<std::mutex> lock(watchMu_);
    watchCv_.notify_one();
  }
  return true;
}

// The watch thread: expires connections whose head or body is late, and sleeps until the
// next deadline. While it scans, watchNext_ reads "never", so a deadline set meanwhile wakes
// it again.
void MhdServer::watchDeadlines() {
  std::vector<std::string> notes;
  std::vector<const Route*> answered;  // the routes of the requests answered 408
  std::unique_lock<std::mutex> lock(watchMu_);
  while (!watchStop_) {
    watchNext_.store(INT64_MAX);
    int64_t now = nowNs();
    int64_t next = INT64_MAX;
    for (Conn* conn : conns_) {
      int phase = conn->phase.load();
      if (phase != kWaiting && phase != kHead && phase != kBody) continue;
      int64_t deadline = conn->deadline.load();
      if (deadline > now) {
        next = std::min(next, deadline);
        continue;
      }
      if (!conn->phase.compare_exchange_strong(phase, kExpired)) continue;
      // A connection that never sent a byte of its next request is closed quietly.
      bool idle = phase == kWaiting && conn->answeredOne;
      if (!idle) {
        static const std::string k408 = rawRefusal(408);
        ssize_t sent = ::send(conn->fd, k408.data(), k408.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
        answered.push_back(phase == kBody ? conn->routeSeen.load() : nullptr);
        notes.push_back("http server: closed a connection from " + conn->remote + " (408): its request " +
                        (phase == kBody ? "body" : "head") + " was not complete in time");
      }
      ::shutdown(conn->fd, SHUT_RDWR);
    }
    watchNext_.store(next);
    if (!notes.empty()) {
      lock.unlock();
      for (const Route* route : answered) tell(route, 408);
      answered.clear();
      for (const std::string& note : notes) warnings_.write(note);
      notes.clear();
      lock.lock();
      continue;  // connections may have changed while the lock was free
    }
    if (watchStop_) break;
    if (next == INT64_MAX) {
      watchCv_.wait(lock);
    } else {
      watchCv_.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(next)));
    }
  }
}

void MhdServer::stopWatch() {
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    watchStop_ = true;
  }
  watchCv_.notify_all();
  if (watch_.joinable()) watch_.join();
}

// Answers status on conn's socket itself and shuts it down, so that the library, which has
// not answered this request, never writes to it; nothing (false) when the watch expired it
// first. Only from the polling thread that reads conn.
bool MhdServer::refuseOnSocket(Conn* conn, int status, const std::string& why) {
  int phase = conn->phase.load();
  do {
    if (phase == kExpired || phase == kAnswering) return false;
  } while (!conn->phase.compare_exchange_weak(phase, kExpired));
  std::string text = rawRefusal(status);
  ssize_t sent = ::send(conn->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;
  ::shutdown(conn->fd, SHUT_RDWR);
  tell(nullptr, status);  // refused before its path was read
  warnings_.write("http server: refused a request from " + conn->remote + " (" + std::to_string(status) + "): " + why);
  return true;
}

// The connection of this polling thread whose head the library has read in full but not yet
// handed over (it is refusing it), answered with status; false when there was none.
bool MhdServer::refuseHeadBeingRead(int status, const std::string& why) {
  Conn* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    for (Conn* conn : conns_) {
      // Another thread's connections are left alone: only this one may ask the library
      // about them.
      if (conn->pollingThread.load() != std::this_thread::get_id() || conn->phase.load() != kHead) continue;
      // The library tells a head's size only once the head is complete.
      const MHD_ConnectionInfo* size = mhd().connectionInfo(conn->library, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
      if (size != nullptr && size->header_size > 0) {
        found = conn;
        break;
      }
    }
  }
  return found != nullptr && refuseOnSocket(found, status, why);
}

}  // namespace kolta::net::server_detail
