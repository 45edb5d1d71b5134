// The Matrix long-poll client and loop both services embed: it accepts invitations, keeps
// the set of rooms to watch and hands each new m.text message written by someone else to
// a callback, retrying every 5 seconds on failure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace kolta {

struct MatrixRoomEvent {
  std::string type;
  std::string sender;
  Json content;  // decoded only for m.room.message
};

struct MatrixSyncResponse {
  std::string nextBatch;
  // room id -> timeline events, oldest first
  std::map<std::string, std::vector<MatrixRoomEvent>> join;
  // room id -> the invite's raw object (its invite_state is read by invite filters)
  std::map<std::string, Json> invite;
};

struct MatrixSyncClient {
  std::string homeserver;  // base URL without trailing slash
  std::string token;
  net::HttpClient http{30000};

  // Body when status < 300, else "Matrix %s %s: HTTP %d: %s" (method, path, status, trimmed body).
  Result<std::string> doRequest(const std::string& method, const std::string& path,
                                const std::map<std::string, std::string>& query, const std::string* body) const;
  Result<MatrixSyncResponse> sync(const std::string& since) const;
  Error joinRoom(const std::string& roomIdOrAlias) const;
  Result<std::string> whoami() const;
};

class MatrixSyncer {
 public:
  std::shared_ptr<MatrixSyncClient> client;
  std::string mxid;  // empty: Run asks whoami
  bool watchAll = false;
  std::function<void(const std::string& room, const std::string& sender, const std::string& body)> onMessage;
  std::function<void(const std::string& line)> logf;  // one line, no trailing newline
  // Optional gate for invitations (the dispatcher accepts only invites from its own
  // homeserver's users): given the room id and the invite object, true to join.
  std::function<bool(const std::string& room, const Json& invite)> acceptInvite;
  // Optional: told the loop's own user id once it is known, before the first sync.
  std::function<void(const std::string& mxid)> onIdentity;

  void addRoom(const std::string& roomId);
  bool shouldProcess(const std::string& roomId) const;
  // Runs until cancelled (success) or start-up fails (error).
  Error run(const CancelSignal& ctx);

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> rooms_;
};

}  // namespace kolta
