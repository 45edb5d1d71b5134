// `kolta forgejo hook create|list`: the repository's webhook that feeds kolta's relay. One
// hook per relay URL: create updates the hook already posting to that URL, so running it
// again (a new secret, new events) never leaves two hooks giving each event two ids.
#include <algorithm>
#include <iostream>
#include <memory>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "forgejo/forgejo_http.h"

namespace kolta {
namespace {

// The events the relay reads; the Actions run events only where the server takes them.
const std::vector<std::string> kBaseEvents = {"issue_comment", "pull_request_comment", "pull_request_only"};
// Kept apart from kBaseEvents so that runCreate can send a second request without them and can
// name the ones the reply lacks.
const std::vector<std::string> kRunEvents = {"action_run_success", "action_run_failure", "action_run_recover"};

// Bound by both subcommands; list registers just host and repo, so url and secretFile stay empty
// there.
struct HookFlags {
  std::string host;
  std::string repo;
  std::string url;
  std::string secretFile;
};

struct Hook {
  int64_t id = 0;
  std::string url;
  std::vector<std::string> events;
  bool active = false;
};

// Serves the entries of a listing as well as the single hook a create or update answers with. If
// config stays null, url stays empty and cannot match in runCreate, which insists on a non-empty
// --url.
Result<Hook> decodeHook(const Json& v) {
  Hook h;
  if (!v.is_object()) return unmarshalError(v, "hook");
  if (Error e = readInt(v, "id", h.id)) return e;
  if (Error e = readBool(v, "active", h.active)) return e;
  const Json* config = nullptr;
  if (Error e = readObject(v, "config", config)) return e;
  if (config != nullptr) {
    if (Error e = readString(*config, "url", h.url)) return e;
  }
  const Json* events = nullptr;
  if (Error e = readArray(v, "events", events)) return e;
  if (events != nullptr) {
    for (const Json& ev : *events) {
      // An entry that is not a string is skipped, so it does not fail the whole hook.
      if (ev.is_string()) h.events.push_back(ev.get<std::string>());
    }
  }
  return h;
}

ApiPath hooksPath(const std::string& repo) { return {"repos", repoSegments(repo), "hooks"}; }

Result<std::vector<Hook>> listHooks(const ForgejoClient& client, const std::string& repo) {
  std::vector<Hook> hooks;
  // The callback appends to hooks page by page. One malformed entry makes the whole read fail, and
  // the hooks gathered until then are dropped.
  auto read = client.readPages({.path = hooksPath(repo), .query = {{"limit", "50"}}}, 0,
                               [&](const std::string& body) -> Result<PageRead> {
                                 Result<Json> page = parseJson(body);
                                 if (!page.ok()) return wrap("parsing response", page.err);
                                 if (!page.value.is_array()) {
                                   return wrap("parsing response", unmarshalError(page.value, "a list of hooks"));
                                 }
                                 for (const Json& item : page.value) {
                                   Result<Hook> h = decodeHook(item);
                                   if (!h.ok()) return wrap("parsing response", h.err);
                                   hooks.push_back(std::move(h.value));
                                 }
                                 // The callback never asks to stop early: the hook runCreate looks
                                 // for may be on a later page, and overlooking it would lead to a
                                 // second hook for the same URL.
                                 return PageRead{.items = page.value.size(), .total = std::nullopt, .enough = false};
                               });
  if (!read.ok()) return read.err;
  return hooks;
}

Result<std::string> readHookSecret(const std::string& path) {
  Result<std::string> data = readPrivateFile(path, 65536);
  if (!data.ok()) return wrap("hook secret", data.err);
  // Without a newline, find gives npos and substr keeps the whole text. A file holding "abc
  // \nnote" yields "abc"; one that starts with a blank line yields an empty secret and is refused
  // below, even if text follows.
  std::string secret = trimSpace(data.value.substr(0, data.value.find('\n')));
  if (secret.empty()) return errorf("hook secret: the first line of " + path + " is empty");
  return secret;
}

// Builds the body for both requests; just the type is limited to creation. An update therefore
// also sends the secret and the event list afresh, and asks for an inactive hook to be made active
// again.
std::string hookBody(const std::string& url, const std::string& secret, const std::vector<std::string>& events,
                     bool create) {
  OrderedJson body = OrderedJson::object();
  if (create) body["type"] = "forgejo";
  body["config"] = {{"url", url}, {"content_type", "json"}, {"secret", secret}};
  body["events"] = events;
  body["active"] = true;
  return jsonText(body);
}

// Whether the server refused the request for what it asked, not for who asked.
bool refusedAsAsked(const Error& err) {
  // The status is recognised by its text in the error message, so this depends on the client's
  // wording "HTTP 400" or "HTTP 422". A 401 or 403 does not match and is not retried.
  const std::string& m = err.message();
  return m.find("HTTP 400") != std::string::npos || m.find("HTTP 422") != std::string::npos;
}

// Flags, repository name, secret and token are checked before the first request, so a mistake in
// them leaves the server's hooks unchanged. After that the order is list, send, then report from
// the reply.
Error runCreate(const HookFlags& f) {
  if (f.url.empty())
    return errorf("--url is required: the relay's webhook URL, e.g. https://relay.example.org/forgejo");
  if (f.secretFile.empty()) return errorf("--secret-file is required: the file the relay reads its secret from");
  if (Error e = checkRepo(f.repo)) return e;
  Result<std::string> secret = readHookSecret(f.secretFile);
  if (!secret.ok()) return secret.err;
  Result<std::string> token = resolveToken(f.host);
  if (!token.ok()) return token.err;
  ForgejoClient client(forgejoBaseUrl(f.host), token.value, 30000);
  Result<std::vector<Hook>> hooks = listHooks(client, f.repo);
  if (!hooks.ok()) return wrap("listing hooks", hooks.err);
  // Points into hooks.value, which must stay alive and unmodified until the last use of existing
  // in the messages below.
  const Hook* existing = nullptr;
  for (const Hook& h : hooks.value) {
    // The comparison is exact: a URL that differs by a trailing slash counts as another hook. If
    // several hooks have this URL, the last one listed is updated and the others stay as they are.
    if (h.url == f.url) existing = &h;
  }
  std::vector<std::string> events = kBaseEvents;
  events.insert(events.end(), kRunEvents.begin(), kRunEvents.end());
  // Chooses by existing: PATCH on that hook's id, or POST on the collection. The event list is a
  // parameter because the call may be made twice.
  auto send = [&](const std::vector<std::string>& ev) -> Result<std::string> {
    if (existing != nullptr) {
      return client.fetch({.method = "PATCH",
                           .path = {"repos", repoSegments(f.repo), "hooks", existing->id},
                           .body = hookBody(f.url, secret.value, ev, false)});
    }
    return client.fetch({.method = "POST", .path = hooksPath(f.repo), .body = hookBody(f.url, secret.value, ev, true)});
  };
  Result<std::string> reply = send(events);
  // Some servers may refuse the request over the run events, so it is repeated once with the base
  // events alone. The second reply replaces the first; if both fail, the second error is the one
  // reported.
  if (!reply.ok() && refusedAsAsked(reply.err)) reply = send(kBaseEvents);
  if (!reply.ok()) return wrap(existing != nullptr ? "updating the hook" : "creating the hook", reply.err);
  Result<Json> parsed = parseJson(reply.value);
  if (!parsed.ok()) return wrap("parsing response", parsed.err);
  // What is printed comes from the server's reply and not from the request, since a server can
  // accept the request and still leave events out.
  Result<Hook> made = decodeHook(parsed.value);
  if (!made.ok()) return wrap("parsing response", made.err);
  std::cout << (existing != nullptr ? "updated" : "created") << " hook " << made.value.id << " of " << f.repo << ": "
            << f.url << "\n";
  std::cout << "events: " << join(made.value.events, ", ") << "\n";
  // If the reply has action_run_success but neither of the other run events, missing becomes
  // action_run_failure and action_run_recover. When the reply has none of the three, all are
  // named. The command still succeeds, with a note.
  std::set<std::string> taken(made.value.events.begin(), made.value.events.end());
  std::vector<std::string> missing;
  for (const std::string& e : kRunEvents) {
    if (taken.count(e) == 0) missing.push_back(e);
  }
  if (!missing.empty()) {
    std::cout << "note: this server did not take the Actions run events (" << join(missing, ", ")
              << ") through its API: tick them in the hook's settings in the web interface, "
                 "or CI results will not reach the agents\n";
  }
  return Error();
}

// Needs neither --url nor --secret-file. A repository without hooks is a success with a message of
// its own.
Error runList(const HookFlags& f) {
  if (Error e = checkRepo(f.repo)) return e;
  Result<std::string> token = resolveToken(f.host);
  if (!token.ok()) return token.err;
  ForgejoClient client(forgejoBaseUrl(f.host), token.value, 30000);
  Result<std::vector<Hook>> hooks = listHooks(client, f.repo);
  if (!hooks.ok()) return wrap("listing hooks", hooks.err);
  if (hooks.value.empty()) {
    std::cout << "No hooks.\n";
    return Error();
  }
  for (const Hook& h : hooks.value) {
    // Four tab-separated fields per hook; the events are joined by a comma without a space so that
    // they stay one field.
    std::cout << h.id << "\t" << (h.active ? "active" : "inactive") << "\t" << h.url << "\t" << join(h.events, ",")
              << "\n";
  }
  return Error();
}

}  // namespace

void attachForgejoHook(cli::Command& forgejo) {
  auto* group = forgejo.add("hook", "Manage the repository webhook that feeds kolta's relay");
  // The flag set gets raw pointers to these fields, and the action runs after this function has
  // returned. The shared pointer captured by the action keeps them alive.
  auto cf = std::make_shared<HookFlags>();
  auto* create = group->add("create", "Create or update the repository's webhook to kolta's relay");
  create->longHelp =
      "Makes the repository's Forgejo webhook to the relay (content type JSON, signed with\n"
      "the secret, the events kolta reads: issue and pull-request comments, pull requests,\n"
      "and Actions runs where the server takes them), or updates the hook that already\n"
      "posts to that URL. Needs a token that may administer the repository.\n"
      "\n"
      "Examples:\n"
      "  kolta forgejo hook create --repo team/app --url https://relay.example.org/forgejo \\\n"
      "    --secret-file /etc/kolta/hook-secret";
  create->args = cli::ArgRule::noArgs();
  cli::FlagSet& cfs = create->flags();
  cfs.addString("host", &cf->host, defaultForgejoHost(), "Forgejo hostname");
  cfs.addString("repo", &cf->repo, defaultRepo(), "repo in owner/name form");
  // The empty default stands for "not given"; runCreate is what enforces the requirement, as it
  // does for --secret-file.
  cfs.addString("url", &cf->url, "", "the relay's webhook URL, ending in /forgejo (required)");
  cfs.addString("secret-file", &cf->secretFile, "",
                "file whose first line is the hook's secret, the relay's --secret-file (required)");
  cfs.markFilePath("secret-file");
  create->action = [cf](cli::Command&, const std::vector<std::string>&) { return runCreate(*cf); };

  // A separate object, so the host and repo bindings of list do not write to the fields that
  // create uses.
  auto lf = std::make_shared<HookFlags>();
  auto* list = group->add("list", "List the repository's webhooks");
  list->args = cli::ArgRule::noArgs();
  list->flags().addString("host", &lf->host, defaultForgejoHost(), "Forgejo hostname");
  list->flags().addString("repo", &lf->repo, defaultRepo(), "repo in owner/name form");
  list->action = [lf](cli::Command&, const std::vector<std::string>&) { return runList(*lf); };
}

}  // namespace kolta
