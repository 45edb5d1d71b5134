/*
 * Answers the Matrix client API from one in-memory event log, so a test can drive both sides of a
 * conversation. Test calls such as say and invite append events under mu_ and then signal
 * changed_; HTTP requests enter through serve, which takes the same mutex, applies rate limits,
 * checks the token and hands over to the handler for the path. An event's place in the log is its
 * stream position, and sync tokens, paging tokens and event ids are built from that number.
 * Membership is kept beside the log, and handlers consult it before they show or change a room.
 */
#include "support/matrix_homeserver.h"

#include <ctype.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace kolta::testing {
namespace {

using Json = nlohmann::json;

const char* kPrefix = "/_matrix/client/v3";
// Base for event timestamps: appendLocked adds one second per position, so the event at position 3
// is stamped 1700000003000 in any run.
constexpr int64_t kEpochMs = 1700000000000;

// Turns "%21room1%3Ahs.test" into "!room1:hs.test". A '%' without two hex digits after it is
// copied unchanged rather than refused. The casts to unsigned char matter because isxdigit is
// undefined for negative char values.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

FakeResponse answer(int status, const Json& body) {
  FakeResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

FakeResponse matrixError(int status, const std::string& errcode, const std::string& error) {
  return answer(status, {{"errcode", errcode}, {"error", error}});
}

// "s<N>" -> N; -1 when it is no token of this server. "e<N>.<k>" is the same position, handed
// out after an empty /messages page.
int64_t streamPos(const std::string& token) {
  if (token.size() < 2 || (token[0] != 's' && token[0] != 'e')) return -1;
  try {
    // stoll stops at the first character that is no digit, so "s12_1" and "e12.3" both give 12;
    // the epoch suffix is left for syncLocked to compare. Text with no number after the first
    // letter throws and ends as -1.
    return std::stoll(token.substr(1));
  } catch (...) {
    return -1;
  }
}

std::string token(int64_t pos) { return "s" + std::to_string(pos); }

}  // namespace

MatrixHomeserver::MatrixHomeserver(std::string serverName)
    : serverName_(std::move(serverName)), http_(std::make_unique<FakeServer>()) {
  // Registered in the body, when the members that serve uses have been constructed. Methods are
  // told apart in serve, not here.
  http_->on("*", "/_matrix/.*", [this](const RecordedRequest& req) { return serve(req); });
}

MatrixHomeserver::~MatrixHomeserver() {
  {
    // Set under mu_ so that a sync between testing its condition and going to sleep cannot miss
    // the change. The lock has to be released again before http_.reset(), since a handler still
    // running needs mu_ to finish.
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  http_.reset();
}

void MatrixHomeserver::addUser(const std::string& userId, const std::string& accessToken) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keyed by token: one user may hold several tokens, while adding the same token again hands it
  // to the new user.
  users_[accessToken] = userId;
}

std::string MatrixHomeserver::createRoom(const std::string& creator, const std::string& alias) {
  std::string roomId;
  {
    // Both events and the alias go in under one lock, so no request can see a room without its
    // creator or an alias that does not resolve yet. A room therefore takes two stream positions
    // before anything is said in it.
    std::lock_guard<std::mutex> lock(mu_);
    roomId = "!room" + std::to_string(++roomsMade_) + ":" + serverName_;
    appendLocked(roomId, {{"type", "m.room.create"}, {"sender", creator}, {"state_key", ""}, {"content", {}}});
    appendLocked(roomId, {{"type", "m.room.member"},
                          {"sender", creator},
                          {"state_key", creator},
                          {"content", {{"membership", "join"}}}});
    if (!alias.empty()) aliases_[alias] = roomId;
  }
  changed_.notify_all();
  return roomId;
}

// Joins without looking for an invitation, unlike a join over HTTP, which joinLocked refuses to a
// user who is neither invited nor joined.
void MatrixHomeserver::join(const std::string& roomId, const std::string& user) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    appendLocked(
        roomId,
        {{"type", "m.room.member"}, {"sender", user}, {"state_key", user}, {"content", {{"membership", "join"}}}});
  }
  changed_.notify_all();
}

void MatrixHomeserver::invite(const std::string& roomId, const std::string& by, const std::string& who) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The sender is the one inviting and state_key the one invited; members_ is updated by
    // state_key, so swapping them would change the wrong user's membership.
    appendLocked(
        roomId,
        {{"type", "m.room.member"}, {"sender", by}, {"state_key", who}, {"content", {{"membership", "invite"}}}});
  }
  changed_.notify_all();
}

