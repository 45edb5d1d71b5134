// Everything the dispatcher sends out besides the identity probe: JSON messages to a slot's
// wakeup listener (dispatch, stop, broadcast) and comments on Forgejo issues.
#include "base/format.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/forgejo_http.h"

namespace kolta {

Error Dispatcher::postToSlot(const SlotState& slot, const std::string& body) {
  return messenger->post(slot.config, body);
}

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName, const WakeupEvent& evt) {
  Json m = Json::object();  // keys in byte order
  m["dispatcher_url"] = selfUrl;
  m["event"] = "dispatch";
  auto it = slots.find(slotName);
  if (it != slots.end() && !it->second.config.token.empty()) m["forgejo_token"] = it->second.config.token;
  m["intent"] = intent;
  m["issue"] = evt.issue;
  if (!evt.matrixRoomId.empty()) {
    m["matrix_room_id"] = evt.matrixRoomId;
    m["matrix_source"] = true;
    if (!matrixBotToken.empty()) m["matrix_bot_token"] = matrixBotToken;
  }
  m["repo"] = evt.repo;
  m["title"] = evt.title;
  m["user"] = evt.user;
  return jsonText(m);
}

std::string stopMsg(const std::string& repo, int64_t issue) {
  OrderedJson m = OrderedJson::object();
  m["event"] = "stop";
  m["issue"] = issue;
  m["repo"] = repo;
  return jsonText(m);
}

Error HttpCommenter::postComment(const std::string& repo, int64_t issue, const std::string& body) {
  ForgejoClient api(baseUrl, token, *client);  // BaseURL as given: a trailing "/" stays
  api.headers.clear();                         // no Accept header
  OrderedJson payload = OrderedJson::object();
  payload["body"] = body;
  return api
      .fetch({.method = "POST",
              .path = {"repos", repoSegments(repo), "issues", issue, "comments"},
              .body = jsonText(payload)})
      .err;
}

}  // namespace kolta
