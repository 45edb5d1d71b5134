// Everything the dispatcher sends out besides the identity probe: JSON messages to a slot's
// wakeup listener (dispatch, stop, broadcast) and comments on Forgejo issues.
#include "base/format.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/forgejo_http.h"

namespace kolta {

Error Dispatcher::postToSlot(const slotState& slot, const std::string& body) {
  return messenger->post(slot.Config, body);
}

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName, const wakeupEvent& evt) {
  json m = json::object();  // keys in byte order
  m["dispatcher_url"] = selfURL;
  m["event"] = "dispatch";
  auto it = slots.find(slotName);
  if (it != slots.end() && !it->second.Config.Token.empty()) m["forgejo_token"] = it->second.Config.Token;
  m["intent"] = intent;
  m["issue"] = evt.Issue;
  if (!evt.MatrixRoomID.empty()) {
    m["matrix_room_id"] = evt.MatrixRoomID;
    m["matrix_source"] = true;
    if (!matrixBotToken.empty()) m["matrix_bot_token"] = matrixBotToken;
  }
  m["repo"] = evt.Repo;
  m["title"] = evt.Title;
  m["user"] = evt.User;
  return jsonText(m);
}

std::string stopMsg(const std::string& repo, int64_t issue) {
  ordered_json m = ordered_json::object();
  m["event"] = "stop";
  m["issue"] = issue;
  m["repo"] = repo;
  return jsonText(m);
}

Error HTTPCommenter::PostComment(const std::string& repo, int64_t issue, const std::string& body) {
  ForgejoClient api(BaseURL, Token, *Client);  // BaseURL as given: a trailing "/" stays
  api.headers.clear();                          // no Accept header
  ordered_json payload = ordered_json::object();
  payload["body"] = body;
  return api
      .fetch({.method = "POST", .path = {"repos", repoSegments(repo), "issues", issue, "comments"},
              .body = jsonText(payload)})
      .err;
}

}  // namespace kolta