std::string MatrixHomeserver::say(const std::string& roomId, const std::string& sender, const std::string& body,
                                  const std::string& msgtype) {
  int64_t pos;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Membership of the sender is not checked here, so a test can speak as anyone. The position is
    // carried out of the locked block because the returned id, "$e" plus position, must equal the
    // event_id that appendLocked stored.
    pos = appendLocked(
        roomId, {{"type", "m.room.message"}, {"sender", sender}, {"content", {{"msgtype", msgtype}, {"body", body}}}});
  }
  changed_.notify_all();
  return "$e" + std::to_string(pos);
}

std::string MatrixHomeserver::sayEncrypted(const std::string& roomId, const std::string& sender) {
  int64_t pos;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The content is fixed text, so two calls differ in sender, room, id and timestamp but not in
    // payload. Tests can count on the event type, not on anything readable inside.
    pos = appendLocked(roomId, {{"type", "m.room.encrypted"},
                                {"sender", sender},
                                {"content",
                                 {{"algorithm", "m.megolm.v1.aes-sha2"},
                                  {"ciphertext", "AwgAEnACgAkLmt6qF84IK++J7UDH2Za1YVchHyprqTqsg"},
                                  {"device_id", "RJYKSTBOIE"},
                                  {"sender_key", "IlRMeOPX2e0MurIyfWEucYBRVOEEUMrOHqn/8mLqMjA"},
                                  {"session_id", "X3lUlvLELLYxeTx4yOVu6UDpasGEVO0Jbu+QFnm0cKQ"}}}});
  }
  changed_.notify_all();
  return "$e" + std::to_string(pos);
}

std::vector<Json> MatrixHomeserver::events(const std::string& roomId) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Json> out;
  for (const Event& e : events_) {
    if (e.roomId == roomId) out.push_back(e.json);
  }
  return out;
}

void MatrixHomeserver::setTimelineLimit(int limit) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keep this at 1 or more: syncAnswerLocked reads the first event left after cutting a timeline
  // to this length.
  timelineLimit_ = limit;
}

void MatrixHomeserver::rateLimit(const std::string& pathPattern, int count, int retryAfterSeconds) {
  std::lock_guard<std::mutex> lock(mu_);
  // Limits add up instead of replacing each other. serve uses the first matching entry that has
  // count left, so two entries for one path are used up one after the other.
  limits_.push_back({pathPattern, count, retryAfterSeconds});
}

std::vector<std::chrono::steady_clock::time_point> MatrixHomeserver::syncTimes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syncTimes_;
}

void MatrixHomeserver::enableEncryption(const std::string& roomId, const std::string& by) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    appendLocked(roomId, {{"type", "m.room.encryption"},
                          {"sender", by},
                          {"state_key", ""},
                          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
  }
  changed_.notify_all();
}

void MatrixHomeserver::emptyMessagePages(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces what is left of an earlier count; it does not add to it.
  emptyPages_ = count;
}

void MatrixHomeserver::forgetPositions() {
  std::lock_guard<std::mutex> lock(mu_);
  // The events and their numbers stay as they are; what changes is the epoch that a since token
  // must carry. With the epoch going from 0 to 1, "s5" is refused and the next sync hands out
  // "s5_1". Paging tokens for /messages are not affected.
  ++positionEpoch_;
}

void MatrixHomeserver::loseSendAnswers(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  losesSends_ = count;
}

void MatrixHomeserver::holdSyncs(bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  // Read when a sync arrives, and changed_ is not signalled, so a sync already being held goes on
  // waiting for an event or its timeout.
  holdSyncs_ = hold;
}

std::vector<std::pair<std::string, std::string>> MatrixHomeserver::sends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sends_;
}

// Adds an event at the next position and fills in the fields the server owns. Events are never
// removed, so the size of the log is also the newest position. The caller must hold mu_ and signal
// changed_ itself, or held syncs sleep on until their timeout.
int64_t MatrixHomeserver::appendLocked(const std::string& roomId, Json ev) {
  int64_t pos = static_cast<int64_t>(events_.size()) + 1;
  ev["event_id"] = "$e" + std::to_string(pos);
  ev["origin_server_ts"] = kEpochMs + pos * 1000;
  ev["room_id"] = roomId;
  // Must come before the move below, which empties ev. This is the one place members_ is written,
  // so membership follows the latest member event.
  if (ev["type"] == "m.room.member") members_[roomId][ev["state_key"]] = ev["content"]["membership"];
  events_.push_back({pos, roomId, std::move(ev)});
  return pos;
}

