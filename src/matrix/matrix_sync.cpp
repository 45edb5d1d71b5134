#include "matrix/matrix_sync.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/url.h"

namespace kolta {

namespace {

// One timeline event: its strings must be strings; content is kept as it came.
Error decodeRoomEvent(const Json& v, MatrixRoomEvent& out) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return typeError(v, "events", "matrixRoomEvent");
  if (Error e = readString(v, "event_id", out.eventId)) return e;
  if (Error e = readString(v, "type", out.type)) return e;
  if (Error e = readString(v, "sender", out.sender)) return e;
  if (Error e = readString(v, "state_key", out.stateKey)) return e;
  auto c = v.find("content");
  if (c != v.end()) out.content = *c;
  return Error();
}

Error decodeEvents(const Json& evs, const char* field, std::vector<MatrixRoomEvent>& out) {
  if (evs.is_null()) return Error();
  if (!evs.is_array()) return typeError(evs, field, "array");
  for (const auto& ev : evs) {
    MatrixRoomEvent e;
    if (Error err = decodeRoomEvent(ev, e)) return err;
    out.push_back(std::move(e));
  }
  return Error();
}

// The keys of a sync answer the loop reads; everything else is ignored. An answer without
// next_batch cannot be followed by another: it is refused rather than starting over.
Error decodeSyncResponse(const Json& doc, MatrixSyncResponse& out) {
  if (!doc.is_object()) return typeError(doc, "", "matrixSyncResponse");
  if (Error e = readString(doc, "next_batch", out.nextBatch)) return e;
  if (out.nextBatch.empty()) return errorf("no next_batch");
  auto rooms = doc.find("rooms");
  if (rooms == doc.end() || rooms->is_null()) return Error();
  if (!rooms->is_object()) return typeError(*rooms, "rooms", "object");

  auto join = rooms->find("join");
  if (join != rooms->end() && !join->is_null()) {
    if (!join->is_object()) return typeError(*join, "rooms.join", "map");
    for (const auto& [roomId, room] : join->items()) {
      MatrixJoinedRoom& jr = out.join[roomId];
      if (room.is_null()) continue;
      if (!room.is_object()) return typeError(room, "rooms.join." + roomId, "object");
      auto timeline = room.find("timeline");
      if (timeline == room.end() || timeline->is_null()) continue;
      if (!timeline->is_object()) return typeError(*timeline, "timeline", "object");
      if (Error e = readBool(*timeline, "limited", jr.limited)) return e;
      if (Error e = readString(*timeline, "prev_batch", jr.prevBatch)) return e;
      auto evs = timeline->find("events");
      if (evs == timeline->end()) continue;
      if (Error e = decodeEvents(*evs, "timeline.events", jr.events)) return e;
    }
  }

  auto invite = rooms->find("invite");
  if (invite != rooms->end() && !invite->is_null()) {
    if (!invite->is_object()) return typeError(*invite, "rooms.invite", "map");
    for (const auto& [roomId, inv] : invite->items()) out.invite[roomId] = inv;
  }
  return Error();
}

// What a failed answer says about retrying: its errcode, and the longer of Retry-After and
// retry_after_ms.
MatrixFailure readFailure(const net::Response& res) {
  MatrixFailure f;
  f.status = res.status;
  f.retryAfter = parseRetryAfter(res.header("Retry-After"), static_cast<int64_t>(time(nullptr)));
  Result<Json> doc = parseJson(res.body);
  if (doc.ok() && doc.value.is_object()) {
    std::string code;
    if (!readString(doc.value, "errcode", code)) f.errcode = code;
    int64_t ms = 0;
    if (!readInt(doc.value, "retry_after_ms", ms) && ms > 0) {
      f.retryAfter = std::max(f.retryAfter, std::chrono::milliseconds(ms));
    }
  }
  return f;
}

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

// At most this many events of one room's gap are fetched, a page at a time.
constexpr int kGapPageSize = 100;
constexpr int kMaxGapPages = 10;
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

}  // namespace

