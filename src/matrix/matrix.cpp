// `kolta matrix-send` and `kolta matrix-read`: one plain-text message to a room, or the
// latest page of a room's messages in chronological order, under the slot's Matrix token.
#include "matrix/matrix.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "matrix/matrix_sync.h"
#include "net/http_client.h"
#include "net/url.h"

namespace kolta {

namespace {

// The flag parser writes into these fields through pointers registered in attachMatrixMessaging,
// and runSend reads them when the command runs.
struct SendFlags {
  std::string homeserver;
  std::string body;
  bool fromStdin = false;
  bool allowPlaintext = false;
};

struct ReadFlags {
  std::string homeserver;
  int limit = 50;
};

const char* kSendHelp =
    "Send a text message to a Matrix room via the Client-Server API.\n"
    "\n"
    "The room is given either as an internal room ID (!roomid:server) or as a room\n"
    "alias (#alias:server).\n"
    "\n"
    "The access token is taken from, in order:\n"
    "  1. $MATRIX_TOKEN\n"
    "  2. the credentials file entry of the current slot (kolta matrix provision --save)\n"
    "  3. $MATRIX_BOT_TOKEN (legacy)\n"
    "\n"
    "kolta sends plain text only: a room with encryption on is refused unless\n"
    "--allow-plaintext is given. A rate limit or a lost answer is retried (up to 30s)\n"
    "with the same transaction id, so the message is posted once.\n"
    "\n"
    "Examples:\n"
    "  kolta matrix-send '!abc123:example.org' --body 'build is green'\n"
    "  cat report.md | kolta matrix-send '#team:example.org' --stdin";

const char* kReadHelp =
    "Fetch and print recent messages from a Matrix room in chronological order.\n"
    "\n"
    "The access token is taken from, in order:\n"
    "  1. $MATRIX_TOKEN\n"
    "  2. the credentials file entry of the current slot (kolta matrix provision --save)\n"
    "  3. $MATRIX_BOT_TOKEN (legacy)\n"
    "\n"
    "Examples:\n"
    "  kolta matrix-read '!abc123:example.org'\n"
    "  kolta matrix-read '!abc123:example.org' --limit 100";

// Puts the status and the trimmed reply body into one message, so the server's own explanation
// reaches the user.
Error httpFailure(const net::Response& res) {
  return errorf(strf("Matrix returned HTTP %d: %s", res.status, trimSpace(res.body).c_str()));
}

// Leaves out untouched when reading fails; the error is then the only result.
Error readAllStdin(std::string& out) {
  auto text = readFd(STDIN_FILENO, "/dev/stdin");
  if (!text.ok()) return wrap("reading stdin", text.err);
  out = std::move(text.value);
  return Error();
}

// Checks the input before it looks up a token or contacts the server, so a usage mistake is
// reported first. The clash of --body and --stdin is detected by the body being non-empty, so a
// blank --body next to --stdin is accepted.
Error runSend(const SendFlags& f, const std::string& room) {
  std::string text = f.body;
  if (f.fromStdin) {
    if (!f.body.empty()) return errorf("--body and --stdin are mutually exclusive");
    text.clear();
    if (Error err = readAllStdin(text)) return err;
  }
  if (text.empty()) return errorf("message body is empty; use --body or --stdin");
  Result<std::string> token = resolveMatrixToken();
  if (!token.ok()) return token.err;
  MatrixSendOptions options;
  options.allowPlaintext = f.allowPlaintext;
  // Warnings take a separate channel from the result, so a script that captures the normal output
  // gets just the event id.
  options.warn = [](const std::string& line) { cli::writeErr(line + "\n"); };
  Result<std::string> eventId = matrixSendMessage(f.homeserver, token.value, room, text, options);
  if (!eventId.ok()) return eventId.err;
  cli::writeOut(eventId.value + "\n");
  return Error();
}

Error runRead(const ReadFlags& f, const std::string& room) {
  if (f.limit < 1) return errorf("--limit must be 1 or more");
  Result<std::string> token = resolveMatrixToken();
  if (!token.ok()) return token.err;
  Result<std::vector<MatrixMessage>> newestFirst = matrixGetMessages(f.homeserver, token.value, room, f.limit);
  if (!newestFirst.ok()) return newestFirst.err;
  cli::writeOut(formatMessages(std::move(newestFirst.value)));
  return Error();
}

}  // namespace

// Cuts at the first colon, so a port stays part of the name: "@bot:example.org:8448" gives
// "example.org:8448". Without a colon the result is empty.
std::string matrixServerName(const std::string& mxid) {
  size_t colon = mxid.find(':');
  return colon == std::string::npos ? std::string() : mxid.substr(colon + 1);
}

// Formats in the local time zone of the process and without a date, so messages from different
// days can show the same time.
std::string matrixClockTime(int64_t originServerTsMs) {
  int64_t secs = originServerTsMs / 1000;
  // Integer division rounds toward zero: -1500 ms gives -1 with remainder -500, so one more is
  // taken off to reach -2. An exact -2000 has remainder 0 and stays at -2.
  if (originServerTsMs % 1000 < 0) --secs;  // floor for times before the epoch
  time_t t = static_cast<time_t>(secs);
  struct tm tmv;
  localtime_r(&t, &tmv);
  return strf("%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

// Keeps the events in the order the server sent them. A null reply, or one whose chunk is absent
// or null, is an empty page, but one event with a wrongly typed sender, type or timestamp fails
// the whole page.
Result<std::vector<MatrixMessage>> parseMessagesChunk(const std::string& answer) {
  Result<Json> doc = parseJson(answer);
  if (!doc.ok()) return wrap("parsing response", doc.err);
  std::vector<MatrixMessage> out;
  const Json& d = doc.value;
  if (d.is_null()) return out;
  // Adds the same prefix that the other failures here carry. The call inside must be qualified
  // with kolta::, since the plain name would refer to this lambda itself.
  auto typeError = [](const Json& v, const char* field, const char* type) {
    return wrap("parsing response", kolta::typeError(v, field, type));
  };
  if (!d.is_object()) return typeError(d, "", "messagesResponse");
  auto chunk = d.find("chunk");
  if (chunk == d.end() || chunk->is_null()) return out;
  if (!chunk->is_array()) return typeError(*chunk, "chunk", "array");
  for (const Json& ev : *chunk) {
    MatrixMessage m;
    if (ev.is_null()) {
      out.push_back(m);
      continue;
    }
    if (!ev.is_object()) return typeError(ev, "chunk", "event");
    if (Error e = readString(ev, "sender", m.sender)) return wrap("parsing response", e);
    if (Error e = readString(ev, "type", m.type)) return wrap("parsing response", e);
    if (Error e = readInt(ev, "origin_server_ts", m.originServerTs)) return wrap("parsing response", e);
    auto c = ev.find("content");
    // Content is stored undecoded, and hasContent tells an absent key from an explicit null.
    // Judging it is left to formatMessages, so one odd content costs a single line and not the
    // page.
    if (c != ev.end()) {
      m.hasContent = true;
      m.content = *c;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Turns a newest-first page into lines with the oldest on top. The vector is taken by value, so it
// can be reversed in place without changing a caller's copy. Events other than plain and encrypted
// messages, such as membership changes, produce no line.
std::string formatMessages(std::vector<MatrixMessage> newestFirst) {
  std::reverse(newestFirst.begin(), newestFirst.end());
  std::string out;
  for (const MatrixMessage& m : newestFirst) {
    if (m.type == "m.room.encrypted") {
      out += strf("[%s] %s: [encrypted message]\n", matrixClockTime(m.originServerTs).c_str(), m.sender.c_str());
      continue;
    }
    if (m.type != "m.room.message") continue;
    // Content that does not decode as an object with a string body is skipped.
    if (!m.hasContent) continue;
    std::string body;
    // A content of explicit null skips both checks and prints as a line with a blank body, unlike
    // absent content, which prints nothing.
    if (!m.content.is_null()) {
      if (!m.content.is_object()) continue;
      if (readString(m.content, "body", body)) continue;
    }
    out += strf("[%s] %s: %s\n", matrixClockTime(m.originServerTs).c_str(), m.sender.c_str(), body.c_str());
  }
  return out;
}

// Only a name starting with '#' is an alias and costs a request; anything else, the empty string
// included, is returned unchanged and left for the server to judge. The alias has to be escaped
// because a raw '#' would begin the URL's fragment and cut the path short. Each failure names the
// alias being resolved.
Result<std::string> matrixRoomId(const net::HttpClient& client, const std::string& homeserver, const std::string& token,
                                 const std::string& room) {
  if (room.empty() || room[0] != '#') return room;
  std::string url =
      strf("%s/_matrix/client/v3/directory/room/%s", trimRight(homeserver, "/").c_str(), net::pathEscape(room).c_str());
  Result<net::Response> res = client.get(url, {{"Authorization", "Bearer " + token}});
  if (!res.ok()) return wrap("resolving " + room, res.err);
  if (res.value.status >= 300) return wrap("resolving " + room, httpFailure(res.value));
  Result<Json> doc = parseJson(res.value.body);
  if (!doc.ok()) return wrap("resolving " + room, wrap("parsing response", doc.err));
  std::string roomId;
  Error e = checkObject(doc.value, "directoryResponse");
  // Only an object is searched for room_id. A document that passes checkObject without being one
  // leaves roomId empty and ends in the error below.
  if (!e && doc.value.is_object()) e = readString(doc.value, "room_id", roomId);
  if (e) return wrap("resolving " + room, wrap("parsing response", e));
  if (roomId.empty()) return errorf("resolving " + room + ": the answer names no room");
  return roomId;
}

namespace {

// Whether the room has encryption on: its m.room.encryption state event exists (200) or not
// (404); unknown (none) for any other answer, which `why` then tells.
std::optional<bool> roomEncrypted(const net::HttpClient& client, const std::string& base, const std::string& token,
                                  const std::string& roomId, std::string& why) {
  std::string url =
      strf("%s/_matrix/client/v3/rooms/%s/state/m.room.encryption/", base.c_str(), net::pathEscape(roomId).c_str());
  Result<net::Response> res = client.get(url, {{"Authorization", "Bearer " + token}});
  // No answer at all is also "unknown", not "unencrypted"; matrixSendMessage warns in that case
  // and goes on.
  if (!res.ok()) {
    why = res.err.message();
    return std::nullopt;
  }
  if (res.value.status == 200) return true;
  if (res.value.status == 404) return false;
  why = httpFailure(res.value).message();
  return std::nullopt;
}

// A gateway that lost the homeserver's answer: the event may have been stored.
bool answerLost(int status) { return status == 502 || status == 503 || status == 504; }

}  // namespace

// Resolves the room, checks it for encryption, then repeats one PUT until the server accepts it,
// refuses it for good, or the retry budget is spent. Returns the event id. The calling thread
// sleeps between attempts, and retries apply to the PUT alone: a failure to resolve the alias
// returns at once.
Result<std::string> matrixSendMessage(const std::string& homeserver, const std::string& token, const std::string& room,
                                      const std::string& text, const MatrixSendOptions& options) {
  using Clock = std::chrono::steady_clock;
  auto warn = [&options](const std::string& line) {
    if (options.warn) options.warn(line);
  };
  net::HttpClient client(15000);
  const std::string base = trimRight(homeserver, "/");
  Result<std::string> roomId = matrixRoomId(client, homeserver, token, room);
  if (!roomId.ok()) return roomId.err;

  std::string why;
  std::optional<bool> encrypted = roomEncrypted(client, base, token, roomId.value, why);
  // Only a definite yes refuses the message. value_or(false) makes an unknown state pass here, and
  // the branch below warns about it instead.
  if (encrypted.value_or(false) && !options.allowPlaintext) {
    return errorf(strf("room %s is encrypted; kolta sends plain text only (--allow-plaintext sends it unencrypted)",
                       outside(room).c_str()));
  }
  if (encrypted.value_or(false)) {
    warn(strf("warning: room %s is encrypted; sending plain text as --allow-plaintext asks", outside(room).c_str()));
  } else if (!encrypted) {
    warn(strf("warning: cannot tell whether room %s is encrypted (%s); sending plain text", outside(room).c_str(),
              outside(why).c_str()));
  }

  // One transaction id for every attempt: the server answers a repeat with the first event.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds since the epoch give separate sends different ids. The value is taken before the
  // loop; a new one for each attempt would let a retry post the message twice.
  long long txn = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  net::Request req;
  req.method = "PUT";
  req.url = strf("%s/_matrix/client/v3/rooms/%s/send/m.room.message/%lld", base.c_str(),
                 net::pathEscape(roomId.value).c_str(), txn);
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // The text goes through the JSON writer, which escapes quotes and line breaks; pasting it into a
  // string would break on them.
  req.body = jsonText(Json{{"body", text}, {"msgtype", "m.text"}});
  req.hasBody = true;

  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds pause{1000};  // after a lost answer, doubling
  for (;;) {
    Result<net::Response> res = client.send(req);
    std::chrono::milliseconds wait{0};
    Error failure;
    // Without a response it is unknown whether the event was stored, so this is retried just like
    // a gateway error.
    if (!res.ok()) {
      failure = res.err;
      wait = pause;
    } else if (res.value.status == 429 || answerLost(res.value.status)) {
      failure = httpFailure(res.value);
      // The longer of the two waits wins: with a pause of 1 s, a server asking for 5 s gets 5 s,
      // and one asking for 0.5 s still gets 1 s.
      wait = std::max(pause, matrixFailureOf(res.value).retryAfter);
    } else if (res.value.status >= 300) {
      // Other statuses from 300 up, such as 403, would not change on a repeat, so they end the
      // loop at once.
      return httpFailure(res.value);
    } else {
      Result<Json> doc = parseJson(res.value.body);
      // A status below 300 ends the loop whatever the body holds: a reply that cannot be decoded
      // is returned as an error and does not cause another send.
      if (!doc.ok()) return wrap("parsing response", doc.err);
      std::string eventId;
      if (Error e = checkObject(doc.value, "sendResponse")) return wrap("parsing response", e);
      if (Error e = readString(doc.value, "event_id", eventId)) return wrap("parsing response", e);
      return eventId;
    }
    // Checked before sleeping, so a wait that would overrun the budget fails at once. With a
    // budget of 30 s and only lost answers, the waits are 1, 2, 4, 8 and 8 s, 23 in total; the
    // next 8 would make 31, so the sixth failure is returned. The budget counts these waits, not
    // the time spent in the requests.
    if (waited + wait > options.retryBudget) return failure;
    warn(strf("matrix-send: %s; sending again in %s with the same transaction id", outside(failure.message()).c_str(),
              strf("%gs", static_cast<double>(wait.count()) / 1000.0).c_str()));
    // The deadline is on the steady clock, so setting the system time neither shortens nor
    // stretches the wait.
    Clock::time_point until = Clock::now() + wait;
    while (Clock::now() < until) std::this_thread::sleep_for(until - Clock::now());
    waited += wait;
    pause = std::min(pause * 2, std::chrono::milliseconds(8000));
  }
}

// Makes a single request with no further paging. dir=b walks backwards from the latest event,
// which gives the newest-first order formatMessages expects. The limit counts events of all types,
// so fewer lines than that may be printed.
Result<std::vector<MatrixMessage>> matrixGetMessages(const std::string& homeserver, const std::string& token,
                                                     const std::string& room, int limit) {
  net::HttpClient client(15000);
  Result<std::string> roomId = matrixRoomId(client, homeserver, token, room);
  if (!roomId.ok()) return roomId.err;
  std::string url = strf("%s/_matrix/client/v3/rooms/%s/messages?dir=b&limit=%d", trimRight(homeserver, "/").c_str(),
                         net::pathEscape(roomId.value).c_str(), limit);
  Result<net::Response> res = client.get(url, {{"Authorization", "Bearer " + token}});
  if (!res.ok()) return res.err;
  if (res.value.status >= 300) return httpFailure(res.value);
  return parseMessagesChunk(res.value.body);
}

// Registers both commands. Their flag structs live in shared pointers because the parser keeps raw
// pointers into them after this function returns; the copy captured by each action keeps the
// struct alive.
void attachMatrixMessaging(cli::Command& root) {
  auto* s = root.add("matrix-send <room-id>", "Send a message to a Matrix room");
  s->longHelp = kSendHelp;
  s->args = cli::ArgRule::exactly(1);
  auto sf = std::make_shared<SendFlags>();
  // The default is read while the tree is being built, so main has to settle how configuration
  // files are treated before it calls buildCommandTree.
  s->flags().addString("homeserver", &sf->homeserver, defaultMatrixHomeserver(), "Matrix homeserver base URL");
  s->flags().addString("body", &sf->body, "", "message body text");
  s->flags().addBool("stdin", &sf->fromStdin, false, "read message body from stdin");
  s->flags().addBool("allow-plaintext", &sf->allowPlaintext, false,
                     "send into a room with encryption on all the same (the message is not encrypted)");
  s->action = [sf](cli::Command&, const std::vector<std::string>& args) { return runSend(*sf, args[0]); };

  auto* r = root.add("matrix-read <room-id>", "Read recent messages from a Matrix room");
  r->longHelp = kReadHelp;
  r->args = cli::ArgRule::exactly(1);
  auto rf = std::make_shared<ReadFlags>();
  r->flags().addString("homeserver", &rf->homeserver, defaultMatrixHomeserver(), "Matrix homeserver base URL");
  r->flags().addInt("limit", &rf->limit, 50, "number of messages to fetch");
  // args[0] exists because the rule above demands exactly one argument.
  r->action = [rf](cli::Command&, const std::vector<std::string>& args) { return runRead(*rf, args[0]); };
}

}  // namespace kolta