// Gives "" for an unknown room as well as an unknown user, so an alias passed as a room id simply
// fails the callers' "join" test.
std::string MatrixHomeserver::membershipLocked(const std::string& roomId, const std::string& user) const {
  auto room = members_.find(roomId);
  if (room == members_.end()) return "";
  auto m = room->second.find(user);
  return m == room->second.end() ? "" : m->second;
}

// Walks back from the newest event and stops at since. An invited user is woken by their own
// member event, not by talk in the room, which matches what syncAnswerLocked would show them.
bool MatrixHomeserver::somethingForLocked(const std::string& user, int64_t since) const {
  for (auto it = events_.rbegin(); it != events_.rend() && it->pos > since; ++it) {
    std::string membership = membershipLocked(it->roomId, user);
    if (membership == "join" || (membership == "invite" && it->json.value("state_key", "") == user)) return true;
  }
  return false;
}

Json MatrixHomeserver::syncAnswerLocked(const std::string& user, int64_t since, bool initial) const {
  // Sync positions carry the epoch they were given in: "s<N>" at first, "s<N>_<epoch>" later.
  std::string next = token(static_cast<int64_t>(events_.size()));
  if (positionEpoch_ > 0) next += "_" + std::to_string(positionEpoch_);
  Json out = {{"next_batch", next}};
  for (const auto& [roomId, members] : members_) {
    std::string membership = membershipLocked(roomId, user);
    // Where the user's membership last changed.
    int64_t memberPos = 0;
    for (const Event& e : events_) {
      if (e.roomId == roomId && e.json["type"] == "m.room.member" && e.json.value("state_key", "") == user) {
        memberPos = e.pos;
      }
    }
    if (membership == "join") {
      // A room joined since the last sync is given as a fresh one: its latest events, from
      // before the join too, as real servers do.
      bool fresh = initial || memberPos > since;
      std::vector<const Event*> timeline;
      for (const Event& e : events_) {
        if (e.roomId == roomId && (fresh || e.pos > since)) timeline.push_back(&e);
      }
      if (timeline.empty()) continue;
      bool limited = timeline.size() > static_cast<size_t>(timelineLimit_);
      // Keeps the newest events: with 14 in the timeline and a limit of 10, the first 4 go and
      // limited is true.
      if (limited) timeline.erase(timeline.begin(), timeline.end() - timelineLimit_);
      Json evs = Json::array();
      for (const Event* e : timeline) {
        Json ev = e->json;
        ev.erase("room_id");
        evs.push_back(ev);
      }
      // /messages includes the event at its from position, so prev_batch is one before the oldest
      // event shown: a timeline starting at 8 gives "s7", and paging back neither repeats 8 nor
      // skips 7.
      out["rooms"]["join"][roomId]["timeline"] = {
          {"events", evs}, {"limited", limited}, {"prev_batch", token(timeline.front()->pos - 1)}};
    } else if (membership == "invite" && (initial || memberPos > since)) {
      Json state = Json::array();
      // An invited user gets a stripped view, the room's creation and their own invite with four
      // fields each, and no messages.
      for (const Event& e : events_) {
        if (e.roomId != roomId) continue;
        bool create = e.json["type"] == "m.room.create";
        bool ownInvite = e.pos == memberPos;
        if (create || ownInvite) {
          state.push_back({{"type", e.json["type"]},
                           {"sender", e.json["sender"]},
                           {"state_key", e.json.value("state_key", "")},
                           {"content", e.json["content"]}});
        }
      }
      out["rooms"]["invite"][roomId]["invite_state"]["events"] = state;
    }
  }
  return out;
}

FakeResponse MatrixHomeserver::syncLocked(std::unique_lock<std::mutex>& lock, const std::string& user,
                                          const RecordedRequest& req) {
  syncTimes_.push_back(std::chrono::steady_clock::now());
  std::string since = req.param("since");
  int64_t from = 0;
  if (!since.empty()) {
    from = streamPos(since);
    if (from < 0) return matrixError(400, "M_UNKNOWN", "Invalid stream token");
    // A token without '_' belongs to epoch 0. The check comes before any waiting, so a forgotten
    // position is answered at once.
    size_t epochAt = since.find('_');
    int epoch = epochAt == std::string::npos ? 0 : std::atoi(since.c_str() + epochAt + 1);
    if (epoch != positionEpoch_) return matrixError(400, "M_UNKNOWN_POS", "Unknown position");
  }
  int timeoutMs = req.param("timeout").empty() ? 0 : std::stoi(req.param("timeout"));
  // A first sync, without since, is never held. wait_for releases mu_ while it sleeps, which lets
  // other threads append events, and holds it again when the answer is built; when the time runs
  // out the answer carries just next_batch.
  if (!since.empty() && holdSyncs_) {
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return closing_ || somethingForLocked(user, from); });
  }
  return answer(200, syncAnswerLocked(user, from, since.empty()));
}

