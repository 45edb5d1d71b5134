// The Matrix client-server requests the loop makes (sync, messages, join, whoami), what a
// failed answer says about retrying, and the loop's pure rules: back-off, pacing and which
// invitations to trust.
#include <time.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "matrix/matrix_sync.h"
#include "net/url.h"

namespace kolta {

namespace {

// One timeline event: its strings must be strings; content is kept as it came.
Error decodeRoomEvent(const Json& v, MatrixRoomEvent& out) {
  // A null entry is no error: it leaves `out` at its defaults, and decodeEvents still appends it.
  // With an empty type and id it passes through the loop without being delivered, remembered or
  // taken as a position.
  if (v.is_null()) return Error();
  if (!v.is_object()) return typeError(v, "events", "matrixRoomEvent");
  if (Error e = readString(v, "event_id", out.eventId)) return e;
  if (Error e = readString(v, "type", out.type)) return e;
  if (Error e = readString(v, "sender", out.sender)) return e;
  if (Error e = readString(v, "state_key", out.stateKey)) return e;
  // The shape of content is not checked here. isOwnJoin and deliverableText test it before they
  // read it, so odd content costs one event and not the whole answer.
  auto c = v.find("content");
  if (c != v.end()) out.content = *c;
  return Error();
}

// Serves both sync timelines (oldest first) and /messages pages (newest first), keeping the order
// of the array; `field` only names the place in a type error. The first bad event fails the whole
// list and leaves the earlier ones in `out`, so callers must drop `out` on an error, as both do.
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
      // The entry is made before the room is looked at, so a room with a null value or no timeline
      // still appears in `join` with no events. The initial sync in run relies on this to watch
      // quiet rooms too.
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
    // Kept whatever its JSON type: inviteDistrust checks the shape, and a malformed invite is
    // refused there without failing the sync.
    for (const auto& [roomId, inv] : invite->items()) out.invite[roomId] = inv;
  }
  return Error();
}

}  // namespace

// The body is optional evidence. When it is not a JSON object, as with a gateway's HTML page,
// errcode stays empty and the status and Retry-After header alone decide.
MatrixFailure matrixFailureOf(const net::Response& res) {
  MatrixFailure f;
  f.status = res.status;
  f.retryAfter = parseRetryAfter(res.header("Retry-After"), static_cast<int64_t>(time(nullptr)));
  Result<Json> doc = parseJson(res.body);
  if (doc.ok() && doc.value.is_object()) {
    std::string code;
    if (!readString(doc.value, "errcode", code)) f.errcode = code;
    int64_t ms = 0;
    // The longer wait wins: a Retry-After of 2 with retry_after_ms 3500 gives 3500 ms. Zero and
    // negative values leave the header's wait alone.
    if (!readInt(doc.value, "retry_after_ms", ms) && ms > 0) {
      f.retryAfter = std::max(f.retryAfter, std::chrono::milliseconds(ms));
    }
  }
  return f;
}

std::string inviteDistrust(const std::string& ownMxid, const std::string& roomId, const Json& invite, std::string& by) {
  by.clear();
  std::vector<std::string> senders;  // of every membership event naming the account
  // For an invite that is not an object, the end iterator stands for "not found", so it falls
  // through to the refusal for having no invite event.
  auto state = invite.is_object() ? invite.find("invite_state") : invite.end();
  if (!ownMxid.empty() && state != invite.end() && state->is_object()) {
    auto events = state->find("events");
    if (events != state->end() && events->is_array()) {
      for (const Json& ev : *events) {
        if (!ev.is_object()) continue;
        std::string type, stateKey, sender;
        // An event with a mistyped field counts neither for nor against the invite; if no other
        // membership event names the account, the invite is refused below.
        if (readString(ev, "type", type) || readString(ev, "state_key", stateKey) || readString(ev, "sender", sender)) {
          continue;
        }
        if (type == "m.room.member" && stateKey == ownMxid) senders.push_back(sender);
      }
    }
  }
  // Also reached when ownMxid is empty. `by` is still empty here, which makes acceptInvites log
  // the refusal without a "from".
  if (senders.empty()) return "no invite event for " + ownMxid;
  // The stripped state comes from whichever server invited: a forged event may stand before
  // the real one, so every one must come from this homeserver.
  const std::string own = matrixServerName(ownMxid);
  for (const std::string& sender : senders) {
    // The test for an empty `own` is needed because a sender without a colon also has an empty
    // server name, and the two would compare equal.
    if (own.empty() || matrixServerName(sender) != own) {
      by = sender;
      return "not a user of this homeserver";
    }
  }
  by = senders.back();
  // Cut at the first colon, as matrixServerName does, so a port stays part of the name:
  // "!x:example.org:8448" belongs to "example.org:8448". An id without a colon names no server and
  // passes.
  const size_t colon = roomId.find(':');
  if (colon != std::string::npos && roomId.substr(colon + 1) != own) return "the room belongs to another homeserver";
  return "";
}

bool inviteFromOwnServer(const std::string& ownMxid, const Json& invite, const std::string& roomId) {
  std::string by;
  return inviteDistrust(ownMxid, roomId, invite, by).empty();
}

