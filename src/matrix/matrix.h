// The Matrix messaging commands' requests and output: one m.text message sent with PUT
// (once, however often it is retried), and the newest page of a room's events printed oldest
// first as "[HH:MM:SS] sender: body".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kolta {

namespace net {
class HttpClient;
}

// One event of a /messages answer; content is decoded only when it is printed.
struct MatrixMessage {
  std::string sender;
  std::string type;
  int64_t originServerTs = 0;  // milliseconds since the Unix epoch
  Json content;
  bool hasContent = false;
};

// The server name of a Matrix user id: everything after its first colon ("" when none).
std::string matrixServerName(const std::string& mxid);

// The local wall-clock time of a timestamp as "HH:MM:SS".
std::string matrixClockTime(int64_t originServerTsMs);

// The `chunk` of a /messages answer; failures read "parsing response: ...".
Result<std::vector<MatrixMessage>> parseMessagesChunk(const std::string& answer);

// The printed lines for a chunk listed newest first: m.room.message events, oldest first,
// whatever their msgtype (an event whose content does not decode is skipped), and a marker
// for each encrypted message, which kolta cannot read.
std::string formatMessages(std::vector<MatrixMessage> newestFirst);

// The room id for a room id or alias: an alias ("#name:server") is looked up in the server's
// directory, since the /rooms/ paths take room ids only.
Result<std::string> matrixRoomId(const net::HttpClient& client, const std::string& homeserver, const std::string& token,
                                 const std::string& room);

struct MatrixSendOptions {
  bool allowPlaintext = false;  // send into a room with encryption on all the same
  // The whole time spent waiting before sending again (a 429's Retry-After, a lost answer).
  std::chrono::milliseconds retryBudget{30000};
  std::function<void(const std::string& line)> warn;  // one line, no trailing newline
};

// PUT of one m.text message (transaction id: the time in nanoseconds) to a room id or
// alias; the new event's id. A room with encryption on is refused unless allowed (kolta
// cannot encrypt); an answer that is lost, rate limited or a gateway's failure is asked
// again with the same transaction id, which the server stores once.
Result<std::string> matrixSendMessage(const std::string& homeserver, const std::string& token, const std::string& room,
                                      const std::string& text, const MatrixSendOptions& options = {});

// GET of the newest `limit` events (dir=b) of a room id or alias, newest first as the
// server lists them.
Result<std::vector<MatrixMessage>> matrixGetMessages(const std::string& homeserver, const std::string& token,
                                                     const std::string& room, int limit);

}  // namespace kolta
