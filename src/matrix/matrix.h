// The Matrix messaging commands' requests and output: one m.text message sent with PUT,
// and the newest page of a room's events printed oldest first as "[HH:MM:SS] sender: body".
#pragma once

#include <cstdint>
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

// The printed lines for a chunk listed newest first: m.room.message events only, oldest
// first, whatever their msgtype; an event whose content does not decode is skipped.
std::string formatMessages(std::vector<MatrixMessage> newestFirst);

// The room id for a room id or alias: an alias ("#name:server") is looked up in the server's
// directory, since the /rooms/ paths take room ids only.
Result<std::string> matrixRoomId(const net::HttpClient& client, const std::string& homeserver, const std::string& token,
                                 const std::string& room);

// PUT of one m.text message (transaction id: the time in nanoseconds) to a room id or
// alias; the new event's id.
Result<std::string> matrixSendMessage(const std::string& homeserver, const std::string& token, const std::string& room,
                                      const std::string& text);

// GET of the newest `limit` events (dir=b) of a room id or alias, newest first as the
// server lists them.
Result<std::vector<MatrixMessage>> matrixGetMessages(const std::string& homeserver, const std::string& token,
                                                     const std::string& room, int limit);

}  // namespace kolta