std::string inviteSender(const std::string& ownMxid, const Json& invite) {
  if (ownMxid.empty() || !invite.is_object()) return "";
  auto state = invite.find("invite_state");
  if (state == invite.end() || !state->is_object()) return "";
  auto events = state->find("events");
  if (events == state->end() || !events->is_array()) return "";
  for (const Json& ev : *events) {
    if (!ev.is_object()) continue;
    std::string type, stateKey, sender;
    if (readString(ev, "type", type) || readString(ev, "state_key", stateKey) || readString(ev, "sender", sender)) {
      continue;
    }
    if (type == "m.room.member" && stateKey == ownMxid) return sender;
  }
  return "";
}

bool inviteFromOwnServer(const std::string& ownMxid, const Json& invite) {
  const std::string own = matrixServerName(ownMxid);
  std::string sender = inviteSender(ownMxid, invite);
  return !own.empty() && !sender.empty() && matrixServerName(sender) == own;
}

std::chrono::milliseconds parseRetryAfter(const std::string& value, int64_t nowUnix) {
  std::string v = trimSpace(value);
  if (v.empty()) return std::chrono::milliseconds(0);
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    if (v.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(v));
  }
  struct tm tmv {};
  const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tmv);
  if (end == nullptr || *end != '\0') return std::chrono::milliseconds(0);
  int64_t at = static_cast<int64_t>(timegm(&tmv));
  return at > nowUnix ? std::chrono::seconds(at - nowUnix) : std::chrono::milliseconds(0);
}

std::chrono::milliseconds MatrixBackoff::next(const MatrixFailure& f) {
  current_ = current_.count() == 0 ? first : std::min(current_ * 2, longest);
  if (f.tokenRefused()) current_ = longest;
  return std::max(current_, std::min(f.retryAfter, longestHint));
}

Result<std::string> MatrixSyncClient::doRequest(const std::string& method, const std::string& path,
                                                const std::map<std::string, std::string>& query,
                                                const std::string* body, MatrixFailure* failure) const {
  net::Request req;
  req.method = method;
  req.url = homeserver + path;
  if (!query.empty()) req.url += "?" + net::encodeQuery(query);
  req.headers.push_back({"Authorization", "Bearer " + token});
  if (body != nullptr) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *body;
    req.hasBody = true;
  }
  Result<net::Response> res = http.send(req);
  if (failure != nullptr) *failure = MatrixFailure();
  if (!res.ok()) return res.err;
  if (failure != nullptr) failure->status = res.value.status;  // an answer that does not decode is not transient
  if (res.value.status >= 300) {
    if (failure != nullptr) *failure = readFailure(res.value);
    return errorf(strf("Matrix %s %s: HTTP %d: %s", method.c_str(), path.c_str(), res.value.status,
                       trimSpace(res.value.body).c_str()));
  }
  return std::move(res.value.body);
}

Result<MatrixSyncResponse> MatrixSyncClient::sync(const std::string& since, MatrixFailure* failure) const {
  std::map<std::string, std::string> query{{"timeout", "8000"}};
  if (!since.empty()) query["since"] = since;
  Result<std::string> body = doRequest("GET", "/_matrix/client/v3/sync", query, nullptr, failure);
  if (!body.ok()) return body.err;
  Result<Json> doc = parseJson(body.value);
  if (!doc.ok()) return wrap("parsing sync response", doc.err);
  MatrixSyncResponse out;
  if (Error e = decodeSyncResponse(doc.value, out)) return wrap("parsing sync response", e);
  return out;
}

Result<MatrixMessagesPage> MatrixSyncClient::messages(const std::string& roomId, const std::string& from,
                                                      const std::string& to, int limit, MatrixFailure* failure) const {
  std::map<std::string, std::string> query{{"dir", "b"}, {"limit", std::to_string(limit)}};
  if (!from.empty()) query["from"] = from;
  if (!to.empty()) query["to"] = to;
  Result<std::string> body =
      doRequest("GET", "/_matrix/client/v3/rooms/" + net::pathEscape(roomId) + "/messages", query, nullptr, failure);
  if (!body.ok()) return body.err;
  Result<Json> doc = parseJson(body.value);
  if (!doc.ok()) return wrap("parsing messages response", doc.err);
  if (Error e = checkObject(doc.value, "messagesResponse")) return wrap("parsing messages response", e);
  MatrixMessagesPage page;
  if (doc.value.is_object()) {
    if (Error e = readString(doc.value, "end", page.end)) return wrap("parsing messages response", e);
    auto chunk = doc.value.find("chunk");
    if (chunk != doc.value.end()) {
      if (Error e = decodeEvents(*chunk, "chunk", page.chunk)) return wrap("parsing messages response", e);
    }
  }
  return page;
}