std::chrono::milliseconds parseRetryAfter(const std::string& value, int64_t nowUnix) {
  std::string v = trimSpace(value);
  if (v.empty()) return std::chrono::milliseconds(0);
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // At most nine digits reach stoll, so it cannot throw for being out of range. The cap is far
    // above what MatrixBackoff::next lets through by default.
    if (v.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(v));
  }
  // Zeroed first, since strptime sets only the fields its format names.
  struct tm tmv {};
  const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tmv);
  // Text left after "GMT" makes the date unreadable, just as a failed match does.
  if (end == nullptr || *end != '\0') return std::chrono::milliseconds(0);
  // timegm reads the fields as UTC; mktime would shift the wait by the local time zone.
  int64_t at = static_cast<int64_t>(timegm(&tmv));
  return at > nowUnix ? std::chrono::seconds(at - nowUnix) : std::chrono::milliseconds(0);
}

// With the default settings, failures in a row wait 5, 10, 20, 40, 60 and then 60 seconds. A zero
// current_ means no failure since the last reset.
std::chrono::milliseconds MatrixBackoff::next(const MatrixFailure& f) {
  current_ = current_.count() == 0 ? first : std::min(current_ * 2, longest);
  // Stored in current_, so a different failure right after a refused token also waits the longest,
  // until reset is called.
  if (f.tokenRefused()) current_ = longest;
  // The server's hint lengthens only this wait and is not stored: a 90 s hint on the second
  // failure waits 90 s, and the third failure still waits 20 s.
  return std::max(current_, std::min(f.retryAfter, longestHint));
}

std::chrono::milliseconds SyncPacer::next(bool empty, std::chrono::milliseconds took,
                                          std::chrono::milliseconds pollTimeout) {
  // With an 8000 ms poll, an empty answer counts as quick below 800 ms. When a due join has cut
  // the poll to 0, no answer counts as quick and the idle wait starts afresh.
  if (empty && took * 10 < pollTimeout) {
    // By default 1, 2, 4, then 5 seconds while quick empty answers go on.
    idle_ = idle_.count() == 0 ? idleFirst : std::min(idle_ * 2, idleLongest);
  } else {
    idle_ = std::chrono::milliseconds(0);
  }
  return std::max(floor, idle_);
}

// `path` goes into the URL as it stands, so callers escape the ids in it; the query is encoded
// here. A null `body` sends none, which differs from an empty one.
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
  // Cleared before the result is checked: callers reuse one MatrixFailure across requests, and
  // status 0 must mean that this request got no answer, which transient() takes as worth retrying.
  if (failure != nullptr) *failure = MatrixFailure();
  if (!res.ok()) return res.err;
  if (failure != nullptr) failure->status = res.value.status;  // an answer that does not decode is not transient
  if (res.value.status >= 300) {
    if (failure != nullptr) *failure = matrixFailureOf(res.value);
    return errorf(strf("Matrix %s %s: HTTP %d: %s", method.c_str(), path.c_str(), res.value.status,
                       trimSpace(res.value.body).c_str()));
  }
  return std::move(res.value.body);
}

Result<MatrixSyncResponse> MatrixSyncClient::sync(const std::string& since, MatrixFailure* failure, int pollMs) const {
  std::map<std::string, std::string> query{{"timeout", std::to_string(pollMs)}};
  // Without `since` the server answers with its present state, which run treats as the initial
  // sync.
  if (!since.empty()) query["since"] = since;
  Result<std::string> body = doRequest("GET", "/_matrix/client/v3/sync", query, nullptr, failure);
  if (!body.ok()) return body.err;
  Result<Json> doc = parseJson(body.value);
  if (!doc.ok()) return wrap("parsing sync response", doc.err);
  MatrixSyncResponse out;
  // `failure` holds the successful status here, so an undecodable answer is neither transient nor
  // a refused position; run backs off and asks again from the same `since`.
  if (Error e = decodeSyncResponse(doc.value, out)) return wrap("parsing sync response", e);
  return out;
}

Result<MatrixMessagesPage> MatrixSyncClient::messages(const std::string& roomId, const std::string& from,
                                                      const std::string& to, int limit, MatrixFailure* failure) const {
  std::map<std::string, std::string> query{{"dir", "b"}, {"limit", std::to_string(limit)}};
  if (!from.empty()) query["from"] = from;
  // fillGaps passes its sync position here, so paging backwards ends where the previous answer
  // left off.
  if (!to.empty()) query["to"] = to;
  Result<std::string> body =
      doRequest("GET", "/_matrix/client/v3/rooms/" + net::pathEscape(roomId) + "/messages", query, nullptr, failure);
  if (!body.ok()) return body.err;
  Result<Json> doc = parseJson(body.value);
  if (!doc.ok()) return wrap("parsing messages response", doc.err);
  if (Error e = checkObject(doc.value, "messagesResponse")) return wrap("parsing messages response", e);
  MatrixMessagesPage page;
  // A body that passes checkObject without being an object gives an empty page, whose empty `end`
  // tells fillGaps that nothing older is left.
  if (doc.value.is_object()) {
    if (Error e = readString(doc.value, "end", page.end)) return wrap("parsing messages response", e);
    auto chunk = doc.value.find("chunk");
    if (chunk != doc.value.end()) {
      if (Error e = decodeEvents(*chunk, "chunk", page.chunk)) return wrap("parsing messages response", e);
    }
  }
  return page;
}

Error MatrixSyncClient::joinRoom(const std::string& roomIdOrAlias, MatrixFailure* failure) const {
  static const std::string kEmpty = "{}";
  // The id is escaped because an alias begins with "#", which would otherwise start the URL's
  // fragment. The answer's body is dropped; only success or failure matters to the caller.
  return doRequest("POST", "/_matrix/client/v3/join/" + net::pathEscape(roomIdOrAlias), {}, &kEmpty, failure).err;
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

}  // namespace kolta
