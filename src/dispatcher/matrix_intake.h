// The dispatcher's chat intake: the embedded Matrix loop turns "!claude <intent>" messages
// from users of the dispatcher's own homeserver into work, and joins only rooms those users
// invited it to.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "dispatcher/dispatcher.h"

namespace kolta {

// "!claude" must open the message (any letter case); the intent is the rest, all lines.
struct matrixCommand {
  bool isCommand = false;
  std::string intent;  // the default intent when nothing follows
};
matrixCommand parseMatrixCommand(const std::string& body);

// The server name of a Matrix user id: everything after its first colon ("" when none).
std::string matrixServerName(const std::string& mxid);

// True when the invite's m.room.member event for ownMXID (in invite_state) was sent by a
// user of ownMXID's own homeserver.
bool inviteFromOwnServer(const std::string& ownMXID, const json& invite);

// The event handed to routing for a chat command.
wakeupEvent matrixWorkEvent(const std::string& room, const std::string& sender, const std::string& intent);

// Starts the loop on a task of its own; it runs until the process ends.
void startMatrixIntake(const std::shared_ptr<Dispatcher>& d, const std::string& homeserver, const std::string& token);

}  // namespace kolta
