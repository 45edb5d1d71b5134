// Everything the dispatcher sends out besides the identity probe: the JSON messages to a
// slot's wakeup listener (dispatch, stop) and comments on Forgejo issues.
#include "base/format.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/forgejo_http.h"

namespace kolta {

std::string dispatchMessage(const std::string& selfUrl, const std::string& matrixBotToken, const SlotConfig& slot,
                            const std::string& intent, const WakeupEvent& evt, const std::string& handout) {
  Json m = Json::object();  // keys in byte order
  m["dispatcher_url"] = selfUrl;
  m["event"] = "dispatch";
  if (!slot.token.empty()) m["forgejo_token"] = slot.token;
  if (!handout.empty()) m["handout"] = handout;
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

std::string stopMessage(const std::string& repo, int64_t issue) {
  OrderedJson m = OrderedJson::object();
  m["event"] = "stop";
  m["issue"] = issue;
  m["repo"] = repo;
  return jsonText(m);
}

std::string handoutId(const std::string& slot, const Time& at) {
  return strf("%s-%lld.%09d", slot.c_str(), static_cast<long long>(at.unixSeconds), static_cast<int>(at.nanos));
}

std::string Dispatcher::dispatchMessageFor(const std::string& slotName, const QueuedWork& work, const Time& at) const {
  return dispatchMessage(options_.selfUrl, options_.matrixBotToken, slots_.at(slotName).config, work.intent, work.evt,
                         handoutId(slotName, at));
}

Error HttpCommenter::postComment(const std::string& repo, int64_t issue, const std::string& body) {
  if (!access_.client) return errorf("no Forgejo API to comment with");
  ForgejoClient api(access_.baseUrl, access_.token, *access_.client);  // BaseURL as given: a trailing "/" stays
  OrderedJson payload = OrderedJson::object();
  payload["body"] = body;
  auto post = [&] {
    return api
        .fetch({.method = "POST",
                .path = {"repos", repoSegments(repo), "issues", issue, "comments"},
                .body = jsonText(payload)})
        .err;
  };
  if (!metrics_) return post();
  return forgejoRequestTimes(*metrics_, ForgejoRequestKind::kComment).time(post);
}

}  // namespace kolta
