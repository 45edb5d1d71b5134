/*
 * Finds the service key, attaches it to outgoing requests, hides it in text and checks it on
 * incoming ones. The key comes from the environment or else from a file in the home directory, and
 * processServiceKey keeps one result for the whole process. On the server side guardWithKey hooks
 * a KeyCheck into the server's head check; requests without the right key are counted per address
 * and over all addresses under one mutex, and are refused with 400, 401 or 429. An empty key means
 * that no check is installed.
 */
#include "service/service_key.h"

#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/url.h"

namespace kolta::service {
namespace {

// The shortest gap between two logged refusals of one address.
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
// Bounds the memory that failures_ can take.
constexpr size_t kMaxRememberedAddresses = 4096;

// A query component decoded: "+" is a space, "%XX" a byte; a broken escape is kept as is.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both digits must be there, so a trailing "%4" stays as it is. "%2B" gives 2 * 16 + 11 =
      // 43, a plus sign, and the decoded byte is not looked at again, so it does not turn into a
      // space.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr const char* kMakeOne = "make one with: head -c 24 /dev/urandom | base64";

std::string shortKey(const std::string& source) {
  return "service key: the key in " + source + " is shorter than " + std::to_string(kMinKeyLength) + " characters (" +
         kMakeOne + ")";
}

// A key that is set but holds nothing never means "no key": an empty line left in an
// environment file must not open a service to everyone.
std::string blankKey(const std::string& where, const std::string& remove) {
  return "service key: " + where + " is empty: put a key of at least " + std::to_string(kMinKeyLength) +
         " characters there (" + kMakeOne + "), or " + remove + " to run without a key";
}

// Returns an empty string, meaning no key, only when the file does not exist; another read
// failure, a blank first line or a short key is an error. The length is measured after trimming.
Result<std::string> readKeyFile(const std::string& path) {
  // A key is one short line: a file of more than 64 KiB is not one.
  Result<std::string> data = readPrivateFile(path, 65536);
  if (!data.ok()) {
    if (data.err.is(Error::kNotExist)) return std::string();
    return wrap("service key", data.err);
  }
  std::string key = trimSpace(data.value.substr(0, data.value.find('\n')));
  if (key.empty()) return errorf(blankKey("the first line of " + path, "remove the file"));
  if (key.size() < kMinKeyLength) return errorf(shortKey(path));
  return key;
}

}  // namespace

std::string addressOf(const std::string& remote) {
  if (!remote.empty() && remote[0] == '[') {
    size_t close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

Result<std::string> loadServiceKey() {
  // Asked apart from the value, so that a blank variable is an error instead of passing on to the
  // file. A variable that is set wins over the file in every case.
  const bool set = std::getenv("KOLTA_SERVICE_KEY") != nullptr;
  std::string env = trimSpace(getEnv("KOLTA_SERVICE_KEY"));
  if (set) {
    if (env.empty()) return errorf(blankKey("KOLTA_SERVICE_KEY", "unset it (remove the line)"));
    if (env.size() < kMinKeyLength) return errorf(shortKey("KOLTA_SERVICE_KEY"));
    return env;
  }
  std::string home = homeDir();
  if (home.empty()) return std::string();
  return readKeyFile(home + "/.config/kolta/service-key");
}

// Loaded at the first call, errors included; a later change of the variable or the file shows only
// in a new process.
const Result<std::string>& processServiceKey() {
  static const Result<std::string> kKey = loadServiceKey();
  return kKey;
}

net::Headers serviceKeyHeaders() {
  const Result<std::string>& key = processServiceKey();
  // A key that failed to load gives no header, just like no key; a caller that must tell them
  // apart looks at processServiceKey.
  if (!key.ok() || key.value.empty()) return {};
  return {{"Authorization", "Bearer " + key.value}};
}

// Puts the key before the fragment: "/a#x" becomes "/a?key=K#x", "/a?b=1" becomes "/a?b=1&key=K"
// and "/a?" becomes "/a?key=K". The url must not carry a key parameter yet, since KeyCheck refuses
// two.
std::string withKey(const std::string& url, const std::string& key) {
  size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  char sep = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  if (sep != '\0') base += sep;
  return base + "key=" + net::queryEscape(key) + fragment;
}

std::string maskKey(std::string text, const std::string& key) {
  // An empty search text matches everywhere, so the loop below would insert stars without end.
  if (key.empty()) return text;
  // The key is masked both as it is and in the escaped form that withKey writes into URLs.
  for (const std::string& form : {key, net::queryEscape(key)}) {
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 3)) {
      text.replace(at, form.size(), "***");
    }
  }
  return text;
}

bool sameKey(std::string_view a, std::string_view b) {
  // Every byte of the longer is looked at, whatever the contents.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // Different lengths must count as a difference on their own: the shorter text is padded with
  // zero bytes, which could equal real zero bytes in the longer.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

namespace {

// The "key" query parameters of a request, as they were sent.
std::vector<std::string_view> keyParameters(std::string_view query) {
  std::vector<std::string_view> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // A bare "key" counts as an empty value, as does "key="; "key=abc" gives "abc", and "keys=1"
    // is passed over.
    if (param == "key" || startsWith(param, "key=")) out.push_back(param.substr(param.size() > 3 ? 4 : 3));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Counts the field under any scheme, so a Basic header beside a Bearer one makes two.
size_t authorizationHeaders(const net::ServerRequest& req) {
  size_t n = 0;
  for (const auto& field : req.headers) n += equalsIgnoreCase(field.first, "Authorization") ? 1 : 0;
  return n;
}

// Paths anyone may ask: liveness (monitors, other deployments' probes) and the status page's
// shell, which holds no data and sends the key from its own address on every request it makes.
bool needsNoKey(const net::ServerRequest& head) {
  return head.method == "GET" && (head.path == "/healthz" || head.path == "/");
}

}  // namespace

bool carriesKey(const net::ServerRequest& req, const std::string& key) {
  bool found = false;
  for (const auto& [name, value] : req.headers) {
    if (!equalsIgnoreCase(name, "Authorization")) continue;
    std::string_view v = value;
    if (v.size() > 7 && equalsIgnoreCase(v.substr(0, 7), "Bearer ")) {
      // sameKey stands first so that it runs for each Bearer header, even after a match.
      found = sameKey(trimSpace(v.substr(7)), key) || found;
    }
  }
  std::vector<std::string_view> params = keyParameters(req.query);
  // Two key parameters match nothing, even if both are right. A key with a plus sign must arrive
  // as "%2B", because a bare one decodes to a space.
  return found || (params.size() == 1 && sameKey(queryUnescape(params[0]), key));
}

KeyCheck::KeyCheck(std::string key, std::function<void(const std::string&)> log)
    : key_(std::move(key)), log_(std::move(log)) {}

// Returns nothing to let the request through, otherwise the refusal to send. The right key passes
// before any counter is read, so it works even from an address that is blocked, and it clears no
// count.
std::optional<net::ServerResponse> KeyCheck::check(const net::ServerRequest& head,
                                                   std::chrono::steady_clock::time_point now) {
  if (needsNoKey(head)) return std::nullopt;
  // One guess per request: a second header or parameter is refused whatever it holds.
  const bool several = authorizationHeaders(head) > 1 || keyParameters(head.query).size() > 1;
  if (!several && carriesKey(head, key_)) return std::nullopt;
  const std::string addr = addressOf(head.remoteAddr);
  bool blocked = false;
  // Filled under the lock and logged after its release, so a slow log function does not hold up
  // other requests.
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // While every address is answered 429, that one line stands for each address's own.
    const bool everywhere = countEverywhere(now, lines);
    blocked = everywhere;
    auto it = failures_.find(addr);
    if (it == failures_.end()) {
      if (failures_.size() >= kMaxRememberedAddresses) {
        for (auto e = failures_.begin(); e != failures_.end();) {
          // An entry is dropped only when its window, its block and its log pause are all over;
          // dropping it sooner would lift a block or repeat a log line early.
          const bool stale = now - e->second.since >= kWindow && now >= e->second.blockedUntil &&
                             (!e->second.logged || now - e->second.lastLogged >= kRefusalLogEvery);
          e = stale ? failures_.erase(e) : std::next(e);
        }
      }
      // More addresses than that failing in one minute are a flood: the budget of all
      // addresses together answers them.
      if (failures_.size() < kMaxRememberedAddresses) it = failures_.emplace(addr, Failures{now}).first;
    }
    // With the table still full a new address has no entry, and only the count over all addresses
    // applies to it.
    if (it != failures_.end()) {
      Failures& f = it->second;
      // Failures during a block are not counted, so they do not lengthen it.
      if (now < f.blockedUntil) {
        blocked = true;
      } else {
        // A new window starts the count afresh but keeps the log times, so the pause between log
        // lines runs on.
        if (now - f.since >= kWindow) f = Failures{now, 0, {}, f.lastLogged, f.logged};
        // The failure that reaches the limit starts the block but is not marked blocked itself;
        // the 429 answers begin with the next one.
        if (++f.count >= kMaxFailures) {
          f.blockedUntil = now + kWindow;
          f.since = now;
          f.count = 0;
          lines.push_back("too many requests without the service key from " + outside(addr) +
                          ": its requests without the key are answered 429 for a minute");
        } else if (!everywhere && (!f.logged || now - f.lastLogged >= kRefusalLogEvery)) {
          f.logged = true;
          f.lastLogged = now;
          lines.push_back(
              "unauthorized request from " + outside(addr) + ": " + outside(head.method) + " " + outside(head.path) +
              (several ? " (more than one Authorization header or key parameter" : " (no or wrong service key") +
              "; further ones from this address are not logged for a minute)");
        }
      }
    }
  }
  for (const std::string& line : lines) log_(line);
  net::ServerResponse res;
  res.contentType = "text/plain; charset=utf-8";
  // A block comes before the other reasons: a request with two keys gets 429 during a block and
  // 400 otherwise.
  if (blocked) {
    res.status = 429;
    res.headers.push_back({"Retry-After", "60"});
    res.body = "too many requests\n";
  } else if (several) {
    res.status = 400;
    res.body = "more than one key in the request\n";
  } else {
    res.status = 401;
    res.headers.push_back({"WWW-Authenticate", "Bearer"});
    res.body = "unauthorized\n";
  }
  return res;
}

// Counts one failure against the budget of all addresses together (mu_ held); true while
// that budget is spent and for a minute after.
bool KeyCheck::countEverywhere(std::chrono::steady_clock::time_point now, std::vector<std::string>& lines) {
  if (now < everywhere_.blockedUntil) return true;
  if (now - everywhere_.since >= kWindow) everywhere_ = Failures{now, 0, {}, {}, false};
  if (++everywhere_.count < kMaxFailuresEverywhere) return false;
  // The failure that spends the budget is blocked too. Later ones return at the first line until
  // the minute is over, so one log line is written per block.
  everywhere_ = Failures{now, 0, now + kWindow, {}, false};
  lines.push_back("too many requests without the service key from all addresses together (" +
                  std::to_string(kMaxFailuresEverywhere) +
                  " in a minute): requests without the key are answered 429 for a minute, from every address");
  return true;
}

// Gives back the same server object, with the check installed unless the key is empty.
std::shared_ptr<net::HttpServer> guardWithKey(std::shared_ptr<net::HttpServer> inner, const std::string& key,
                                              std::function<void(const std::string&)> log,
                                              std::vector<std::string> keyFree) {
  if (key.empty()) return inner;
  // Shared because std::function may copy the hook; every copy must count in the same KeyCheck.
  auto check = std::make_shared<KeyCheck>(key, std::move(log));
  inner->checkHeads([check, keyFree = std::move(keyFree)](const net::ServerRequest& head) {
    for (const std::string& path : keyFree) {
      // Exact paths, for any method. They pass before the check, so requests to them are never
      // counted as failures.
      if (head.path == path) return std::optional<net::ServerResponse>();
    }
    return check->check(head);
  });
  return inner;
}

}  // namespace kolta::service
