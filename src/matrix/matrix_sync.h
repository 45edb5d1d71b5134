// The Matrix long-poll client and loop both services embed: it accepts invitations, keeps
// the set of rooms to watch and hands each new m.text message written by someone else to
// a callback, once and in order, with its event id. It trusts only its own homeserver:
// invitations and messages from users of other servers are refused. It never gives up:
// failures, at start as later, are retried after a back-off that grows from 5 to 60
// seconds; with a state file it resumes where it stopped across restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
  std::string eventId;  // "" when the server sent none
  std::string type;
  std::string sender;
  std::string stateKey;  // state events only
  Json content;          // as it came; read only for the types the loop looks at
};

struct MatrixJoinedRoom {
  std::vector<MatrixRoomEvent> events;  // timeline, oldest first
  bool limited = false;                 // older events were left out of the answer
  std::string prevBatch;                // where /messages goes on backwards from
};

struct MatrixSyncResponse {
  std::string nextBatch;
  std::map<std::string, MatrixJoinedRoom> join;
  // room id -> the invite's raw object (its invite_state names who invited)
  std::map<std::string, Json> invite;
};

// One page of a room's /messages, newest first (dir=b); `end` is "" when nothing older is left.
struct MatrixMessagesPage {
  std::vector<MatrixRoomEvent> chunk;
  std::string end;
};

// What a failed request tells about retrying it.
struct MatrixFailure {
  int status = 0;                           // 0: no answer (transport failure)
  std::string errcode;                      // "M_LIMIT_EXCEEDED", "M_UNKNOWN_TOKEN", ...
  std::chrono::milliseconds retryAfter{0};  // the longer of Retry-After and retry_after_ms
  bool tokenRefused() const { return status == 401; }
  // Worth asking again soon: no answer, rate limited, or the server's own trouble.
  bool transient() const { return status == 0 || status == 429 || status >= 500; }
};

// A Retry-After value (seconds, or an HTTP date measured from nowUnix); 0 when unreadable.
std::chrono::milliseconds parseRetryAfter(const std::string& value, int64_t nowUnix);
// What a failed answer says: its status, errcode, and the longer of Retry-After and
// retry_after_ms.
MatrixFailure matrixFailureOf(const net::Response& res);

// The wait after each failure in a row: `first`, doubling up to `longest`; a server's own
// hint is honoured when longer (up to `longestHint`); a refused token waits the longest.
class MatrixBackoff {
 public:
  std::chrono::milliseconds first{5000};
  std::chrono::milliseconds longest{60000};
  std::chrono::milliseconds longestHint{3600000};

  std::chrono::milliseconds next(const MatrixFailure& f);
  void reset() { current_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds current_{0};
};

// Why an invitation is not to be trusted: "" when it is. Every m.room.member event naming
// ownMxid in its invite_state must have been sent by a user of ownMxid's own homeserver
// (there must be one), and a room id that names a server ("!x:server") must name that one.
// `by` is set to the inviter, as far as the invite tells.
std::string inviteDistrust(const std::string& ownMxid, const std::string& roomId, const Json& invite, std::string& by);

// True when the invitation is to be trusted (inviteDistrust finds nothing).
bool inviteFromOwnServer(const std::string& ownMxid, const Json& invite, const std::string& roomId = "");

// The wait before the next sync after an answer: at least `floor` between starts; after an
// empty answer that came back in under a tenth of the long-poll time-out (a server that does
// not hold the poll), `idleFirst`, doubling up to `idleLongest` while such answers go on.
class SyncPacer {
 public:
  std::chrono::milliseconds floor{100};
  std::chrono::milliseconds idleFirst{1000};
  std::chrono::milliseconds idleLongest{5000};

  std::chrono::milliseconds next(bool empty, std::chrono::milliseconds took, std::chrono::milliseconds pollTimeout);

 private:
  std::chrono::milliseconds idle_{0};
};

// What a loop keeps across restarts: where it stopped, the rooms it watches (the one unused
// longest first) and invitations it has yet to join.
struct MatrixSyncState {
  std::string nextBatch;
  std::vector<std::string> rooms;
  std::vector<std::string> pendingJoins;
};
// The saved state at path (nothing saved: empty), read as the services read their own files:
// a regular file of the user's, never through a link.
Result<MatrixSyncState> loadMatrixSyncState(const std::string& path);
// Replaces the file atomically, owner-only (0600).
Error saveMatrixSyncState(const std::string& path, const MatrixSyncState& state);
// Where a wakeup listener without a log file keeps its Matrix state:
// $XDG_STATE_HOME/kolta/wakeup-<slot>.matrix, else ~/.local/state/kolta/ (the directory made
// owner-only when missing); "" when neither is known.
std::string defaultListenerMatrixStatePath(const std::string& slot);

struct MatrixSyncClient {
  std::string homeserver;  // base URL without trailing slash
  std::string token;
  net::HttpClient http{30000};

