/*
 * Translates between Forgejo's JSON replies and the plain records the commands use. Decoding
 * parses the text, checks the outer shape, then runs one reader per field and stops at the first
 * error. Two generic helpers handle lists, one for bare arrays and one for arrays wrapped in an
 * object, and both take the element decoder as a parameter. A JSON null is accepted as "nothing
 * given" at the top level and for list elements, leaving defaults in place. The toJson overloads
 * go the other way and write the records back under the API's key names.
 */
#include "forgejo/records.h"

#include "base/format.h"

namespace kolta {
namespace {

// Reads obj[outer][inner]. When readObject yields no inner object, the call succeeds and out keeps
// the value it had.
Error readNestedString(const Json& obj, const char* outer, const char* inner, std::string& out) {
  const Json* sub = nullptr;
  if (Error e = readObject(obj, outer, sub)) return e;
  if (sub == nullptr) return Error();
  return readString(*sub, inner, out);
}

// Runs each step until one fails.
template <class... Steps>
Error firstError(Steps&&... steps) {
  // The fold runs the steps from left to right, and once err is set the rest are not called. That
  // is why callers pass lambdas instead of finished results. Fields read before the failing step
  // stay written in the record.
  Error err;
  ((err ? void() : void(err = steps())), ...);
  return err;
}

// Parses text and checks that it is an object (or null, which decodes to nothing).
Error parseObject(std::string_view text, Json& doc, const char* type) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return parsed.err;
  // doc is assigned only after a successful parse; the shape check then works on the stored value,
  // so doc may hold a non-object when an error is returned.
  doc = std::move(parsed.value);
  return checkObject(doc, type);
}

Error valueTypeError(const Json& v, const char* type) {
  return unmarshalError(v, std::string("value of type ") + type);
}

// Parses text as a list (null is an empty list) and decodes each element.
template <class T, class Fn>
Error decodeList(std::string_view text, std::vector<T>& out, const char* type, Fn decodeOne) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return parsed.err;
  const Json& doc = parsed.value;
  // Cleared only once the text has parsed: a syntax error leaves the caller's old list in place,
  // while a wrong shape leaves it empty.
  out.clear();
  if (doc.is_null()) return Error();
  if (!doc.is_array()) return valueTypeError(doc, type);
  for (const Json& el : doc) {
    T item;
    // A null element still adds a default record, so the result has as many entries as the JSON
    // array.
    if (!el.is_null()) {
      if (!el.is_object()) return valueTypeError(el, type);
      // An error ends the whole decoding, with the elements before it already in out; callers must
      // look at the error before using the list.
      if (Error e = decodeOne(el, item)) return e;
    }
    out.push_back(std::move(item));
  }
  return Error();
}

Error issueFrom(const Json& o, IssueResponse& r) {
  return firstError([&] { return readInt(o, "number", r.number); }, [&] { return readString(o, "title", r.title); },
                    [&] { return readString(o, "state", r.state); }, [&] { return readString(o, "body", r.body); },
                    [&] { return readNestedString(o, "user", "login", r.userLogin); },
                    [&] { return readTime(o, "created_at", r.createdAt); },
                    [&] { return readString(o, "html_url", r.htmlUrl); });
}

Error commentFrom(const Json& o, IssueComment& c) {
  return firstError([&] { return readInt(o, "id", c.id); }, [&] { return readString(o, "body", c.body); },
                    [&] { return readNestedString(o, "user", "login", c.userLogin); },
                    [&] { return readTime(o, "created_at", c.createdAt); });
}

// The author and both branch names sit one level down in the reply (user.login, head.ref,
// base.ref) and are flattened into plain strings here.
Error pullFrom(const Json& o, PullRequest& p) {
  return firstError([&] { return readInt(o, "number", p.number); }, [&] { return readString(o, "title", p.title); },
                    [&] { return readString(o, "state", p.state); }, [&] { return readString(o, "body", p.body); },
                    [&] { return readString(o, "html_url", p.htmlUrl); },
                    [&] { return readNestedString(o, "user", "login", p.userLogin); },
                    [&] { return readNestedString(o, "head", "ref", p.headRef); },
                    [&] { return readNestedString(o, "base", "ref", p.baseRef); },
                    [&] { return readTime(o, "created_at", p.createdAt); });
}

// Runs name their times "created" and "updated", without the "_at" that issues, comments and pull
// requests use, so the keys cannot be shared with the decoders above.
Error runFrom(const Json& o, WorkflowRun& r) {
  return firstError(
      [&] { return readInt(o, "id", r.id); }, [&] { return readInt(o, "index_in_repo", r.indexInRepo); },
      [&] { return readString(o, "prettyref", r.prettyRef); }, [&] { return readString(o, "title", r.title); },
      [&] { return readString(o, "status", r.status); }, [&] { return readString(o, "event", r.event); },
      [&] { return readString(o, "html_url", r.htmlUrl); }, [&] { return readTime(o, "created", r.created); },
      [&] { return readTime(o, "updated", r.updated); });
}

Error taskFrom(const Json& o, CiTask& t) {
  return firstError([&] { return readInt(o, "id", t.id); }, [&] { return readString(o, "name", t.name); },
                    [&] { return readInt(o, "run_number", t.runNumber); },
                    [&] { return readString(o, "head_branch", t.headBranch); },
                    [&] { return readString(o, "status", t.status); },
                    [&] { return readString(o, "display_title", t.displayTitle); });
}

Error workflowFileFrom(const Json& o, WorkflowFile& f) {
  return firstError([&] { return readString(o, "name", f.name); }, [&] { return readString(o, "path", f.path); });
}

