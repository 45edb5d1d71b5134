/*
 * Asks a Sourcebot server for its repository list or for search hits, and prints the answer as
 * text or JSON. A command action resolves the token first, then sourcebotListRepos or
 * sourcebotSearch sends the request through sourcebotCall and hands the body to a decoder that
 * fills plain structs. The formatters and JSON builders read only those structs, so a server field
 * that no decoder copies can't reach the output. Errors travel back as values through each step,
 * and nothing is written unless every earlier step succeeded. attachCodesearch ties the flags to
 * the two actions.
 */
#include "codesearch/codesearch.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "net/http_client.h"

namespace kolta {

// Keys come out in the order they are assigned here. With the search command's default limits (5
// matches, 0 context, 10 files) and no --repo, the query q gives
// {"query":"q","matches":5,"maxFileCount":10}: a zero limit is not sent as 0, its key is left out
// and the server decides.
std::string searchRequestJson(const SourcebotSearchRequest& req) {
  OrderedJson o;
  o["query"] = req.query;
  if (!req.repos.empty()) o["repos"] = req.repos;
  if (req.matches != 0) o["matches"] = req.matches;
  if (req.contextLines != 0) o["contextLines"] = req.contextLines;
  if (req.maxFileCount != 0) o["maxFileCount"] = req.maxFileCount;
  return jsonText(o);
}

// --- decoding ---

namespace {

// {"lineNumber": n} under key.
Error readLineNumber(const Json& obj, const char* key, int64_t& out) {
  // pos still being null after a successful read means there is no object to look into. out then
  // keeps the caller's value, which is 0 for both callers in decodeChunk.
  const Json* pos = nullptr;
  if (Error err = readObject(obj, key, pos)) return err;
  if (pos != nullptr) return readInt(*pos, "lineNumber", out);
  return {};
}

Error decodeChunk(const Json& c, SourcebotChunk& out) {
  if (Error err = readString(c, "content", out.content)) return err;
  if (Error err = readLineNumber(c, "contentStart", out.contentStartLine)) return err;
  const Json* ranges = nullptr;
  if (Error err = readArray(c, "matchRanges", ranges)) return err;
  if (ranges != nullptr) {
    for (const auto& r : *ranges) {
      // Declared inside the loop so that each range starts again from 0. A null range, or one
      // without a start, still adds an entry, which keeps the list as long as the server's: [null,
      // {"start": {"lineNumber": 9}}] becomes {0, 9}.
      int64_t line = 0;
      if (!r.is_null()) {
        if (!r.is_object()) return typeError(r, "matchRanges", "object");
        if (Error err = readLineNumber(r, "start", line)) return err;
      }
      out.matchStartLines.push_back(line);
    }
  }
  return {};
}

// Stops at the first field of a wrong type and returns that error, leaving out half filled; the
// callers above it drop the whole response in that case.
Error decodeFile(const Json& f, SourcebotFile& out) {
  const Json* name = nullptr;
  if (Error err = readObject(f, "fileName", name)) return err;
  if (name != nullptr) {
    if (Error err = readString(*name, "text", out.fileName)) return err;
  }
  if (Error err = readString(f, "repository", out.repository)) return err;
  if (Error err = readString(f, "language", out.language)) return err;
  if (Error err = readString(f, "webUrl", out.webUrl)) return err;
  const Json* branches = nullptr;
  if (Error err = readArray(f, "branches", branches)) return err;
  if (branches != nullptr) {
    for (const auto& b : *branches) {
      // A null branch becomes an empty string instead of being skipped, so positions in the list
      // still match the reply. Anything else that is not a string is an error.
      if (b.is_null()) {
        out.branches.emplace_back();
      } else if (b.is_string()) {
        out.branches.push_back(b.get<std::string>());
      } else {
        return typeError(b, "branches", "string");
      }
    }
  }
  const Json* chunks = nullptr;
  if (Error err = readArray(f, "chunks", chunks)) return err;
  if (chunks != nullptr) {
    for (const auto& c : *chunks) {
      SourcebotChunk chunk;
      if (!c.is_null()) {
        if (!c.is_object()) return typeError(c, "chunks", "object");
        if (Error err = decodeChunk(c, chunk)) return err;
      }
      out.chunks.push_back(std::move(chunk));
    }
  }
  return {};
}

// A body of just null counts as an empty response, while a top-level array or number fails in
// checkObject. Without the early return null would have to pass that check too.
Error decodeSearchResponse(const Json& v, SourcebotSearchResponse& out) {
  if (v.is_null()) return {};
  if (Error err = checkObject(v, "object")) return err;
  const Json* files = nullptr;
  if (Error err = readArray(v, "files", files)) return err;
  if (files != nullptr) {
    for (const auto& f : *files) {
      SourcebotFile file;
      if (!f.is_null()) {
        if (!f.is_object()) return typeError(f, "files", "object");
        if (Error err = decodeFile(f, file)) return err;
      }
      out.files.push_back(std::move(file));
    }
  }
  if (Error err = readBool(v, "isSearchExhaustive", out.isSearchExhaustive)) return err;
  const Json* stats = nullptr;
  if (Error err = readObject(v, "stats", stats)) return err;
  // The counters live one level down in the reply but flat in the struct. When stats is missing
  // they stay 0, which can't be told apart from a server that counted nothing.
  if (stats != nullptr) {
    if (Error err = readInt(*stats, "totalMatchCount", out.totalMatchCount)) return err;
    if (Error err = readInt(*stats, "actualMatchCount", out.actualMatchCount)) return err;
    if (Error err = readInt(*stats, "fileCount", out.fileCount)) return err;
    if (Error err = readInt(*stats, "duration", out.duration)) return err;
  }
  return {};
}

Error decodeRepo(const Json& r, SourcebotRepo& out) {
  if (Error err = readInt(r, "repoId", out.repoId)) return err;
  if (Error err = readString(r, "repoName", out.repoName)) return err;
  if (Error err = readString(r, "repoDisplayName", out.repoDisplayName)) return err;
  if (Error err = readString(r, "codeHostType", out.codeHostType)) return err;
  if (Error err = readString(r, "webUrl", out.webUrl)) return err;
  return readString(r, "indexedAt", out.indexedAt);
}

}  // namespace

// Fails in two ways, on text that is not JSON and on JSON of the wrong shape. The caller gets
// either a full record or an error, never the partly decoded one.
Result<SourcebotSearchResponse> parseSearchResponse(const std::string& body) {
  auto parsed = parseJson(body);
  if (!parsed.ok()) return parsed.err;
  SourcebotSearchResponse out;
  if (Error err = decodeSearchResponse(parsed.value, out)) return err;
  return out;
}

Result<std::vector<SourcebotRepo>> parseRepoList(const std::string& body) {
  auto parsed = parseJson(body);
  if (!parsed.ok()) return parsed.err;
  std::vector<SourcebotRepo> repos;
  // readRecords walks the list and hands over one record at a time. A repository is appended only
  // after all its fields were read, and an error from the lambda comes back as err, so the list
  // built so far is discarded.
  Error err = readRecords(parsed.value, "repository", [&](const Json& r) {
    SourcebotRepo repo;
    if (Error e = decodeRepo(r, repo)) return e;
    repos.push_back(std::move(repo));
    return Error();
  });
  if (err) return err;
  return repos;
}

// --- requests ---

namespace {

// 15 seconds, used for the repository list and for searches alike.
constexpr long kSourcebotTimeoutMs = 15000;

// The reply body for a status below 300, else the Sourcebot failure.
Result<std::string> sourcebotCall(const net::Request& req) {
  net::HttpClient http(kSourcebotTimeoutMs);
  auto r = http.send(req);
  if (!r.ok()) return r.err;
  // Redirect statuses that get this far count as failures as well. The server's own text goes into
  // the message with its outer white space trimmed, so a 401 with the body " bad key\n" reads
  // "Sourcebot returned HTTP 401: bad key".
  if (r.value.status >= 300) {
    return errorf(strf("Sourcebot returned HTTP %d: %s", r.value.status, trimSpace(r.value.body).c_str()));
  }
  return std::move(r.value.body);
}

}  // namespace

// baseUrl must come without a trailing slash, since the path added to it starts with one. Failures
// from sourcebotCall pass through unchanged, and only decoding errors get the "parsing response"
// prefix, which tells a bad reply from a failed call.
Result<std::vector<SourcebotRepo>> sourcebotListRepos(const std::string& baseUrl, const std::string& token) {
  net::Request req;
  req.method = "GET";
  req.url = baseUrl + "/api/repos";
  req.headers = {{"X-Sourcebot-Api-Key", token}};
  auto body = sourcebotCall(req);
  if (!body.ok()) return body.err;
  auto repos = parseRepoList(body.value);
  if (!repos.ok()) return wrap("parsing response", repos.err);
  return repos;
}

// Same error rules as sourcebotListRepos. The request differs in carrying a JSON body, so it also
// names its content type.
Result<SourcebotSearchResponse> sourcebotSearch(const std::string& baseUrl, const std::string& token,
                                                const SourcebotSearchRequest& req) {
  net::Request r;
  r.method = "POST";
  r.url = baseUrl + "/api/search";
  r.headers = {{"X-Sourcebot-Api-Key", token}, {"Content-Type", "application/json"}};
  r.body = searchRequestJson(req);
  r.hasBody = true;
  auto body = sourcebotCall(r);
  if (!body.ok()) return body.err;
  auto resp = parseSearchResponse(body.value);
  if (!resp.ok()) return wrap("parsing response", resp.err);
  return resp;
}

// --- output ---

OrderedJson repoListJson(const std::vector<SourcebotRepo>& repos) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  OrderedJson out = OrderedJson::array();
  for (const auto& r : repos) {
    out.push_back({{"repoId", r.repoId},
                   {"repoName", r.repoName},
                   {"repoDisplayName", r.repoDisplayName},
                   {"codeHostType", r.codeHostType},
                   {"webUrl", r.webUrl},
                   {"indexedAt", r.indexedAt}});
  }
  return out;
}