FakeResponse MatrixHomeserver::messagesLocked(const std::string& user, const std::string& roomId,
                                              const RecordedRequest& req) {
  if (membershipLocked(roomId, user) != "join") {
    return matrixError(403, "M_FORBIDDEN",
                       "User " + user + " not in room " + roomId + ", and room previews are disabled");
  }
  if (req.param("dir") != "b") return matrixError(400, "M_INVALID_PARAM", "Unknown direction");
  int limit = req.param("limit").empty() ? 10 : std::stoi(req.param("limit"));
  if (limit <= 0) limit = 10;
  int64_t from = req.param("from").empty() ? static_cast<int64_t>(events_.size()) : streamPos(req.param("from"));
  int64_t to = req.param("to").empty() ? 0 : streamPos(req.param("to"));
  if (from < 0 || to < 0) return matrixError(400, "M_UNKNOWN", "Invalid pagination token");
  if (emptyPages_ > 0) {
    // The same position under a new name, as a server's own tokens would be.
    const std::string end = "e" + std::to_string(from) + "." + std::to_string(emptyPages_--);
    return answer(200, {{"chunk", Json::array()}, {"start", req.param("from")}, {"end", end}});
  }
  Json chunk = Json::array();
  int64_t last = from;
  bool more = false;
  // Newest first, from included and to excluded. The loop looks one event past the limit before it
  // sets more, so an end token is given just when another event is waiting: with events 1 to 5 in
  // the room and a limit of 2, the page from "s5" holds 5 and 4 and ends at "s3".
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->pos > from || it->roomId != roomId) continue;
    if (it->pos <= to) break;
    if (static_cast<int>(chunk.size()) == limit) {
      more = true;
      break;
    }
    chunk.push_back(it->json);
    last = it->pos;
  }
  Json out = {{"chunk", chunk}, {"start", token(from)}};
  if (more) out["end"] = token(last - 1);
  return answer(200, out);
}

FakeResponse MatrixHomeserver::sendLocked(const std::string& user, const std::string& roomId, const std::string& txn,
                                          const std::string& body) {
  if (membershipLocked(roomId, user) != "join") {
    return matrixError(403, "M_FORBIDDEN", "User " + user + " not in room " + roomId);
  }
  // A repeated transaction id gets the first event's id back and appends nothing, yet is still
  // listed in sends_, which lets a test see the retry. The key is user and transaction, without
  // the room.
  auto known = sent_.find({user, txn});
  if (known != sent_.end()) {
    sends_.emplace_back(txn, known->second);
    return answer(200, {{"event_id", known->second}});
  }
  // With exceptions off, bad JSON gives a discarded value, which is no object, so it meets the
  // same 400 as an array or a number.
  Json content = Json::parse(body, nullptr, false);
  if (!content.is_object()) return matrixError(400, "M_NOT_JSON", "Content not JSON.");
  int64_t pos = appendLocked(roomId, {{"type", "m.room.message"}, {"sender", user}, {"content", content}});
  std::string eventId = "$e" + std::to_string(pos);
  sent_[{user, txn}] = eventId;
  sends_.emplace_back(txn, eventId);
  changed_.notify_all();
  FakeResponse r = answer(200, {{"event_id", eventId}});
  // The event and its transaction id are already stored here, so a client that retries after the
  // cut gets the same event id and no second message.
  if (losesSends_ > 0) {
    losesSends_--;
    r.cutBody = true;
  }
  return r;
}

