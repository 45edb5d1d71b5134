// A Matrix homeserver stand-in on loopback that behaves as real ones do where kolta's
// clients depend on it: a sync long-poll is held until something happens or its timeout
// passes; events carry event_id and origin_server_ts; a timeline longer than the limit is
// cut (limited, with prev_batch) and /messages pages back through it; a room alias is
// resolved by the directory and refused in /rooms/ paths; a newly joined room's timeline
// reaches back before the join; a request can be made to meet 429 with Retry-After. And the
// ways real servers test a client: /messages pages that come back empty with an `end`, sync
// positions the server has forgotten, a send stored but its answer lost with the connection,
// rooms with encryption on, syncs answered at once with nothing new.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace kolta::testing {

class MatrixHomeserver {
 public:
  using Json = nlohmann::json;

  explicit MatrixHomeserver(std::string serverName = "hs.test");
  ~MatrixHomeserver();  // wakes held long-polls, then stops
  MatrixHomeserver(const MatrixHomeserver&) = delete;
  MatrixHomeserver& operator=(const MatrixHomeserver&) = delete;

  std::string baseUrl() const { return http_->baseUrl(); }
  FakeServer& http() { return *http_; }  // every request is recorded here
  const std::string& serverName() const { return serverName_; }

  // An account of this server and its access token.
  void addUser(const std::string& userId, const std::string& token);
  // A new room that `creator` made and joined (any server's user may do so here); its id.
  // With an alias ("#name:server"), the directory resolves it to the room.
  std::string createRoom(const std::string& creator, const std::string& alias = "");
  void join(const std::string& roomId, const std::string& user);
  void invite(const std::string& roomId, const std::string& by, const std::string& who);
  // A message in the room, as `sender` (of any server); the new event's id.
  std::string say(const std::string& roomId, const std::string& sender, const std::string& body,
                  const std::string& msgtype = "m.text");
  std::string sayEncrypted(const std::string& roomId, const std::string& sender);
  // Membership events, messages and the rest of a room, oldest first, as /messages gives them.
  std::vector<Json> events(const std::string& roomId) const;

  // The most events one sync answer gives of a room (real servers default to 10).
  void setTimelineLimit(int limit);
  // The next `count` requests whose path matches pathPattern (as sent, escapes kept) are
  // answered 429 M_LIMIT_EXCEEDED with Retry-After: retryAfterSeconds.
  void rateLimit(const std::string& pathPattern, int count, int retryAfterSeconds);
  // When each sync request arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> syncTimes() const;

  // Turns encryption on in the room (its m.room.encryption state event, sent by `by`).
  void enableEncryption(const std::string& roomId, const std::string& by);
  // The next `count` /messages pages come back empty, with an `end` to go on from (servers
  // do so when a page's events are all filtered out).
  void emptyMessagePages(int count);
  // Every sync position given out so far is forgotten: a `since` naming one is answered 400
  // M_UNKNOWN_POS (as after a server's cache is dropped).
  void forgetPositions();
  // The next `count` sends are stored, and then the connection is cut inside the answer.
  void loseSendAnswers(int count);
  // false: a sync is answered at once even when there is nothing new.
  void holdSyncs(bool hold);
  // The sends made, as (transaction id, event id), in order.
  std::vector<std::pair<std::string, std::string>> sends() const;

 private:
  struct Event {
    int64_t pos;  // stream position, from 1
    std::string roomId;
    Json json;  // the client format: event_id, type, sender, origin_server_ts, content, state_key
  };
  struct RateLimit {
    std::string pattern;
    int count;
    int retryAfterSeconds;
  };

  // Each takes mu_ itself.
  FakeResponse serve(const RecordedRequest& req);
  // The rest run under mu_.
  int64_t appendLocked(const std::string& roomId, Json ev);
  std::string membershipLocked(const std::string& roomId, const std::string& user) const;
  Json syncAnswerLocked(const std::string& user, int64_t since, bool initial) const;
  bool somethingForLocked(const std::string& user, int64_t since) const;
  FakeResponse syncLocked(std::unique_lock<std::mutex>& lock, const std::string& user, const RecordedRequest& req);
  FakeResponse messagesLocked(const std::string& user, const std::string& roomId, const RecordedRequest& req);
  FakeResponse sendLocked(const std::string& user, const std::string& roomId, const std::string& txn,
                          const std::string& body);
  FakeResponse joinLocked(const std::string& user, const std::string& roomIdOrAlias);
  FakeResponse stateLocked(const std::string& user, const std::string& roomId, const std::string& type,
                           const std::string& stateKey) const;

  std::string serverName_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a new event, or closing
  bool closing_ = false;
  int timelineLimit_ = 10;
  int roomsMade_ = 0;
  std::map<std::string, std::string> users_;                           // token -> user id
  std::map<std::string, std::string> aliases_;                         // alias -> room id
  std::map<std::string, std::map<std::string, std::string>> members_;  // room -> user -> membership
  std::vector<Event> events_;
  std::map<std::pair<std::string, std::string>, std::string> sent_;  // (token, txn id) -> event id
  std::vector<RateLimit> limits_;
  std::vector<std::chrono::steady_clock::time_point> syncTimes_;
  std::vector<std::pair<std::string, std::string>> sends_;
  int emptyPages_ = 0;
  int positionEpoch_ = 0;  // bumped when positions are forgotten
  int losesSends_ = 0;
  bool holdSyncs_ = true;
  std::unique_ptr<FakeServer> http_;  // last: stopped first, while the state above is alive
};

}  // namespace kolta::testing