namespace {

// Puts back the nesting that readLineNumber took apart: 7 becomes {"lineNumber": 7}.
OrderedJson lineNumber(int64_t line) { return {{"lineNumber", line}}; }

// Ranges hold only their start line, because decodeChunk keeps nothing else of them. Match lines
// {9, 3} come out as two ranges in that same order.
OrderedJson chunkJson(const SourcebotChunk& c) {
  OrderedJson ranges = OrderedJson::array();
  for (int64_t line : c.matchStartLines) ranges.push_back({{"start", lineNumber(line)}});
  return {{"content", c.content}, {"contentStart", lineNumber(c.contentStartLine)}, {"matchRanges", ranges}};
}

OrderedJson fileJson(const SourcebotFile& f) {
  OrderedJson chunks = OrderedJson::array();
  for (const auto& c : f.chunks) chunks.push_back(chunkJson(c));
  return {{"fileName", {{"text", f.fileName}}},
          {"repository", f.repository},
          {"language", f.language},
          {"webUrl", f.webUrl},
          {"branches", f.branches},
          {"chunks", chunks}};
}

}  // namespace

// Mirrors decodeSearchResponse: a field added there must be added here to show up under --json.
// Fields the server left out appear with their zero values, and duration stays in nanoseconds,
// unlike in the text form.
OrderedJson searchResultsJson(const SourcebotSearchResponse& resp) {
  OrderedJson files = OrderedJson::array();
  for (const auto& f : resp.files) files.push_back(fileJson(f));
  return {{"files", files},
          {"isSearchExhaustive", resp.isSearchExhaustive},
          {"stats",
           {{"totalMatchCount", resp.totalMatchCount},
            {"actualMatchCount", resp.actualMatchCount},
            {"fileCount", resp.fileCount},
            {"duration", resp.duration}}}};
}