Error MatrixSyncClient::joinRoom(const std::string& roomIdOrAlias) const {
  static const std::string kEmpty = "{}";
  return doRequest("POST", "/_matrix/client/v3/join/" + net::pathEscape(roomIdOrAlias), {}, &kEmpty).err;
}

Result<std::string> MatrixSyncClient::whoami(MatrixFailure* failure) const {
  Result<std::string> body = doRequest("GET", "/_matrix/client/v3/account/whoami", {}, nullptr, failure);
  if (!body.ok()) return body.err;
  Result<Json> doc = parseJson(body.value);
  if (!doc.ok()) return doc.err;
  std::string userId;
  if (!doc.value.is_object() && !doc.value.is_null()) return typeError(doc.value, "", "whoamiResponse");
  if (doc.value.is_object()) {
    if (Error e = readString(doc.value, "user_id", userId)) return e;
  }
  return userId;
}

void MatrixSyncer::addRoom(const std::string& roomId) {
  if (roomId.empty()) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  rooms_.insert(roomId);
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
  const std::string own = matrixServerName(mxid);
  for (const auto& [room, invite] : resp.invite) {
    std::string by = inviteSender(mxid, invite);
    if (by.empty()) {
      refuseOnce(room, by,
                 strf("matrix sync: refusing invite to %s: no invite event for %s", outside(room).c_str(),
                      outside(mxid).c_str()));
      continue;
    }
    if (own.empty() || matrixServerName(by) != own) {
      refuseOnce(room, by,
                 strf("matrix sync: refusing invite to %s from %s: not a user of this homeserver",
                      outside(room).c_str(), outside(by).c_str()));
      continue;
    }
    log(strf("matrix sync: %s to %s", what, outside(room).c_str()));
    if (Error e = client->joinRoom(room)) {
      log(strf("matrix sync: join %s failed: %s", outside(room).c_str(), outside(e.message()).c_str()));
      continue;
    }
    addRoom(room);
    joinedByInvite_.insert(room);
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
    for (int page = 0; page < kMaxGapPages && !complete; ++page) {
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
      if (got.value.chunk.empty() || got.value.end.empty() || got.value.end == from) complete = true;
      from = got.value.end;
    }
    if (!complete) {
      log(strf("matrix sync: more than %d messages were missed in %s; the older ones are not delivered",
               kGapPageSize * kMaxGapPages, outside(room).c_str()));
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
    if (onMessage) onMessage(room, ev.sender, body);
  }
  noteSeen(room, jr);
}

void MatrixSyncer::run(const CancelSignal& ctx) {
  using Clock = std::chrono::steady_clock;
  bool identified = false;
  bool started = false;  // the initial sync is done
  bool tokenRefusalLogged = false;
  std::string since;
  Clock::time_point lastSync = Clock::now() - minSyncInterval;

  auto state = [this](bool up) {
    if (onState) onState(up);
  };
  // Logs a failure and waits before the next attempt; true when cancelled meanwhile.
  auto failed = [&](const char* what, const Error& err, const MatrixFailure& f) {
    state(false);
    std::chrono::milliseconds wait = backoff.next(f);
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
    }

    // However fast the server answers, syncs start no closer together than this.
    Clock::duration early = lastSync + minSyncInterval - Clock::now();
    if (early > Clock::duration::zero() && ctx.waitFor(early)) return;
    lastSync = Clock::now();
    MatrixFailure f;
    Result<MatrixSyncResponse> resp = client->sync(since, &f);
    if (resp.ok() && started) {
      if (Error e = fillGaps(resp.value, since, f)) resp = Result<MatrixSyncResponse>(e);
    }
    if (!resp.ok()) {
      if (failed(started ? "sync" : "initial sync", resp.err, f)) return;
      continue;
    }
    succeeded();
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
      continue;
    }
    acceptInvites(resp.value, "accepting invite");
    for (const auto& [room, jr] : resp.value.join) {
      if (shouldProcess(room)) {
        deliver(room, jr);
      } else {
        noteSeen(room, jr);
      }
    }
  }
}

}  // namespace kolta