  // Body when status < 300, else "Matrix %s %s: HTTP %d: %s" (method, path, status, trimmed
  // body); `failure`, when given, is filled from a failed answer.
  Result<std::string> doRequest(const std::string& method, const std::string& path,
                                const std::map<std::string, std::string>& query, const std::string* body,
                                MatrixFailure* failure = nullptr) const;
  static constexpr int kPollTimeoutMs = 8000;  // how long the server may hold a sync
  // pollMs: how long the server may hold the request waiting for news.
  Result<MatrixSyncResponse> sync(const std::string& since, MatrixFailure* failure = nullptr,
                                  int pollMs = kPollTimeoutMs) const;
  // Events of a room from `from` backwards, stopping at `to` (a sync token; "" for none).
  Result<MatrixMessagesPage> messages(const std::string& roomId, const std::string& from, const std::string& to,
                                      int limit, MatrixFailure* failure = nullptr) const;
  Error joinRoom(const std::string& roomIdOrAlias, MatrixFailure* failure = nullptr) const;
  Result<std::string> whoami(MatrixFailure* failure = nullptr) const;
};

class MatrixSyncer {
 public:
  std::shared_ptr<MatrixSyncClient> client;
  // The account's id as the owner knows it (may be empty). Run asks the server (whoami)
  // and goes by its answer, warning when the two differ.
  std::string mxid;
  bool watchAll = false;
  // Each delivered message with its Matrix event id ("" when the server sent none).
  std::function<void(const std::string& room, const std::string& sender, const std::string& body,
                     const std::string& eventId)>
      onMessage;
  std::function<void(const std::string& line)> logf;  // one line, no trailing newline
  // Optional: told the loop's own user id once it is known, before the first sync.
  std::function<void(const std::string& mxid)> onIdentity;
  // Optional: told after each exchange with the homeserver whether the loop is up (its last
  // sync succeeded) or not (a request failed).
  std::function<void(bool up)> onState;
  MatrixBackoff backoff;
  SyncPacer pacer;
  // Where the loop keeps its position, watched rooms and pending joins ("": nowhere, so a
  // restart starts from the server's present). Written after each answer's messages are
  // delivered; a kill in between delivers them again (their event ids tell the repeat).
  std::string statePath;
  size_t maxRooms = 1000;  // watched rooms kept; the one unused longest leaves first

  // Watches the room (and counts as a use of it).
  void addRoom(const std::string& roomId);
  bool shouldProcess(const std::string& roomId) const;
  // Runs until cancelled; every failure is logged and retried.
  void run(const CancelSignal& ctx);

 private:
  // The rest of this class is owned by the thread in run.
  struct RoomProgress {
    std::string lastSeen;             // id of the newest event seen in the room
    std::deque<std::string> recent;   // ids of the latest events handled, oldest first
    std::set<std::string> recentSet;  // the same, for look-ups
    bool encryptedLogged = false;
  };
  // Logs a refusal the first time it is seen for this room and sender.
  void refuseOnce(const std::string& room, const std::string& sender, const std::string& line);
  void log(const std::string& line) const;
  void acceptInvites(const MatrixSyncResponse& resp, const char* what);
  // Joins a trusted room; a join the server may accept later (429, 5xx, no answer) is kept
  // and tried again after the loop's back-off.
  void join(const std::string& room);
  void retryJoins();
  void touchRoom(const std::string& roomId);
  // Loads the saved state once; true when the loop resumes from a saved position.
  bool resume(std::string& since);
  void save(const std::string& since);
  MatrixSyncState snapshot(const std::string& since) const;
  // Puts each cut timeline's missing events in front of it; an error when the server could
  // not be asked (the answer is then taken again as a whole).
  Error fillGaps(MatrixSyncResponse& resp, const std::string& since, MatrixFailure& failure);
  void deliver(const std::string& room, const MatrixJoinedRoom& jr);
  void noteSeen(const std::string& room, const MatrixJoinedRoom& jr);

  mutable std::shared_mutex mu_;           // guards rooms_, roomsByUse_, useClock_, roomsChanged_
  std::map<std::string, uint64_t> rooms_;  // room -> when last used
  std::map<uint64_t, std::string> roomsByUse_;
  uint64_t useClock_ = 0;
  bool roomsChanged_ = false;  // since the last save
  // Room and sender of refusals already logged. Bounded, so a flood of outsiders costs at
  // most this much memory (later ones go unlogged).
  std::set<std::pair<std::string, std::string>> refused_;
  static constexpr size_t kMaxRefusalsLogged = 4096;
  std::map<std::string, RoomProgress> progress_;
  std::set<std::string> joinedByInvite_;  // joined by this loop, not yet seen in an answer
  struct PendingJoin {
    std::chrono::steady_clock::time_point due;
    MatrixBackoff backoff;
  };
  std::map<std::string, PendingJoin> pendingJoins_;
  bool pendingChanged_ = false;
  std::string savedSince_;  // the position last written
  bool saveFailureLogged_ = false;
};

}  // namespace kolta