// Names are padded to 50 characters and followed by two blanks, so the addresses line up for names
// up to that length. A repository without a web address keeps the padding at the end of its line.
std::string formatRepoList(const std::vector<SourcebotRepo>& repos) {
  if (repos.empty()) return "No repositories indexed.\n";
  std::string out;
  for (const auto& r : repos) out += padRight(r.repoName, 50) + "  " + r.webUrl + "\n";
  return out;
}

// An empty file list returns before the header and the statistics, whatever the counters say and
// even when withStats is set. The header's counts are the server's totals, so "12 match(es) across
// 7 file(s)" may stand above only two files.
std::string formatSearchResults(const SourcebotSearchResponse& resp, bool withStats) {
  if (resp.files.empty()) return "No results.\n";
  std::string out = strf("# %lld match(es) across %lld file(s)", static_cast<long long>(resp.totalMatchCount),
                         static_cast<long long>(resp.fileCount));
  // isSearchExhaustive starts as false, so a reply without that key is reported as truncated too.
  if (!resp.isSearchExhaustive) out += " (results truncated — use --files or narrow your query)";
  out += "\n\n";
  for (const auto& f : resp.files) {
    out += "## " + f.fileName + "  [" + f.repository + "]";
    if (!f.language.empty()) out += "  (" + f.language + ")";
    out += "\n";
    if (!f.webUrl.empty()) out += "   " + f.webUrl + "\n";
    for (const auto& c : f.chunks) {
      // Takes the first match in the order received, not the lowest line: {6, 2} prints L6. A
      // chunk without ranges falls back to the line its content starts on.
      int64_t line = c.matchStartLines.empty() ? c.contentStartLine : c.matchStartLines.front();
      // Works on a copy because the response is const. Only newlines at the end go: "first\n\n\n"
      // prints as "first", while "inner\n\nkept" keeps its blank line. Later lines of a chunk get
      // no indent or number of their own.
      std::string content = c.content;
      while (!content.empty() && content.back() == '\n') content.pop_back();
      out += strf("   L%lld: ", static_cast<long long>(line)) + content + "\n";
    }
    out += "\n";
  }
  if (withStats) {
    // The division turns nanoseconds into whole milliseconds and drops the rest: 1999999 shows as
    // 1ms, and anything below 1000000 as 0ms. The casts are there because %lld needs long long,
    // and int64_t is a different type on some platforms.
    out += strf("# stats: %zu files shown / %lld total, %lld matches, %lldms, exhaustive=%s\n", resp.files.size(),
                static_cast<long long>(resp.fileCount), static_cast<long long>(resp.totalMatchCount),
                static_cast<long long>(resp.duration / 1000000), boolText(resp.isSearchExhaustive));
  }
  return out;
}

