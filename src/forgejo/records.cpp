#include "forgejo/records.h"

#include "base/format.h"

namespace kolta {
namespace {

Error readNestedString(const json& obj, const char* outer, const char* inner, std::string& out) {
  const json* sub = nullptr;
  if (Error e = readObject(obj, outer, sub)) return e;
  if (sub == nullptr) return Error();
  return readString(*sub, inner, out);
}

// Runs each step until one fails.
template <class... Steps>
Error firstError(Steps&&... steps) {
  Error err;
  ((err ? void() : void(err = steps())), ...);
  return err;
}

// Parses text and checks that it is an object (or null, which decodes to nothing).
Error parseObject(std::string_view text, json& doc, const char* type) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return parsed.err;
  doc = std::move(parsed.value);
  return checkObject(doc, type);
}

Error valueTypeError(const json& v, const char* type) {
  return unmarshalError(v, std::string("value of type ") + type);
}

// Parses text as a list (null is an empty list) and decodes each element.
template <class T, class Fn>
Error decodeList(std::string_view text, std::vector<T>& out, const char* type, Fn decodeOne) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return parsed.err;
  const json& doc = parsed.value;
  out.clear();
  if (doc.is_null()) return Error();
  if (!doc.is_array()) return valueTypeError(doc, type);
  for (const json& el : doc) {
    T item;
    if (!el.is_null()) {
      if (!el.is_object()) return valueTypeError(el, type);
      if (Error e = decodeOne(el, item)) return e;
    }
    out.push_back(std::move(item));
  }
  return Error();
}

Error issueFrom(const json& o, issueResponse& r) {
  return firstError([&] { return readInt(o, "number", r.number); },
                    [&] { return readString(o, "title", r.title); },
                    [&] { return readString(o, "state", r.state); },
                    [&] { return readString(o, "body", r.body); },
                    [&] { return readNestedString(o, "user", "login", r.userLogin); },
                    [&] { return readTime(o, "created_at", r.createdAt); },
                    [&] { return readString(o, "html_url", r.htmlURL); });
}

Error commentFrom(const json& o, issueComment& c) {
  return firstError([&] { return readInt(o, "id", c.id); },
                    [&] { return readString(o, "body", c.body); },
                    [&] { return readNestedString(o, "user", "login", c.userLogin); },
                    [&] { return readTime(o, "created_at", c.createdAt); });
}

Error pullFrom(const json& o, pullRequest& p) {
  return firstError([&] { return readInt(o, "number", p.number); },
                    [&] { return readString(o, "title", p.title); },
                    [&] { return readString(o, "state", p.state); },
                    [&] { return readString(o, "body", p.body); },
                    [&] { return readString(o, "html_url", p.htmlURL); },
                    [&] { return readNestedString(o, "user", "login", p.userLogin); },
                    [&] { return readNestedString(o, "head", "ref", p.headRef); },
                    [&] { return readNestedString(o, "base", "ref", p.baseRef); },
                    [&] { return readTime(o, "created_at", p.createdAt); });
}

Error runFrom(const json& o, workflowRun& r) {
  return firstError([&] { return readInt(o, "id", r.ID); },
                    [&] { return readInt(o, "index_in_repo", r.IndexInRepo); },
                    [&] { return readString(o, "prettyref", r.PrettyRef); },
                    [&] { return readString(o, "title", r.Title); },
                    [&] { return readString(o, "status", r.Status); },
                    [&] { return readString(o, "event", r.Event); },
                    [&] { return readString(o, "html_url", r.HTMLURL); },
                    [&] { return readTime(o, "created", r.Created); },
                    [&] { return readTime(o, "updated", r.Updated); });
}

Error taskFrom(const json& o, ciTask& t) {
  return firstError([&] { return readInt(o, "id", t.ID); },
                    [&] { return readString(o, "name", t.Name); },
                    [&] { return readInt(o, "run_number", t.RunNumber); },
                    [&] { return readString(o, "head_branch", t.HeadBranch); },
                    [&] { return readString(o, "status", t.Status); },
                    [&] { return readString(o, "display_title", t.DisplayTitle); });
}

Error workflowFileFrom(const json& o, workflowFile& f) {
  return firstError([&] { return readString(o, "name", f.name); },
                    [&] { return readString(o, "path", f.path); });
}

