/*
 * Runs the Matrix loop on a thread of its own and turns chat commands into dispatcher work. Each
 * message body goes through parseMatrixCommand; a command becomes an event through matrixWorkEvent
 * and is handed to the dispatcher's handleEvent, while other chat is dropped. The loop's callbacks
 * hold the dispatcher weakly, whereas the thread holds the MatrixIntake strongly, so the mutex,
 * condition and cancel signal they share outlive a thread that had to be detached.
 */
#include "dispatcher/matrix_intake.h"

#include <thread>

#include "base/cancel.h"
#include "base/log.h"
#include "base/strings.h"
#include "matrix/matrix_sync.h"

namespace kolta {

MatrixCommand parseMatrixCommand(const std::string& body) {
  MatrixCommand cmd;
  std::string text = trimSpace(body);
  // ASCII folding suffices: no other character lower-cases to one of these letters.
  if (text.size() < 7 || toLower(text.substr(0, 7)) != "!claude") return cmd;
  cmd.isCommand = true;
  // The rest starts right after the seven bytes of "!claude" and no separator is required:
  // "!Claude:  go " gives ":  go". Only the ends are trimmed, so inner spaces and line breaks
  // stay.
  cmd.intent = trimSpace(std::string_view(text).substr(7));
  if (cmd.intent.empty()) cmd.intent = kDefaultIntent;
  return cmd;
}

WakeupEvent matrixWorkEvent(const std::string& room, const std::string& sender, const std::string& intent,
                            const std::string& eventId) {
  // A chat message names no repo or issue, so both keep their defaults and the event is told apart
  // by its room.
  WakeupEvent e;
  e.delivery = eventId;
  e.event = "matrix_message";
  e.title = "Matrix message from " + sender;
  e.user = sender;
  e.comment = intent;
  e.matrixRoomId = room;
  e.matrixSource = true;
  return e;
}

bool MatrixIntake::stop(std::chrono::milliseconds timeout) {
  cancel_.cancel();
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A std::thread cannot be joined with a time limit, so the wait is on done_, which the thread
    // sets as its last step. The join below is therefore short, and a loop that overruns the
    // timeout is left to run detached.
    ended = cv_.wait_for(lock, timeout, [this] { return done_; });
  }
  if (thread_.joinable()) {
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  return ended;
}

MatrixIntake::~MatrixIntake() {
  // Destroying a joinable std::thread ends the process. Joining is no option here: the thread owns
  // a reference to this object, so the destructor may run on that very thread.
  if (thread_.joinable()) thread_.detach();
}

std::shared_ptr<MatrixIntake> startMatrixIntake(const std::shared_ptr<Dispatcher>& d, const std::string& homeserver,
                                                const std::string& token, const std::string& statePath) {
  auto client = std::make_shared<MatrixSyncClient>();
  client->homeserver = trimRight(homeserver, "/");
  client->token = token;
  auto syncer = std::make_shared<MatrixSyncer>();
  syncer->client = client;
  syncer->watchAll = true;
  syncer->statePath = statePath;
  syncer->logf = [](const std::string& line) { logLine(line); };
  // The callbacks live as long as the loop does; a strong reference in them would keep the
  // dispatcher alive just as long. Once it is gone, lock() yields null and messages are ignored.
  std::weak_ptr<Dispatcher> weak = d;
  d->metrics().gauge("kolta_matrix_sync_up", "1 while the Matrix loop's last exchange succeeded, else 0.");
  d->metrics().counter("kolta_matrix_sync_failures_total", "Failed requests of the Matrix loop, each retried.");
  syncer->onState = [weak](bool up) {
    if (auto disp = weak.lock()) {
      disp->metrics().set("kolta_matrix_sync_up", {}, up ? 1 : 0);
      if (!up) disp->metrics().add("kolta_matrix_sync_failures_total");
    }
  };
  syncer->onIdentity = [weak](const std::string& mxid) {
    if (auto disp = weak.lock()) disp->setOwnMatrixServer(matrixServerName(mxid));
  };
  // Routing checks the sender's homeserver, as it does for chat events that come over HTTP.
  syncer->onMessage = [weak](const std::string& room, const std::string& sender, const std::string& body,
                             const std::string& eventId) {
    MatrixCommand cmd = parseMatrixCommand(body);
    if (!cmd.isCommand) return;
    if (auto disp = weak.lock()) disp->handleEvent(matrixWorkEvent(room, sender, cmd.intent, eventId));
  };
  auto intake = std::make_shared<MatrixIntake>();
  std::shared_ptr<MatrixIntake> state = intake;
  intake->thread_ = std::thread([syncer, state] {
    syncer->run(state->cancel_);
    std::lock_guard<std::mutex> lock(state->mu_);
    // Set under the mutex so that stop cannot check done_, miss the change and then sleep through
    // the notification.
    state->done_ = true;
    state->cv_.notify_all();
  });
  return intake;
}

}  // namespace kolta
