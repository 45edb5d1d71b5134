#include "matrix/matrix_sync.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace kolta {

namespace {

// A wait as the log shows it: "5s", "1.5s".
std::string waitText(std::chrono::milliseconds d) { return strf("%gs", static_cast<double>(d.count()) / 1000.0); }

// True for the event of this account joining a room.
bool isOwnJoin(const MatrixRoomEvent& ev, const std::string& self) {
  if (ev.type != "m.room.member" || ev.stateKey != self || !ev.content.is_object()) return false;
  std::string membership;
  return !readString(ev.content, "membership", membership) && membership == "join";
}

// The index of this account's last join in a timeline, or -1.
int ownJoinIndex(const std::vector<MatrixRoomEvent>& events, const std::string& self) {
  for (size_t i = events.size(); i-- > 0;) {
    if (isOwnJoin(events[i], self)) return static_cast<int>(i);
  }
  return -1;
}

// At most this many events of one room's gap are fetched, a page at a time; pages may come
// back empty with more behind them, so the pages asked are bounded apart from the events.
constexpr int kGapPageSize = 100;
constexpr size_t kMaxGapEvents = 1000;
constexpr int kMaxGapPages = 100;
// Event ids remembered per room to drop an event the server sends twice.
constexpr size_t kRecentPerRoom = 256;

// True when the event is an m.text message with text from someone else; sets body.
bool deliverableText(const MatrixRoomEvent& ev, const std::string& self, std::string& body) {
  if (ev.type != "m.room.message" || ev.sender == self) return false;
  const Json& c = ev.content;
  if (!c.is_object() && !c.is_null()) return false;  // content does not decode
  std::string msgtype;
  if (c.is_object()) {
    if (readString(c, "msgtype", msgtype)) return false;
    if (readString(c, "body", body)) return false;
  }
  return msgtype == "m.text" && !body.empty();
}

// An answer with nothing in it: no timeline event and no invitation.
bool emptyAnswer(const MatrixSyncResponse& resp) {
  if (!resp.invite.empty()) return false;
  for (const auto& [room, jr] : resp.join) {
    if (!jr.events.empty()) return false;
  }
  return true;
}

// A `since` the server does not know (any more): the loop starts from the present instead.
bool positionRefused(const MatrixFailure& f) { return f.status == 400 || f.errcode == "M_UNKNOWN_POS"; }
}  // namespace

void MatrixSyncer::addRoom(const std::string& roomId) {
  if (roomId.empty()) return;
  std::vector<std::string> left;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = rooms_.find(roomId);
    if (it != rooms_.end()) roomsByUse_.erase(it->second);
    rooms_[roomId] = ++useClock_;
    roomsByUse_[useClock_] = roomId;
    roomsChanged_ = true;
    while (rooms_.size() > std::max<size_t>(maxRooms, 1)) {
      auto oldest = roomsByUse_.begin();
      left.push_back(oldest->second);
      rooms_.erase(oldest->second);
      roomsByUse_.erase(oldest);
    }
  }
  for (const std::string& room : left) {
    log(strf("matrix sync: watching at most %zu rooms: %s, unused longest, is no longer watched", maxRooms,
             outside(room).c_str()));
  }
}

void MatrixSyncer::touchRoom(const std::string& roomId) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = rooms_.find(roomId);
  if (it == rooms_.end()) return;
  roomsByUse_.erase(it->second);
  it->second = ++useClock_;
  roomsByUse_[useClock_] = roomId;
  roomsChanged_ = true;
}

bool MatrixSyncer::shouldProcess(const std::string& roomId) const {
  if (watchAll) return true;
  std::shared_lock<std::shared_mutex> lock(mu_);
  return rooms_.count(roomId) > 0;
}

void MatrixSyncer::log(const std::string& line) const {
  if (logf) logf(line);
}

void MatrixSyncer::refuseOnce(const std::string& room, const std::string& sender, const std::string& line) {
  if (refused_.size() >= kMaxRefusalsLogged) return;
  if (!refused_.emplace(room, sender).second) return;
  log(line);
}