// {"workflow_runs": [...]}: the list under the key, each element decoded by fn.
template <class T, class Fn>
Error decodeWrapped(std::string_view text, std::vector<T>& out, const char* type, Fn fn) {
  json doc;
  out.clear();
  if (Error e = parseObject(text, doc, "listing")) return e;
  if (doc.is_null()) return Error();
  auto it = doc.find("workflow_runs");
  if (it == doc.end() || it->is_null()) return Error();
  if (!it->is_array()) return unmarshalError(*it, std::string("field workflow_runs of type ") + type);
  for (const json& el : *it) {
    T item;
    if (!el.is_null()) {
      if (!el.is_object()) return unmarshalError(el, std::string("field workflow_runs of type ") + type);
      if (Error e = fn(el, item)) return e;
    }
    out.push_back(std::move(item));
  }
  return Error();
}

}  // namespace

Error decodeIssue(std::string_view text, issueResponse& out) {
  json doc;
  if (Error e = parseObject(text, doc, "issue")) return e;
  return doc.is_null() ? Error() : issueFrom(doc, out);
}

Error decodeComments(std::string_view text, std::vector<issueComment>& out) {
  return decodeList(text, out, "comment", commentFrom);
}

Error decodeCommentID(std::string_view text, int64_t& id) {
  json doc;
  if (Error e = parseObject(text, doc, "comment")) return e;
  return doc.is_null() ? Error() : readInt(doc, "id", id);
}

Error decodePullRequest(std::string_view text, pullRequest& out) {
  json doc;
  if (Error e = parseObject(text, doc, "pull request")) return e;
  return doc.is_null() ? Error() : pullFrom(doc, out);
}

Error decodePullRequests(std::string_view text, std::vector<pullRequest>& out) {
  return decodeList(text, out, "pull request", pullFrom);
}

Error decodeRuns(std::string_view text, std::vector<workflowRun>& out) {
  return decodeWrapped(text, out, "run", runFrom);
}

Error decodeTasks(std::string_view text, std::vector<ciTask>& out) {
  return decodeWrapped(text, out, "task", taskFrom);
}

Error decodeWorkflowFiles(std::string_view text, std::vector<workflowFile>& out) {
  return decodeList(text, out, "workflow file", workflowFileFrom);
}

Error decodePRHead(std::string_view text, std::string& headRef) {
  json doc;
  if (Error e = parseObject(text, doc, "pull request")) return e;
  return doc.is_null() ? Error() : readNestedString(doc, "head", "ref", headRef);
}

ordered_json toJson(const issueResponse& issue) {
  return {{"number", issue.number},
          {"title", issue.title},
          {"state", issue.state},
          {"body", issue.body},
          {"user", {{"login", issue.userLogin}}},
          {"created_at", formatRFC3339Nano(issue.createdAt)},
          {"html_url", issue.htmlURL}};
}

ordered_json toJson(const issueComment& comment) {
  return {{"id", comment.id},
          {"body", comment.body},
          {"user", {{"login", comment.userLogin}}},
          {"created_at", formatRFC3339Nano(comment.createdAt)}};
}

ordered_json toJson(const pullRequest& pr) {
  return {{"number", pr.number},
          {"title", pr.title},
          {"state", pr.state},
          {"body", pr.body},
          {"html_url", pr.htmlURL},
          {"user", {{"login", pr.userLogin}}},
          {"head", {{"ref", pr.headRef}}},
          {"base", {{"ref", pr.baseRef}}},
          {"created_at", formatRFC3339Nano(pr.createdAt)}};
}

ordered_json toJson(const workflowRun& run) {
  return {{"id", run.ID},
          {"index_in_repo", run.IndexInRepo},
          {"prettyref", run.PrettyRef},
          {"title", run.Title},
          {"status", run.Status},
          {"event", run.Event},
          {"html_url", run.HTMLURL},
          {"created", formatRFC3339Nano(run.Created)},
          {"updated", formatRFC3339Nano(run.Updated)}};
}

ordered_json toJson(const workflowFile& file) { return {{"name", file.name}, {"path", file.path}}; }

}  // namespace kolta