FakeResponse MatrixHomeserver::joinLocked(const std::string& user, const std::string& roomIdOrAlias) {
  std::string roomId = roomIdOrAlias;
  if (!roomId.empty() && roomId[0] == '#') {
    auto a = aliases_.find(roomId);
    if (a == aliases_.end()) return matrixError(404, "M_NOT_FOUND", "Room alias " + roomId + " not found");
    roomId = a->second;
  }
  std::string membership = membershipLocked(roomId, user);
  if (membership != "invite" && membership != "join") {
    return matrixError(403, "M_FORBIDDEN", "You are not invited to this room.");
  }
  // Joining a room twice succeeds but adds no second member event.
  if (membership == "invite") {
    appendLocked(
        roomId,
        {{"type", "m.room.member"}, {"sender", user}, {"state_key", user}, {"content", {{"membership", "join"}}}});
    changed_.notify_all();
  }
  return answer(200, {{"room_id", roomId}});
}

FakeResponse MatrixHomeserver::stateLocked(const std::string& user, const std::string& roomId, const std::string& type,
                                           const std::string& stateKey) const {
  if (membershipLocked(roomId, user) != "join") {
    return matrixError(403, "M_FORBIDDEN", "User " + user + " not in room " + roomId);
  }
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    // The newest match is the current state. The "\x01" default keeps events without a state_key,
    // such as messages, from matching a request for the empty key.
    if (it->roomId == roomId && it->json["type"] == type && it->json.value("state_key", "\x01") == stateKey) {
      return answer(200, it->json["content"]);
    }
  }
  return matrixError(404, "M_NOT_FOUND", "Event not found.");
}

FakeResponse MatrixHomeserver::serve(const RecordedRequest& req) {
  // A unique_lock, since syncLocked has to give up the mutex while it waits.
  std::unique_lock<std::mutex> lock(mu_);
  // Limits come before the token check and the handlers, so a request with a bad token uses one up
  // too, and a sync answered 429 is not in syncTimes.
  for (RateLimit& l : limits_) {
    if (l.count > 0 && std::regex_match(req.path, std::regex(l.pattern))) {
      --l.count;
      FakeResponse r = answer(429, {{"errcode", "M_LIMIT_EXCEEDED"},
                                    {"error", "Too Many Requests"},
                                    {"retry_after_ms", l.retryAfterSeconds * 1000}});
      r.headers.emplace_back("Retry-After", std::to_string(l.retryAfterSeconds));
      return r;
    }
  }
  std::string auth = req.header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return matrixError(401, "M_MISSING_TOKEN", "Missing access token");
  auto u = users_.find(auth.substr(7));
  if (u == users_.end()) {
    return answer(401,
                  {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "Invalid access token passed."}, {"soft_logout", false}});
  }
  const std::string user = u->second;
  std::string path = req.path;
  if (path.rfind(kPrefix, 0) != 0) return matrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
  path = path.substr(std::string(kPrefix).size());

  std::smatch m;
  // Matched against the path with its escapes intact and decoded afterwards, so an escaped slash
  // inside an id does not split it.
  static const std::regex kRoomPath("/rooms/([^/]+)/(messages|send/m\\.room\\.message/([^/]+))");
  static const std::regex kJoinPath("/join/([^/]+)");
  static const std::regex kDirectoryPath("/directory/room/([^/]+)");
  // The state key may be left out, with or without the final slash; either way it is the empty
  // key.
  static const std::regex kStatePath("/rooms/([^/]+)/state/([^/]+)/?([^/]*)");
  if (req.method == "GET" && path == "/account/whoami") return answer(200, {{"user_id", user}, {"device_id", "KOLTA"}});
  if (req.method == "GET" && path == "/sync") return syncLocked(lock, user, req);
  if (std::regex_match(path, m, kRoomPath)) {
    std::string roomId = percentDecode(m[1].str());
    // An alias is no room id: the room is looked up as named, and the user is not in it.
    if (m[2].str() == "messages" && req.method == "GET") return messagesLocked(user, roomId, req);
    if (req.method == "PUT") return sendLocked(user, roomId, percentDecode(m[3].str()), req.body);
  }
  if (req.method == "POST" && std::regex_match(path, m, kJoinPath)) return joinLocked(user, percentDecode(m[1].str()));
  if (req.method == "GET" && std::regex_match(path, m, kStatePath)) {
    return stateLocked(user, percentDecode(m[1].str()), percentDecode(m[2].str()), percentDecode(m[3].str()));
  }
  if (req.method == "GET" && std::regex_match(path, m, kDirectoryPath)) {
    std::string alias = percentDecode(m[1].str());
    auto a = aliases_.find(alias);
    if (a == aliases_.end()) return matrixError(404, "M_NOT_FOUND", "Room alias " + alias + " not found");
    return answer(200, {{"room_id", a->second}, {"servers", Json::array({serverName_})}});
  }
  return matrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
}

}  // namespace kolta::testing
