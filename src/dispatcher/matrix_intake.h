// The dispatcher's chat intake: the embedded Matrix loop turns "!claude <intent>" messages
// from users of the dispatcher's own homeserver into work, and joins only rooms those users
// invited it to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/json.h"
#include "dispatcher/dispatcher.h"
#include "matrix/matrix_sync.h"  // matrixServerName, the trust rule routing shares

namespace kolta {

// "!claude" must open the message (any letter case); the intent is the rest, all lines.
struct MatrixCommand {
  bool isCommand = false;
  std::string intent;  // the default intent when nothing follows
};
MatrixCommand parseMatrixCommand(const std::string& body);

// The event handed to routing for a chat command; its delivery id is the message's event id.
WakeupEvent matrixWorkEvent(const std::string& room, const std::string& sender, const std::string& intent,
                            const std::string& eventId = "");

// The running loop. It is never stopped while the dispatcher serves; at shutdown its owner
// stops it so that no request of the loop is in flight when the process exits.
class MatrixIntake {
 public:
  // Cancels the loop and waits up to `timeout` for it to end; true when it ended.
  bool stop(std::chrono::milliseconds timeout);

 private:
  friend std::shared_ptr<MatrixIntake> startMatrixIntake(const std::shared_ptr<Dispatcher>&, const std::string&,
                                                         const std::string&, const std::string&);
  CancelSignal cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // joined by stop when the loop ended in time, else detached

 public:
  ~MatrixIntake();
};

// Starts the loop on a task of its own; it keeps its position in statePath ("": nowhere).
std::shared_ptr<MatrixIntake> startMatrixIntake(const std::shared_ptr<Dispatcher>& d, const std::string& homeserver,
                                                const std::string& token, const std::string& statePath = "");

}  // namespace kolta
