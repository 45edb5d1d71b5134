/*
 * Asks Forgejo to mirror an outside Git repository and backs the mirror-repo command.
 * attachForgejoMirror binds the flags to a shared struct, and runMirror turns that struct and the
 * URL argument into a request. forgejoMirrorRepo sends the request as JSON and reads back the new
 * repository's names. Errors travel back as values through each step, and the success text is
 * written only after the reply has been read.
 */
#include "provision/forgejo_mirror.h"

#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "forgejo/forgejo_http.h"

namespace kolta {

// Keys come out in the order they are assigned, so moving a line changes the body, which the tests
// compare as exact text. Empty strings are sent too, not dropped.
std::string migrateRequestJson(const MigrateRepoRequest& req) {
  OrderedJson o;
  o["clone_addr"] = req.cloneAddr;
  o["repo_name"] = req.repoName;
  o["repo_owner"] = req.repoOwner;
  o["mirror"] = req.mirror;
  o["mirror_interval"] = req.mirrorInterval;
  o["private"] = req.isPrivate;
  return jsonText(o);
}

// The suffix goes before the last slash is searched for, once and with its case respected:
// ".../project.git" gives "project", "p.git.git" gives "p.git", and "project.GIT" stays whole.
// Text without a slash is used as it is, and a URL ending in "/" gives an empty name.
std::string inferRepoName(const std::string& remoteUrl) {
  std::string s = remoteUrl;
  if (endsWith(s, ".git")) s.resize(s.size() - 4);
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

Result<MigrateRepoResponse> forgejoMirrorRepo(const std::string& baseUrl, const std::string& token,
                                              const MigrateRepoRequest& req) {
  ForgejoClient api(trimRight(baseUrl, "/"), token, 30000);
  auto reply = api.fetch({.method = "POST", .path = {"repos/migrate"}, .body = migrateRequestJson(req)},
                         [](int status, const std::string& body) {
                           // Caught before below300, which would report the bare status, so that
                           // the commonest repeat run, mirroring the same repository twice, gets a
                           // plain message.
                           if (status == 409) return errorf("repository already exists on Forgejo");
                           return below300(status, body);
                         });
  if (!reply.ok()) return reply.err;
  auto parsed = parseJson(reply.value);
  if (!parsed.ok()) return wrap("parsing response", parsed.err);
  // Failures from here on share the "parsing response" prefix. They do not mean the mirror is
  // absent: Forgejo had already accepted the request, and only its reply could not be read.
  if (Error err = checkObject(parsed.value, "object")) return wrap("parsing response", err);
  MigrateRepoResponse out;  // null reads as an empty reply
  // A missing field leaves its string empty, so "{}" succeeds, but a value of the wrong type, such
  // as a number for html_url, is an error.
  if (Error err = readString(parsed.value, "full_name", out.fullName)) return wrap("parsing response", err);
  if (Error err = readString(parsed.value, "html_url", out.htmlUrl)) return wrap("parsing response", err);
  return out;
}

// --- command ---

namespace {

struct MirrorFlags {
  std::string host;
  std::string owner;
  std::string name;
  bool isPrivate = false;
  std::string interval;
};

// The owner part of the compiled-in default repository (the Sourcebot configuration's).
std::string defaultRepoOwner() {
  std::string repo = defaultRepo();
  size_t slash = repo.find('/');
  // "mirrors/widgets" gives "mirrors"; a value without a slash is returned whole.
  return slash == std::string::npos ? repo : repo.substr(0, slash);
}

// Nothing is sent until the token is resolved and the owner is known. The token comes first, so a
// run lacking both reports the token.
Error runMirror(const MirrorFlags& f, const std::string& remote) {
  auto token = resolveToken(f.host);
  if (!token.ok()) return token.err;
  std::string name = f.name.empty() ? inferRepoName(remote) : f.name;
  if (f.owner.empty()) return errorf("--owner is required");

  // Filled by position: URL, name and owner are all strings, so their order has to follow the
  // struct's fields. The literal true asks for a mirror that keeps following the remote, not a
  // one-time copy.
  MigrateRepoRequest req{remote, name, f.owner, true, f.interval, f.isPrivate};
  auto resp = forgejoMirrorRepo(forgejoBaseUrl(f.host), token.value, req);
  if (!resp.ok()) return resp.err;

  std::string out = strf("Mirrored: %s\n", resp.value.htmlUrl.c_str());
  out += strf("Add to sourcebot configmap: %s\n", quote(defaultRepoOwner() + "/" + name).c_str());
  cli::writeOut(out);
  return {};
}

const char kLongHelp[] =
    "Creates a mirrored repository in Forgejo that tracks an external Git URL.\n"
    "Forgejo polls the remote at --mirror-interval and syncs new commits automatically.\n"
    "The mirrored repo can then be added to Sourcebot's config for indexing.\n"
    "\n"
    "After mirroring, add the repo name to the 'repos' list in the sourcebot\n"
    "configmap section of deploy/sourcebot/values.yaml and apply it:\n"
    "  helm upgrade sourcebot deploy/sourcebot -n sourcebot -f deploy/sourcebot/values.yaml\n"
    "\n"
    "Examples:\n"
    "  kolta forgejo mirror-repo https://github.com/example/widgets.git --owner mirrors --name widgets\n"
    "  kolta forgejo mirror-repo https://gitlab.com/example/gadgets.git --owner mirrors --name gadgets --private";

}  // namespace

void attachForgejoMirror(cli::Command& forgejo) {
  auto* cmd = forgejo.add("mirror-repo <remote-url>", "Create a live Forgejo mirror of an external repository");
  cmd->longHelp = kLongHelp;
  cmd->args = cli::ArgRule::exactly(1);
  // Shared ownership keeps the struct alive: the flags hold plain pointers into it and the action
  // holds a copy of the pointer, so it lives as long as the action does, after this function has
  // returned.
  auto f = std::make_shared<MirrorFlags>();
  // args[0] exists because the exactly(1) rule above demands one argument.
  cmd->action = [f](cli::Command&, const std::vector<std::string>& args) { return runMirror(*f, args[0]); };
  cli::FlagSet& fs = cmd->flags();
  fs.addString("host", &f->host, defaultForgejoHost(), "Forgejo hostname");
  fs.addString("owner", &f->owner, "", "Forgejo owner for the new repo (required)");
  fs.addString("name", &f->name, "", "Repo name on Forgejo (default: inferred from URL)");
  fs.addBool("private", &f->isPrivate, false, "Make the mirrored repo private");
  // The interval is passed on to Forgejo as typed and is not checked here, so a bad one comes back
  // as Forgejo's error.
  fs.addString("mirror-interval", &f->interval, "8h0m0s", "How often to sync from the remote");
}

}  // namespace kolta