// --- commands ---

namespace {

// The group's flag, which both commands read.
struct CodesearchGroupFlags {
  std::string host;
};

struct CodesearchReposFlags {
  bool asJson = false;
};

// The initial numbers repeat the defaults passed to addInt in attachCodesearch. Change both
// together, or the struct and the help text will disagree.
struct CodesearchSearchFlags {
  std::vector<std::string> repos;
  int matches = 5;
  int context = 0;
  int files = 10;
  bool stats = false;
  bool asJson = false;
};

// The token is resolved before anything is sent, so a token error ends the command without a
// network call.
Error runRepos(const CodesearchGroupFlags& g, const CodesearchReposFlags& f) {
  auto token = resolveSourcebotToken();
  if (!token.ok()) return token.err;
  auto repos = sourcebotListRepos("https://" + g.host, token.value);
  if (!repos.ok()) return repos.err;
  // The JSON text needs its closing newline added, while formatRepoList already ends its lines.
  cli::writeOut(f.asJson ? jsonText(repoListJson(repos.value), 2) + "\n" : formatRepoList(repos.value));
  return {};
}

Error runSearch(const CodesearchGroupFlags& g, const CodesearchSearchFlags& f, const std::string& query) {
  auto token = resolveSourcebotToken();
  if (!token.ok()) return token.err;
  // The values are matched by position: the three numbers are matches, contextLines and
  // maxFileCount. Swapping two of them would still compile and quietly send the wrong limits.
  SourcebotSearchRequest req{query, f.repos, f.matches, f.context, f.files};
  auto resp = sourcebotSearch("https://" + g.host, token.value, req);
  if (!resp.ok()) return resp.err;
  // --stats matters only for the text form, since the JSON form includes the statistics in any
  // case.
  cli::writeOut(f.asJson ? jsonText(searchResultsJson(resp.value), 2) + "\n"
                         : formatSearchResults(resp.value, f.stats));
  return {};
}

// Backslashes are doubled for the C++ literal, so func\\s+ is shown to the user as func\s+.
const char kSearchLongHelp[] =
    "Search code across repositories indexed by Sourcebot (Zoekt).\n"
    "Token is read from SOURCEBOT_TOKEN or ~/.config/kolta/sourcebot-token.\n"
    "\n"
    "QUERY SYNTAX (Zoekt)\n"
    "\n"
    "  Literal text search (case-insensitive by default):\n"
    "    handleWakeup\n"
    "    \"failed to register\"            (quoted for exact phrase)\n"
    "\n"
    "  Case-sensitive search:\n"
    "    case:yes SlotConfig\n"
    "\n"
    "  Regular expressions (RE2 syntax):\n"
    "    func\\s+\\w+Handler\n"
    "    /api/v[0-9]+/\n"
    "\n"
    "  Restrict by file path:\n"
    "    f:_test\\.go$ timeout          (regex on file path)\n"
    "    f:^cmd/ flag\n"
    "\n"
    "  Restrict by language:\n"
    "    lang:go context.WithTimeout\n"
    "    lang:python asyncio\n"
    "\n"
    "  Symbol/identifier search (indexed definitions):\n"
    "    sym:NewDispatcher                (exact symbol name)\n"
    "    sym:resolve                      (prefix match)\n"
    "\n"
    "  Restrict by repository (can also use --repo flag):\n"
    "    repo:kolta dispatcher\n"
    "\n"
    "  Boolean operators:\n"
    "    foo AND bar\n"
    "    foo OR bar\n"
    "    foo -bar                         (exclude bar)\n"
    "    retry -(lang:markdown)\n"
    "\n"
    "  Combined examples:\n"
    "    lang:go f:internal/ sym:Serve\n"
    "    repo:kolta case:yes \"TODO(\"\n"
    "    lang:typescript -f:test fetch(\n"
    "\n"
    "EXAMPLES\n"
    "  kolta codesearch search \"connection refused\"\n"
    "  kolta codesearch search --repo forgejo.example.internal/qrvl/kolta dispatcher\n"
    "  kolta codesearch search \"lang:go sym:HandleWakeup\"\n"
    "  kolta codesearch search --matches 20 --files 30 retry\n"
    "  kolta codesearch search --context 5 \"panic(\"\n"
    "  kolta codesearch search --stats \"lang:yaml f:deploy/ image:\"";

}  // namespace

