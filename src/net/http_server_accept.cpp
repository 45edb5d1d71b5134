// Accepting: the listening socket, kolta's own accept thread that hands each connection to
// the library, the caps on connections (in all and per client address) applied before the
// hand-over, and what frees places at the cap: the sweep of closed peers, and a connection
// short of a request head giving way. A connection's record is made and
// dropped here as the library reports it opened and closed.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "net/http_server_internal.h"

namespace kolta::net::server_detail {
namespace {

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The peer's address without its port, as the per-address cap counts it; IPv4 peers of a
// dual-stack socket appear as IPv4.
std::string clientAddress(const sockaddr* addr) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (addr == nullptr) return "";
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, ip, sizeof ip);
  } else if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    }
  }
  return ip;
}

// The peer as "ip:port" or "[ip6]:port".
std::string peerText(const sockaddr* addr) {
  if (addr == nullptr) return "";
  int port = 0;
  if (addr->sa_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return hostPort(clientAddress(addr), port);
}

// The library's limits sit above ours, with room for connections it has reported closed
// but not yet cleaned up (it counts those until then). It shares its limit out between its
// polling threads and hands a connection to one of them by its descriptor's number, so each
// thread's share must hold all of ours.
constexpr unsigned kLibraryRoom = 64;

}  // namespace

std::string syscallError(const char* call, int err) { return std::string(call) + ": " + osErrorText(err); }

Error MhdServer::bind(const std::string& host, int port) {
  const std::string where = "listen tcp " + hostPort(host, port) + ": ";
  if (listenFd_ >= 0) return Error::make(where + "the server is already bound");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error::make(where + "lookup " + host + ": " + gai_strerror(rc));
  std::string reason = "no address to listen on";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking: the accept thread takes every waiting connection, then polls again.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      reason = syscallError("socket", errno);
      continue;
    }
    // SO_REUSEADDR alone: a port another process listens on must fail to bind.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6) {
      int no = 0;  // the IPv6 wildcard takes IPv4 peers too
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = syscallError("bind", errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      reason = syscallError("listen", errno);
    } else {
      listenFd_ = fd;
      break;
    }
    close(fd);
  }
  freeaddrinfo(res);
  if (listenFd_ < 0) return Error::make(where + reason);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    const auto* addr = reinterpret_cast<const sockaddr*>(&bound);
    if (addr->sa_family == AF_INET) boundPort_ = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    if (addr->sa_family == AF_INET6) boundPort_ = ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  return Error();
}

