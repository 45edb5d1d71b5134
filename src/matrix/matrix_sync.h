// The Matrix long-poll client and loop both services embed: it accepts invitations, keeps
// the set of rooms to watch and hands each new m.text message written by someone else to
// a callback, retrying every 5 seconds on failure. It trusts only its own homeserver:
// invitations and messages from users of other servers are refused.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "matrix/matrix.h"  // matrixServerName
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

// The sender of the invite's m.room.member event for ownMxid (in invite_state); "" when
// the invite holds no such event.
std::string inviteSender(const std::string& ownMxid, const Json& invite);

// True when the invite's m.room.member event for ownMxid was sent by a user of ownMxid's
// own homeserver.
bool inviteFromOwnServer(const std::string& ownMxid, const Json& invite);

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
  // Optional: told the loop's own user id once it is known, before the first sync.
  std::function<void(const std::string& mxid)> onIdentity;

  void addRoom(const std::string& roomId);
  bool shouldProcess(const std::string& roomId) const;
  // Runs until cancelled (success) or start-up fails (error).
  Error run(const CancelSignal& ctx);

 private:
  // Logs a refusal the first time it is seen for this room and sender.
  void refuseOnce(const std::string& room, const std::string& sender, const std::string& line);

  mutable std::shared_mutex mu_;
  std::set<std::string> rooms_;
  // Room and sender of refusals already logged; owned by the loop's thread. Bounded, so
  // a flood of outsiders costs at most this much memory (later ones go unlogged).
  std::set<std::pair<std::string, std::string>> refused_;
  static constexpr size_t kMaxRefusalsLogged = 4096;
};

}  // namespace kolta