void attachCodesearch(cli::Command& root) {
  auto* cs = root.add("codesearch", "Search code via Sourcebot");
  // The flag set gets raw pointers into this struct, and the actions run after this function has
  // returned. Both lambdas hold a shared_ptr copy, which keeps the struct alive for as long as the
  // actions exist.
  auto group = std::make_shared<CodesearchGroupFlags>();
  cs->persistentFlags().addString("host", &group->host, defaultSourcebotHost(), "Sourcebot hostname");

  auto* repos = cs->add("repos", "List repositories indexed by Sourcebot");
  repos->args = cli::ArgRule::noArgs();
  auto rf = std::make_shared<CodesearchReposFlags>();
  repos->action = [group, rf](cli::Command&, const std::vector<std::string>&) { return runRepos(*group, *rf); };
  repos->flags().addBool("json", &rf->asJson, false, "print the repositories as a JSON list");

  auto* search = cs->add("search <query>", "Search code across indexed repositories");
  search->longHelp = kSearchLongHelp;
  // Makes args[0] in the action below valid. A query of several words has to be quoted in the
  // shell to arrive as one argument.
  search->args = cli::ArgRule::exactly(1);
  auto f = std::make_shared<CodesearchSearchFlags>();
  search->action = [group, f](cli::Command&, const std::vector<std::string>& args) {
    return runSearch(*group, *f, args[0]);
  };
  cli::FlagSet& fs = search->flags();
  fs.addStringArray("repo", &f->repos, "restrict search to this repo (may be repeated)");
  // An explicit 0 for matches, context or files takes that key out of the request, as
  // searchRequestJson skips zeros.
  fs.addInt("matches", &f->matches, 5, "max matching chunks per file");
  fs.addInt("context", &f->context, 0, "lines of context around each match");
  fs.addInt("files", &f->files, 10, "max number of files to return");
  fs.addBool("stats", &f->stats, false, "print search statistics (match count, duration, exhaustiveness)");
  fs.addBool("json", &f->asJson, false, "print the search reply as JSON (statistics included)");
}

}  // namespace kolta