// The accept thread: takes each connection off the listening socket and gives it to the
// library, until stopAccepting. When the process is out of descriptors or memory it pauses
// a little rather than spin on a connection it cannot take.
void MhdServer::acceptConnections(MHD_Daemon* daemon) {
  const MhdApi& api = mhd();
  bool pausing = false;  // after a refusal for want of descriptors or memory: the stop alone, 100 ms
  for (;;) {
    pollfd p[2] = {{acceptStop_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(p, pausing ? 1 : 2, pausing ? 100 : -1) < 0) {
      if (errno != EINTR) {
        warnings_.write("http server: waiting for connections: " + osErrorText(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (p[0].revents != 0) return;
    pausing = false;
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          warnings_.write("http server: cannot accept a connection: " + osErrorText(errno));
          pausing = true;
        }
        break;  // EAGAIN, or a connection that went away before it was taken
      }
      std::string client = clientAddress(reinterpret_cast<const sockaddr*>(&addr));
      if (stopping_ || !admit(client)) {
        ::close(fd);
        continue;
      }
      // A connection the library refuses here is closed by it and never reported, so it
      // leaves the count at once; one it takes leaves it when the library reports it closed.
      if (api.addConnection(daemon, fd, reinterpret_cast<sockaddr*>(&addr), len) != MHD_YES) release(client);
    }
  }
}

void MhdServer::stopAccepting() {
  if (acceptStop_[1] >= 0) {
    char one = 1;
    (void)!::write(acceptStop_[1], &one, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  closeAcceptStop();
}

void MhdServer::closeAcceptStop() {
  for (int& fd : acceptStop_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

unsigned MhdServer::pollingThreadCount() const { return opts_.pollingThreads > 1 ? opts_.pollingThreads : 1; }
unsigned MhdServer::libraryConnectionLimit() const {
  return pollingThreadCount() * (opts_.maxConnections + kLibraryRoom);
}
unsigned MhdServer::libraryPerAddressLimit() const { return opts_.maxPerAddress + pollingThreadCount() * kLibraryRoom; }

// Counts a new connection from client; false (nothing counted) when it is over a cap. At the
// cap of connections in all, connections whose peers have gone are shut down first (see
// closeAbandoned, at most every 20 ms), then, when that freed nothing, a connection still
// short of a whole request head gives way to it (see makeRoom). The per-address cap has no
// such way round it. The accept thread never waits.
bool MhdServer::admit(const std::string& client) {
  std::unique_lock<std::mutex> lock(countMu_);
  std::string overCap = capReached(client);
  if (!overCap.empty()) {
    Clock::time_point now = Clock::now();
    if (now >= nextSweep_) {
      nextSweep_ = now + std::chrono::milliseconds(20);
      lock.unlock();
      closeAbandoned();
      lock.lock();
      overCap = capReached(client);
    }
    if (!overCap.empty() && !addressFull(client)) {
      lock.unlock();
      std::string gone = makeRoom(client);
      lock.lock();
      if (!gone.empty()) {
        overCap = capReached(client);
        if (overCap.empty()) {
          warnings_.write("http server: closed a connection from " + gone + " to make room for one from " + client +
                          ": " + std::to_string(opts_.maxConnections) +
                          " connections were open and it had not sent a whole request");
        }
      }
    }
  }
  if (!overCap.empty()) {
    warnings_.write("http server: refused a connection from " + client + ": " + overCap);
    return false;
  }
  ++addresses_[client].connections;
  ++openConnections_;
  return true;
}

// Whether client has as many connections open as one address may; countMu_ held.
bool MhdServer::addressFull(const std::string& client) const {
  auto it = addresses_.find(client);
  return it != addresses_.end() && it->second.connections >= opts_.maxPerAddress;
}

// Which cap a new connection from client would pass ("" when none); countMu_ held. A
// connection made to give way no longer holds a place in all, though the library has not
// closed it yet; it still counts for its address.
std::string MhdServer::capReached(const std::string& client) const {
  if (openConnections_ - givingWay_ >= opts_.maxConnections) {
    return std::to_string(opts_.maxConnections) + " connections are open";
  }
  if (addressFull(client)) return "it has " + std::to_string(opts_.maxPerAddress) + " connections open";
  return "";
}

// Makes room for a new connection from client by shutting down a connection that has not
// sent a whole request head (nothing read yet, a head still coming, or idle between
// requests): the oldest (by when its head deadline began) of the address that holds the most
// places, and only when that address holds at least two more than client does. So one
// address cannot push out another that holds as many as it does, crowds that take turns
// settle at equal shares instead of churning, and a client holding few places always gets
// one. A request being read or answered is never touched. Returns the peer of the connection
// that gives way, "" when none does (or too many are on their way out already: the library's
// limits leave room for kLibraryRoom connections beyond ours). Holds watchMu_ and, inside
// it, countMu_.
std::string MhdServer::makeRoom(const std::string& client) {
  std::lock_guard<std::mutex> lock(watchMu_);
  std::lock_guard<std::mutex> counts(countMu_);
  if (givingWay_ >= kLibraryRoom / 2) return "";
  auto held = [](const AddressUse* a) { return a == nullptr ? 0u : a->connections - a->givingWay; };
  auto mine = addresses_.find(client);
  const unsigned clientHolds = mine == addresses_.end() ? 0 : held(&mine->second);
  Conn* chosen = nullptr;
  unsigned chosenHolds = 0;
  int64_t chosenDeadline = INT64_MAX;
  for (Conn* conn : conns_) {
    int phase = conn->phase.load();
    if (phase != kWaiting && phase != kHead) continue;
    const unsigned holds = held(conn->address);
    const int64_t deadline = conn->deadline.load();
    if (holds > chosenHolds || (holds == chosenHolds && deadline < chosenDeadline)) {
      chosen = conn;
      chosenHolds = holds;
      chosenDeadline = deadline;
    }
  }
  if (chosen == nullptr || clientHolds + 1 >= chosenHolds) return "";
  // The polling thread may be moving it on meanwhile: whoever moves it first owns it.
  int phase = chosen->phase.load();
  do {
    if (phase != kWaiting && phase != kHead) return "";
  } while (!chosen->phase.compare_exchange_weak(phase, kExpired));
  ::shutdown(chosen->fd, SHUT_RDWR);
  chosen->gaveWay = true;
  ++givingWay_;
  if (chosen->address != nullptr) ++chosen->address->givingWay;
  return chosen->remote;
}

// The record of a counted connection's address (null if it has none).
AddressUse* MhdServer::addressOf(const std::string& client) {
  std::lock_guard<std::mutex> lock(countMu_);
  auto it = addresses_.find(client);
  return it == addresses_.end() ? nullptr : &it->second;
}

void MhdServer::release(const std::string& client, bool gaveWay) {
  std::lock_guard<std::mutex> lock(countMu_);
  if (gaveWay) --givingWay_;
  auto it = addresses_.find(client);
  if (it == addresses_.end()) return;
  if (gaveWay) --it->second.givingWay;
  if (--it->second.connections == 0) addresses_.erase(it);
  --openConnections_;
}

// Shuts down connections waiting for a request whose peers have closed without sending
// anything. The library misses some of these closes (idle connections it was handed stay
// open until their deadline), which at a cap would keep new clients out for that long; a
// shutdown of our own is an event it does see. Nothing is lost: only connections with no
// unread byte are touched. Holds watchMu_, so no descriptor is closed under it.
void MhdServer::closeAbandoned() {
  std::lock_guard<std::mutex> lock(watchMu_);
  std::vector<pollfd> waiting;
  waiting.reserve(conns_.size());
  for (Conn* conn : conns_) {
    if (conn->phase.load() == kWaiting) waiting.push_back({conn->fd, POLLRDHUP, 0});
  }
  if (waiting.empty() || ::poll(waiting.data(), waiting.size(), 0) <= 0) return;
  for (const pollfd& p : waiting) {
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    char byte;
    if (::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ::shutdown(p.fd, SHUT_RDWR);
  }
}

MHD_Result MhdServer::onAcceptCb(void* cls, const sockaddr*, socklen_t) {
  return static_cast<MhdServer*>(cls)->stopping_ ? MHD_NO : MHD_YES;
}

// The library opened or closed a connection (on a polling thread): its record is made, and
// its deadlines start; or the record leaves the watch and the caps' counts.
void MhdServer::onConnectionCb(void* cls, MHD_Connection* c, void** socketContext,
                               MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<MhdServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Conn;
    conn->library = c;
    const MhdApi& api = mhd();
    if (const MHD_ConnectionInfo* info = api.connectionInfo(c, MHD_CONNECTION_INFO_CONNECTION_FD))
      conn->fd = info->connect_fd;
    if (const MHD_ConnectionInfo* info = api.connectionInfo(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      conn->remote = peerText(info->client_addr);
      conn->client = clientAddress(info->client_addr);
    }
    conn->address = self->addressOf(conn->client);
    *socketContext = conn;
    self->watchFrom(conn, kWaiting, self->opts_.headDeadline, true);
  } else if (*socketContext != nullptr) {
    auto* conn = static_cast<Conn*>(*socketContext);
    bool gaveWay;
    {
      // The library closes the socket only after this returns, so the watch, which holds
      // this lock while it writes, never writes to a reused descriptor.
      std::lock_guard<std::mutex> lock(self->watchMu_);
      self->conns_.erase(conn);
      gaveWay = conn->gaveWay;
    }
    self->releaseBody(conn);  // a request cut off mid-body
    self->release(conn->client, gaveWay);
    delete conn;
    *socketContext = nullptr;
  }
}

}  // namespace kolta::net::server_detail
