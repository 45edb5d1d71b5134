// Everything the dispatcher sends out besides the identity probe: JSON messages to a slot's
// wakeup listener (dispatch, stop, broadcast) and comments on Forgejo issues.
#include "base/format.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/forgejo_api.h"
#include "service/service_key.h"

namespace kolta {

Error Dispatcher::postToSlot(const slotState& slot, const std::string& body) {
  net::Headers headers = {{"Content-Type", "application/json"}};
  for (auto& h : service::serviceKeyHeaders()) headers.push_back(std::move(h));
  auto res = client.post(slot.Config.URL + "/wakeup", body, headers);
  if (!res.ok()) return res.err;
  if (res.value.status < 300) return Error();
  return errorf(strf("slot returned HTTP %d: %s", res.value.status, trimSpace(res.value.body).c_str()));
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
  if (Error err = checkRepo(repo)) return err;
  net::Request req;
  req.method = "POST";
  req.url = strf("%s/api/v1/repos/%s/issues/%lld/comments", BaseURL.c_str(), repoSegments(repo).text.c_str(),
                 static_cast<long long>(issue));
  ordered_json payload = ordered_json::object();
  payload["body"] = body;
  req.body = jsonText(payload);
  req.hasBody = true;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + Token}};
  auto res = Client->send(req);
  if (!res.ok()) return res.err;
  if (res.value.status < 300) return Error();
  return errorf(strf("Forgejo returned HTTP %d: %s", res.value.status, trimSpace(res.value.body).c_str()));
}

}  // namespace kolta