// {"workflow_runs": [...], "total_count": N}: the list under the key, each element decoded
// by fn, and the whole list's length when total is wanted and the reply gives it.
template <class T, class Fn>
Error decodeWrapped(std::string_view text, std::vector<T>& out, const char* type, Fn fn,
                    std::optional<int64_t>* total) {
  Json doc;
  // Both outputs are reset before parsing, so unlike decodeList even a syntax error leaves no old
  // entries or count behind.
  out.clear();
  if (total != nullptr) total->reset();
  if (Error e = parseObject(text, doc, "listing")) return e;
  if (doc.is_null()) return Error();
  auto count = doc.find("total_count");
  // The count is optional information: one that is missing or not an integer, such as the string
  // "12", leaves total empty and raises no error.
  if (total != nullptr && count != doc.end() && count->is_number_integer()) *total = count->get<int64_t>();
  auto it = doc.find("workflow_runs");
  // A missing or null list counts as empty and succeeds; total may already have been set from the
  // same reply.
  if (it == doc.end() || it->is_null()) return Error();
  if (!it->is_array()) return unmarshalError(*it, std::string("field workflow_runs of type ") + type);
  for (const Json& el : *it) {
    T item;
    // Elements follow the rule of decodeList: null gives a default record, and anything else that
    // is not an object stops the decoding.
    if (!el.is_null()) {
      if (!el.is_object()) return unmarshalError(el, std::string("field workflow_runs of type ") + type);
      if (Error e = fn(el, item)) return e;
    }
    out.push_back(std::move(item));
  }
  return Error();
}

}  // namespace

// A reply of null succeeds without touching out, so pass a freshly made record if leftovers from
// an earlier use would matter. The other single-record decoders behave the same way.
Error decodeIssue(std::string_view text, IssueResponse& out) {
  Json doc;
  if (Error e = parseObject(text, doc, "issue")) return e;
  return doc.is_null() ? Error() : issueFrom(doc, out);
}

Error decodeComments(std::string_view text, std::vector<IssueComment>& out) {
  return decodeList(text, out, "comment", commentFrom);
}

// Reads just the id, so a reply whose other fields have unexpected types still yields it.
Error decodeCommentId(std::string_view text, int64_t& id) {
  Json doc;
  if (Error e = parseObject(text, doc, "comment")) return e;
  return doc.is_null() ? Error() : readInt(doc, "id", id);
}

Error decodePullRequest(std::string_view text, PullRequest& out) {
  Json doc;
  if (Error e = parseObject(text, doc, "pull request")) return e;
  return doc.is_null() ? Error() : pullFrom(doc, out);
}

Error decodePullRequests(std::string_view text, std::vector<PullRequest>& out) {
  return decodeList(text, out, "pull request", pullFrom);
}

// total may be a null pointer when the caller has no use for the count.
Error decodeRuns(std::string_view text, std::vector<WorkflowRun>& out, std::optional<int64_t>* total) {
  return decodeWrapped(text, out, "run", runFrom, total);
}

// Tasks arrive under the same "workflow_runs" key as runs, which is why both go through
// decodeWrapped and differ only in element decoder and type name.
Error decodeTasks(std::string_view text, std::vector<CiTask>& out, std::optional<int64_t>* total) {
  return decodeWrapped(text, out, "task", taskFrom, total);
}

Error decodeWorkflowFiles(std::string_view text, std::vector<WorkflowFile>& out) {
  return decodeList(text, out, "workflow file", workflowFileFrom);
}

// Takes only the head branch name from a pull request reply; headRef is left as it was if the
// reply has no head object.
Error decodePrHead(std::string_view text, std::string& headRef) {
  Json doc;
  if (Error e = parseObject(text, doc, "pull request")) return e;
  return doc.is_null() ? Error() : readNestedString(doc, "head", "ref", headRef);
}

// Rebuilds the nesting that decoding flattened. The double braces around "login" matter: they make
// an object with one key, where a single pair would become a two-element array.
OrderedJson toJson(const IssueResponse& issue) {
  return {{"number", issue.number},
          {"title", issue.title},
          {"state", issue.state},
          {"body", issue.body},
          {"user", {{"login", issue.userLogin}}},
          {"created_at", formatRfc3339Nano(issue.createdAt)},
          {"html_url", issue.htmlUrl}};
}

OrderedJson toJson(const IssueComment& comment) {
  return {{"id", comment.id},
          {"body", comment.body},
          {"user", {{"login", comment.userLogin}}},
          {"created_at", formatRfc3339Nano(comment.createdAt)}};
}

// Uses the keys pullFrom reads, so the printed JSON has the shape of the server's reply reduced to
// the fields kept in the record.
OrderedJson toJson(const PullRequest& pr) {
  return {{"number", pr.number},
          {"title", pr.title},
          {"state", pr.state},
          {"body", pr.body},
          {"html_url", pr.htmlUrl},
          {"user", {{"login", pr.userLogin}}},
          {"head", {{"ref", pr.headRef}}},
          {"base", {{"ref", pr.baseRef}}},
          {"created_at", formatRfc3339Nano(pr.createdAt)}};
}

// Keeps the bare "created" and "updated" keys that runFrom reads; scripts using the JSON output
// depend on these names.
OrderedJson toJson(const WorkflowRun& run) {
  return {{"id", run.id},
          {"index_in_repo", run.indexInRepo},
          {"prettyref", run.prettyRef},
          {"title", run.title},
          {"status", run.status},
          {"event", run.event},
          {"html_url", run.htmlUrl},
          {"created", formatRfc3339Nano(run.created)},
          {"updated", formatRfc3339Nano(run.updated)}};
}

OrderedJson toJson(const WorkflowFile& file) { return {{"name", file.name}, {"path", file.path}}; }

}  // namespace kolta
