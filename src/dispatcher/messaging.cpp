// Everything the dispatcher sends out besides the identity probe: the JSON messages to a
// slot's wakeup listener (dispatch, stop) and comments on Forgejo issues.
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/forgejo_http.h"

namespace kolta {

// Optional keys are left out rather than sent empty, so a slot can tell "no token" from a token by
// the key's presence. The issue and repo are always written, as 0 and "" for a chat event without
// them.
std::string dispatchMessage(const std::string& selfUrl, const std::string& matrixBotToken, const SlotConfig& slot,
                            const std::string& intent, const WakeupEvent& evt, const std::string& handout) {
  Json m = Json::object();  // keys in byte order
  m["dispatcher_url"] = selfUrl;
  m["event"] = "dispatch";
  if (!slot.token.empty()) m["forgejo_token"] = slot.token;
  if (!handout.empty()) m["handout"] = handout;
  m["intent"] = intent;
  m["issue"] = evt.issue;
  // The room id alone decides whether the Matrix keys are sent; evt.matrixSource is not consulted.
  // The bot token goes out only with a room, so work from a Forgejo issue never carries it.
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
  // An ordered object keeps the order of insertion, so these lines themselves fix the key order of
  // the message.
  OrderedJson m = OrderedJson::object();
  m["event"] = "stop";
  m["issue"] = issue;
  m["repo"] = repo;
  return jsonText(m);
}

std::string handoutId(const std::string& slot, const Time& at) {
  // The nanoseconds are padded to nine digits, which keeps the fraction unambiguous: slot-a at
  // 1700000000 s and 5 ns gives "slot-a-1700000000.000000005". The same slot and time give the
  // same id again.
  return strf("%s-%lld.%09d", slot.c_str(), static_cast<long long>(at.unixSeconds), static_cast<int>(at.nanos));
}

// Takes no lock itself, so the caller must keep slots_ from changing during the call. The slot
// must exist, as its config supplies the token.
std::string Dispatcher::dispatchMessageFor(const std::string& slotName, const QueuedWork& work, const Time& at) const {
  return dispatchMessage(options_.selfUrl, options_.matrixBotToken, slots_.at(slotName).config, work.intent, work.evt,
                         handoutId(slotName, at));
}

Error HttpCommenter::postComment(const std::string& repo, int64_t issue, const std::string& body) {
  if (!access_.client) return errorf("no Forgejo API to comment with");
  ForgejoClient api(access_.baseUrl, access_.token, *access_.client);  // BaseURL as given: a trailing "/" stays
  OrderedJson payload = OrderedJson::object();
  payload["body"] = body;
  // Stays 0 unless an HTTP answer arrives. A connection failure or a repo refused before sending
  // thus tells the auth watch nothing about the token.
  int status = 0;
  auto post = [&] {
    return api
        .fetch({.method = "POST",
                .path = {"repos", repoSegments(repo), "issues", issue, "comments"},
                .body = jsonText(payload)},
               [&status](int got, const std::string& text) {
                 status = got;
                 return below300(got, text);
               })
        .err;
  };
  // The request is sent once either way; metrics only add the timing around it.
  Error err = metrics_ ? forgejoRequestTimes(*metrics_, ForgejoRequestKind::kComment).time(post) : post();
  if (auth_ && status != 0) auth_->answered(status);
  return err;
}

ForgejoAuthWatch::ForgejoAuthWatch(Metrics& metrics) : metrics_(metrics) {
  metrics_.counter("kolta_dispatcher_forgejo_auth_failures_total",
                   "Requests Forgejo refused with 401: it does not take the dispatcher's own token.");
  metrics_.gauge("kolta_dispatcher_forgejo_auth_ok",
                 "0 while Forgejo refuses the dispatcher's own token (its last answer was 401), else 1.");
  // answered writes the gauge only when the state changes, so the starting value has to be set
  // here.
  metrics_.set("kolta_dispatcher_forgejo_auth_ok", {}, 1);
}

// Counts each 401 but reports only changes of state. For the answers 401, 401, 201 the counter
// rises by 2, the gauge goes to 0 at the first and back to 1 at the third, and one line is logged
// at each of those two changes. Any status other than 401, even 403 or 500, ends the refusal.
void ForgejoAuthWatch::answered(int status) {
  const bool refused = status == 401;
  bool began = false;
  bool ended = false;
  {
    // The gauge is set under the same lock as refused_, so answers arriving together cannot leave
    // the two disagreeing. The log lines are written after the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    began = refused && !refused_;
    ended = !refused && refused_;
    refused_ = refused;
    if (refused) metrics_.add("kolta_dispatcher_forgejo_auth_failures_total");
    if (began || ended) metrics_.set("kolta_dispatcher_forgejo_auth_ok", {}, refused ? 0 : 1);
  }
  if (began) {
    logf(
        "dispatcher: error: Forgejo refused the dispatcher's own token (HTTP 401): /claude commands are answered "
        "503 and no comments are posted until it is mended: make a new token in Forgejo, set it as FORGEJO_TOKEN in "
        "the dispatcher's environment file and restart the dispatcher");
  } else if (ended) {
    logf("dispatcher: Forgejo takes the dispatcher's token again");
  }
}

bool ForgejoAuthWatch::ok() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !refused_;
}

}  // namespace kolta