void MatrixSyncer::acceptInvites(const MatrixSyncResponse& resp, const char* what) {
  for (const auto& [room, invite] : resp.invite) {
    std::string by;
    std::string distrust = inviteDistrust(mxid, room, invite, by);
    if (!distrust.empty()) {
      std::string from = by.empty() ? "" : " from " + outside(by);
      refuseOnce(room, by,
                 strf("matrix sync: refusing invite to %s%s: %s", outside(room).c_str(), from.c_str(),
                      outside(distrust).c_str()));
      continue;
    }
    log(strf("matrix sync: %s to %s", what, outside(room).c_str()));
    join(room);
  }
}

void MatrixSyncer::join(const std::string& room) {
  MatrixFailure f;
  if (Error e = client->joinRoom(room, &f)) {
    if (!f.transient()) {
      log(strf("matrix sync: join %s failed: %s", outside(room).c_str(), outside(e.message()).c_str()));
      pendingChanged_ = pendingJoins_.erase(room) > 0 || pendingChanged_;
      return;
    }
    auto [it, fresh] = pendingJoins_.try_emplace(room);
    PendingJoin& p = it->second;
    if (fresh) p.backoff = backoff;  // the loop's own settings, from their first step
    if (fresh) p.backoff.reset();
    std::chrono::milliseconds wait = p.backoff.next(f);
    p.due = std::chrono::steady_clock::now() + wait;
    pendingChanged_ = true;
    log(strf("matrix sync: join %s failed: %s \xE2\x80\x94 retrying in %s", outside(room).c_str(),
             outside(e.message()).c_str(), waitText(wait).c_str()));
    return;
  }
  pendingChanged_ = pendingJoins_.erase(room) > 0 || pendingChanged_;
  addRoom(room);
  joinedByInvite_.insert(room);
}

void MatrixSyncer::retryJoins() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::string> due;
  for (const auto& [room, p] : pendingJoins_) {
    if (p.due <= now) due.push_back(room);
  }
  for (const std::string& room : due) {
    log(strf("matrix sync: joining %s again", outside(room).c_str()));
    join(room);
  }
}

Error MatrixSyncer::fillGaps(MatrixSyncResponse& resp, const std::string& since, MatrixFailure& failure) {
  for (auto& [room, jr] : resp.join) {
    if (!jr.limited || jr.prevBatch.empty() || !shouldProcess(room)) continue;
    // A room this loop has just joined: what came before the join is not for it.
    const bool justJoined = joinedByInvite_.count(room) > 0;
    if (justJoined && ownJoinIndex(jr.events, mxid) >= 0) continue;
    auto known = progress_.find(room);
    const std::string stopAt = known == progress_.end() ? "" : known->second.lastSeen;
    std::vector<MatrixRoomEvent> older;  // newest first
    std::string from = jr.prevBatch;
    bool complete = false;
    int page = 0;
    // An empty page is no end: the server says where to go on until it gives no `end`.
    for (; page < kMaxGapPages && !complete && older.size() < kMaxGapEvents; ++page) {
      Result<MatrixMessagesPage> got = client->messages(room, from, since, kGapPageSize, &failure);
      if (!got.ok()) {
        if (failure.transient()) return wrap("filling the gap in " + room, got.err);
        log(strf("matrix sync: filling the gap in %s failed: %s; the messages in it are not delivered",
                 outside(room).c_str(), outside(got.err.message()).c_str()));
        older.clear();
        complete = true;
        break;
      }
      for (MatrixRoomEvent& ev : got.value.chunk) {
        if (!stopAt.empty() && ev.eventId == stopAt) {
          complete = true;
          break;
        }
        bool join = justJoined && isOwnJoin(ev, mxid);
        older.push_back(std::move(ev));
        if (join) {
          complete = true;
          break;
        }
      }
      if (got.value.end.empty() || got.value.end == from) complete = true;
      from = got.value.end;
    }
    if (!complete && older.size() >= kMaxGapEvents) {
      log(strf("matrix sync: more than %zu messages were missed in %s; the older ones are not delivered", kMaxGapEvents,
               outside(room).c_str()));
      older.resize(kMaxGapEvents);
    } else if (!complete) {
      log(strf("matrix sync: the gap in %s did not end within %d pages; the older messages are not delivered",
               outside(room).c_str(), kMaxGapPages));
    }
    jr.events.insert(jr.events.begin(), std::make_move_iterator(older.rbegin()), std::make_move_iterator(older.rend()));
  }
  return Error();
}

