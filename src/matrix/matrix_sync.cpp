#include "matrix/matrix_sync.h"

#include <chrono>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "net/url.h"

namespace kolta {

namespace {

// One timeline event: type and sender are strings, content is kept as it came.
Error decodeRoomEvent(const Json& v, MatrixRoomEvent& out) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return typeError(v, "events", "matrixRoomEvent");
  if (Error e = readString(v, "type", out.type)) return e;
  if (Error e = readString(v, "sender", out.sender)) return e;
  auto c = v.find("content");
  if (c != v.end()) out.content = *c;
  return Error();
}

// The keys of a sync answer the loop reads; everything else is ignored.
Error decodeSyncResponse(const Json& doc, MatrixSyncResponse& out) {
  if (doc.is_null()) return Error();
  if (!doc.is_object()) return typeError(doc, "", "matrixSyncResponse");
  if (Error e = readString(doc, "next_batch", out.nextBatch)) return e;
  auto rooms = doc.find("rooms");
  if (rooms == doc.end() || rooms->is_null()) return Error();
  if (!rooms->is_object()) return typeError(*rooms, "rooms", "object");

  auto join = rooms->find("join");
  if (join != rooms->end() && !join->is_null()) {
    if (!join->is_object()) return typeError(*join, "rooms.join", "map");
    for (const auto& [roomId, room] : join->items()) {
      std::vector<MatrixRoomEvent>& events = out.join[roomId];
      if (room.is_null()) continue;
      if (!room.is_object()) return typeError(room, "rooms.join." + roomId, "object");
      auto timeline = room.find("timeline");
      if (timeline == room.end() || timeline->is_null()) continue;
      if (!timeline->is_object()) return typeError(*timeline, "timeline", "object");
      auto evs = timeline->find("events");
      if (evs == timeline->end() || evs->is_null()) continue;
      if (!evs->is_array()) return typeError(*evs, "timeline.events", "array");
      for (const auto& ev : *evs) {
        MatrixRoomEvent e;
        if (Error err = decodeRoomEvent(ev, e)) return err;
        events.push_back(std::move(e));
      }
    }
  }

  auto invite = rooms->find("invite");
  if (invite != rooms->end() && !invite->is_null()) {
    if (!invite->is_object()) return typeError(*invite, "rooms.invite", "map");
    for (const auto& [roomId, inv] : invite->items()) out.invite[roomId] = inv;
  }
  return Error();
}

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

Result<std::string> MatrixSyncClient::doRequest(const std::string& method, const std::string& path,
                                                const std::map<std::string, std::string>& query,
                                                const std::string* body) const {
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
  if (!res.ok()) return res.err;
  if (res.value.status >= 300) {
    return errorf(strf("Matrix %s %s: HTTP %d: %s", method.c_str(), path.c_str(), res.value.status,
                       trimSpace(res.value.body).c_str()));
  }
  return std::move(res.value.body);
}

Result<MatrixSyncResponse> MatrixSyncClient::sync(const std::string& since) const {
  std::map<std::string, std::string> query{{"timeout", "8000"}};
  if (!since.empty()) query["since"] = since;
  Result<std::string> body = doRequest("GET", "/_matrix/client/v3/sync", query, nullptr);
  if (!body.ok()) return body.err;
  Result<Json> doc = parseJson(body.value);
  if (!doc.ok()) return wrap("parsing sync response", doc.err);
  MatrixSyncResponse out;
  if (Error e = decodeSyncResponse(doc.value, out)) return wrap("parsing sync response", e);
  return out;
}

Error MatrixSyncClient::joinRoom(const std::string& roomIdOrAlias) const {
  static const std::string kEmpty = "{}";
  return doRequest("POST", "/_matrix/client/v3/join/" + net::pathEscape(roomIdOrAlias), {}, &kEmpty).err;
}

Result<std::string> MatrixSyncClient::whoami() const {
  Result<std::string> body = doRequest("GET", "/_matrix/client/v3/account/whoami", {}, nullptr);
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

void MatrixSyncer::refuseOnce(const std::string& room, const std::string& sender, const std::string& line) {
  if (refused_.size() >= kMaxRefusalsLogged) return;
  if (!refused_.emplace(room, sender).second) return;
  if (logf) logf(line);
}

Error MatrixSyncer::run(const CancelSignal& ctx) {
  auto log = [this](const std::string& line) {
    if (logf) logf(line);
  };
  // Joins the invited rooms of one answer; `what` tells start-up invites from new ones.
  // Only a user of this account's own homeserver may bring it into a room.
  auto acceptInvites = [&](const MatrixSyncResponse& resp, const char* what) {
    const std::string own = matrixServerName(mxid);
    for (const auto& [room, invite] : resp.invite) {
      std::string by = inviteSender(mxid, invite);
      if (by.empty()) {
        refuseOnce(room, by,
                   strf("matrix sync: refusing invite to %s: no invite event for %s", room.c_str(), mxid.c_str()));
        continue;
      }
      if (own.empty() || matrixServerName(by) != own) {
        refuseOnce(room, by,
                   strf("matrix sync: refusing invite to %s from %s: not a user of this homeserver", room.c_str(),
                        by.c_str()));
        continue;
      }
      log(strf("matrix sync: %s to %s", what, room.c_str()));
      if (Error e = client->joinRoom(room)) {
        log(strf("matrix sync: join %s failed: %s", room.c_str(), e.message().c_str()));
        continue;
      }
      addRoom(room);
    }
  };

  if (mxid.empty()) {
    Result<std::string> who = client->whoami();
    if (!who.ok()) return wrap("whoami", who.err);
    mxid = who.value;
  }
  log(strf("matrix sync: running as %s", mxid.c_str()));
  if (onIdentity) onIdentity(mxid);

  Result<MatrixSyncResponse> first = client->sync("");
  if (!first.ok()) return wrap("initial sync", first.err);
  std::string since = first.value.nextBatch;
  if (!watchAll) {
    for (const auto& entry : first.value.join) addRoom(entry.first);
  }
  acceptInvites(first.value, "accepting pending invite");
  log("matrix sync: initial sync complete, entering loop");

  while (true) {
    if (ctx.cancelled()) return Error();
    Result<MatrixSyncResponse> resp = client->sync(since);
    if (!resp.ok()) {
      log(strf("matrix sync: sync error: %s \xE2\x80\x94 retrying in 5s", resp.err.message().c_str()));
      if (ctx.waitFor(std::chrono::seconds(5))) return Error();
      continue;
    }
    since = resp.value.nextBatch;
    acceptInvites(resp.value, "accepting invite");
    for (const auto& [room, events] : resp.value.join) {
      if (!shouldProcess(room)) continue;
      for (const MatrixRoomEvent& ev : events) {
        std::string body;
        if (!deliverableText(ev, mxid, body)) continue;
        const std::string own = matrixServerName(mxid);
        if (own.empty() || matrixServerName(ev.sender) != own) {
          refuseOnce(room, ev.sender,
                     strf("matrix sync: ignoring messages in %s from %s: not a user of this homeserver", room.c_str(),
                          ev.sender.c_str()));
          continue;
        }
        if (onMessage) onMessage(room, ev.sender, body);
      }
    }
  }
}

}  // namespace kolta