void MatrixSyncer::noteSeen(const std::string& room, const MatrixJoinedRoom& jr) {
  for (auto it = jr.events.rbegin(); it != jr.events.rend(); ++it) {
    if (!it->eventId.empty()) {
      progress_[room].lastSeen = it->eventId;
      return;
    }
  }
}

void MatrixSyncer::deliver(const std::string& room, const MatrixJoinedRoom& jr) {
  RoomProgress& progress = progress_[room];
  const std::string own = matrixServerName(mxid);
  size_t first = 0;
  // Joined through an invitation just now: the timeline may reach back before the join.
  if (joinedByInvite_.erase(room) > 0) first = static_cast<size_t>(ownJoinIndex(jr.events, mxid) + 1);
  bool used = false;
  for (size_t i = first; i < jr.events.size(); ++i) {
    const MatrixRoomEvent& ev = jr.events[i];
    if (!ev.eventId.empty()) {
      if (!progress.recentSet.insert(ev.eventId).second) continue;  // sent before
      progress.recent.push_back(ev.eventId);
      if (progress.recent.size() > kRecentPerRoom) {
        progress.recentSet.erase(progress.recent.front());
        progress.recent.pop_front();
      }
    }
    if ((ev.type != "m.room.message" && ev.type != "m.room.encrypted") || ev.sender == mxid) continue;
    if (own.empty() || matrixServerName(ev.sender) != own) {
      refuseOnce(room, ev.sender,
                 strf("matrix sync: ignoring messages in %s from %s: not a user of this homeserver",
                      outside(room).c_str(), outside(ev.sender).c_str()));
      continue;
    }
    if (ev.type == "m.room.encrypted") {
      if (!progress.encryptedLogged) {
        log(strf("matrix sync: %s: encrypted messages cannot be read; use an unencrypted room", outside(room).c_str()));
        progress.encryptedLogged = true;
      }
      continue;
    }
    std::string body;
    if (!deliverableText(ev, mxid, body)) continue;
    used = true;
    if (onMessage) onMessage(room, ev.sender, body, ev.eventId);
  }
  noteSeen(room, jr);
  if (used && !watchAll) touchRoom(room);
}

MatrixSyncState MatrixSyncer::snapshot(const std::string& since) const {
  MatrixSyncState st;
  st.nextBatch = since;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (const auto& [use, room] : roomsByUse_) st.rooms.push_back(room);
  }
  for (const auto& [room, p] : pendingJoins_) st.pendingJoins.push_back(room);
  return st;
}

bool MatrixSyncer::resume(std::string& since) {
  if (statePath.empty()) return false;
  Result<MatrixSyncState> st = loadMatrixSyncState(statePath);
  if (!st.ok()) {
    log(strf("matrix sync: cannot read the saved position: %s; starting from the present",
             outside(st.err.message()).c_str()));
    return false;
  }
  for (const std::string& room : st.value.rooms) addRoom(room);
  for (const std::string& room : st.value.pendingJoins) pendingJoins_[room].due = std::chrono::steady_clock::now();
  savedSince_ = st.value.nextBatch;
  if (st.value.nextBatch.empty()) return false;
  since = st.value.nextBatch;
  log(strf("matrix sync: resuming from the saved position (%zu rooms watched)", st.value.rooms.size()));
  return true;
}

void MatrixSyncer::save(const std::string& since) {
  if (statePath.empty()) return;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (since == savedSince_ && !roomsChanged_ && !pendingChanged_) return;
    roomsChanged_ = false;
  }
  pendingChanged_ = false;
  if (Error e = saveMatrixSyncState(statePath, snapshot(since))) {
    // Said once: the next answer tries again.
    if (!saveFailureLogged_) {
      log(strf("matrix sync: cannot save the position: %s; a restart would start from the present",
               outside(e.message()).c_str()));
    }
    saveFailureLogged_ = true;
    std::unique_lock<std::shared_mutex> lock(mu_);
    roomsChanged_ = true;
    return;
  }
  saveFailureLogged_ = false;
  savedSince_ = since;
}

void MatrixSyncer::run(const CancelSignal& ctx) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  bool identified = false;
  bool started = false;  // the initial sync is done, or a saved position stands for it
  bool tokenRefusalLogged = false;
  std::string since;
  Clock::time_point lastSync = Clock::now() - pacer.floor;
  milliseconds gap = pacer.floor;  // between the starts of this sync and the next

  auto state = [this](bool up) {
    if (onState) onState(up);
  };
  // Logs a failure and waits before the next attempt; true when cancelled meanwhile.
  auto failed = [&](const char* what, const Error& err, const MatrixFailure& f) {
    state(false);
    milliseconds wait = backoff.next(f);
    if (f.tokenRefused()) {
      // Said once: the token stays refused until someone replaces it.
      if (!tokenRefusalLogged) {
        log(strf("matrix sync: %s error: %s \xE2\x80\x94 the access token is refused; retrying every %s", what,
                 outside(err.message()).c_str(), waitText(wait).c_str()));
      }
      tokenRefusalLogged = true;
    } else {
      log(strf("matrix sync: %s error: %s \xE2\x80\x94 retrying in %s", what, outside(err.message()).c_str(),
               waitText(wait).c_str()));
    }
    return ctx.waitFor(wait);
  };
  auto succeeded = [&] {
    state(true);
    backoff.reset();
    tokenRefusalLogged = false;
  };

  while (!ctx.cancelled()) {
    if (!identified) {
      MatrixFailure f;
      Result<std::string> who = client->whoami(&f);
      if (!who.ok()) {
        if (failed("whoami", who.err, f)) return;
        continue;
      }
      if (!mxid.empty() && mxid != who.value) {
        log(strf("matrix sync: warning: the account is %s on the homeserver, not %s as configured",
                 outside(who.value).c_str(), outside(mxid).c_str()));
      }
      mxid = who.value;
      identified = true;
      log(strf("matrix sync: running as %s", outside(mxid).c_str()));
      if (onIdentity) onIdentity(mxid);
      started = resume(since);
      if (started) log("matrix sync: entering loop");
    }

    retryJoins();
    // However fast the server answers, syncs start no closer together than the pacer says.
    Clock::duration early = lastSync + gap - Clock::now();
    if (early > Clock::duration::zero() && ctx.waitFor(early)) return;
    // A join waiting for its retry shortens the poll, so it is not held up by a quiet room.
    int pollMs = MatrixSyncClient::kPollTimeoutMs;
    for (const auto& [room, p] : pendingJoins_) {
      auto until = std::chrono::duration_cast<milliseconds>(p.due - Clock::now()).count();
      pollMs = static_cast<int>(std::clamp<int64_t>(until, 0, pollMs));
    }
    lastSync = Clock::now();
    MatrixFailure f;
    Result<MatrixSyncResponse> resp = client->sync(since, &f, pollMs);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - lastSync);
    if (!resp.ok() && started && positionRefused(f)) {
      log(
          strf("matrix sync: the homeserver refused the position %s (%s); starting from the present: messages sent "
               "meanwhile are not delivered",
               outside(since).c_str(), outside(resp.err.message()).c_str()));
      since.clear();
      started = false;
      continue;
    }
    if (resp.ok() && started) {
      if (Error e = fillGaps(resp.value, since, f)) resp = Result<MatrixSyncResponse>(e);
    }
    if (!resp.ok()) {
      if (failed(started ? "sync" : "initial sync", resp.err, f)) return;
      continue;
    }
    succeeded();
    gap = pacer.next(emptyAnswer(resp.value), took, milliseconds(pollMs));
    since = resp.value.nextBatch;

    if (!started) {
      // What was said before start is not delivered; it only marks where each room stands.
      for (const auto& [room, jr] : resp.value.join) {
        if (!watchAll) addRoom(room);
        noteSeen(room, jr);
      }
      acceptInvites(resp.value, "accepting pending invite");
      log("matrix sync: initial sync complete, entering loop");
      started = true;
      save(since);
      continue;
    }
    acceptInvites(resp.value, "accepting invite");
    for (const auto& [room, jr] : resp.value.join) {
      if (shouldProcess(room)) {
        deliver(room, jr);
      } else if (progress_.count(room) > 0) {
        noteSeen(room, jr);
      }
    }
    // Rooms no longer watched keep no memory of their own.
    if (!watchAll && progress_.size() > maxRooms) {
      for (auto it = progress_.begin(); it != progress_.end();) {
        it = shouldProcess(it->first) ? std::next(it) : progress_.erase(it);
      }
    }
    save(since);
  }
}

}  // namespace kolta
