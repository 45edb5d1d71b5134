/*
 * Renders decoded records as text on a stream the caller supplies. Single records go out as a
 * heading, an author line and a body, while lists become a header, a dashed rule and one padded
 * row per record. Rows are built from the same small helpers, which cut long text first and pad it
 * afterwards, and the runs table takes its time column from the rounding code at the end. Nothing
 * is kept between calls.
 */
#include "forgejo/printers.h"

#include <cinttypes>

#include "base/format.h"

namespace kolta {
namespace {

// s itself, or its first cutTo bytes and the suffix when it is longer than limit bytes.
std::string cutLong(const std::string& s, size_t limit, size_t cutTo, const char* suffix) {
  // limit and cutTo differ to leave room for the suffix: a 40-byte title with limit 39 becomes 36
  // bytes plus "...", again 39. The cut counts bytes, so it can fall inside a UTF-8 character.
  if (s.size() <= limit) return s;
  return s.substr(0, cutTo) + suffix;
}

// Pads but does not cut: a value wider than the column pushes the rest of its row right, and the
// added space still separates it from the next.
std::string col(const std::string& s, size_t width) { return padRight(s, width) + " "; }
std::string col(int64_t n, int width) { return strf("%-*" PRId64 " ", width, n); }

// YYYY-MM-DD and YYYY-MM-DD HH:MM in the time's own offset (years keep four digits).
std::string dateText(const Time& t) { return formatRfc3339(t).substr(0, 10); }
std::string dateTimeText(const Time& t) {
  std::string s = formatRfc3339(t);
  // Position 11 skips the "T", and five characters take hours and minutes; seconds are dropped,
  // not rounded.
  return s.substr(0, 10) + " " + s.substr(11, 5);
}

void printBody(std::ostream& out, const std::string& body) {
  out << (body.empty() ? std::string("_(no body)_") : body) << "\n";
}

}  // namespace

void printIssue(std::ostream& out, const IssueResponse& issue) {
  out << strf("# #%" PRId64 " ", issue.number) << issue.title << " (" << issue.state << ")\n\n";
  out << "@" << issue.userLogin << " · " << dateText(issue.createdAt) << " · " << issue.htmlUrl << "\n\n";
  printBody(out, issue.body);
}

void printPullRequest(std::ostream& out, const PullRequest& pr) {
  out << strf("# #%" PRId64 " ", pr.number) << pr.title << " (" << pr.state << ")\n\n";
  out << "@" << pr.userLogin << " · " << pr.headRef << " → " << pr.baseRef << " · " << pr.htmlUrl << "\n\n";
  printBody(out, pr.body);
}

void printComment(std::ostream& out, const IssueComment& c) {
  out << "\n---\n**@" << c.userLogin << "** · " << dateTimeText(c.createdAt) << "\n\n" << c.body << "\n";
}

void printPullRequests(std::ostream& out, const std::vector<PullRequest>& prs) {
  out << col("INDEX", 6) << col("STATE", 10) << col("TITLE", 40) << "URL\n";
  out << std::string(90, '-') << "\n";
  for (const PullRequest& pr : prs) {
    out << col(pr.number, 6) << col(pr.state, 10) << col(cutLong(pr.title, 39, 36, "..."), 40) << pr.htmlUrl << "\n";
  }
}

void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs) {
  out << col("INDEX", 6) << col("STATUS", 12) << col("DURATION", 9) << col("REF", 14) << col("EVENT", 10) << "TITLE\n";
  out << std::string(100, '-') << "\n";
  for (const WorkflowRun& r : runs) {
    // The "…" suffix is three bytes but one character, so a cut ref of ASCII text takes 13 + 1 =
    // 14 columns.
    out << col(r.indexInRepo, 6) << col(r.status, 12) << col(duration(r), 9)
        << col(cutLong(r.prettyRef, 14, 13, "…"), 14) << col(r.event, 10) << cutLong(r.title, 40, 39, "…") << "\n";
  }
}

void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks) {
  out << col("TASK_ID", 8) << col("STATUS", 12) << "NAME\n";
  out << std::string(60, '-') << "\n";
  for (const CiTask& t : tasks) out << col(t.id, 8) << col(t.status, 12) << t.name << "\n";
}

void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files) {
  out << col("FILE", 40) << "PATH\n";
  out << std::string(80, '-') << "\n";
  for (const WorkflowFile& f : files) out << col(f.name, 40) << f.path << "\n";
}

void printJson(std::ostream& out, const OrderedJson& doc) { out << jsonText(doc, 2) << "\n"; }

std::string duration(const WorkflowRun& run) {
  const Time& c = run.created;
  const Time& u = run.updated;
  // A time that was not set, or two equal instants, gives no usable duration.
  if (c.isZero() || u.isZero() || c == u) return "-";
  // Difference as whole seconds plus a fraction in [0, 1e9) nanoseconds.
  int64_t secs = u.unixSeconds - c.unixSeconds;
  int64_t nanos = int64_t(u.nanos) - int64_t(c.nanos);
  // Borrows a second so that nanos is not negative: from 0.7 s to 2.2 s gives 2 s and -0.5e9,
  // which becomes 1 s and 0.5e9 and then rounds to 2 s.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  constexpr int64_t kHalf = 500000000;
  int64_t rounded;
  if (secs >= 0) {
    rounded = secs + (nanos >= kHalf ? 1 : 0);
  } else {
    // Negative: round the magnitude, halves away from zero.
    int64_t magSecs = nanos == 0 ? -secs : -secs - 1;
    // Undoes the borrow to get the magnitude: -0.4 s is held as -1 s plus 0.6e9, giving 0 s and
    // 0.4e9, which rounds to "0s". At -0.5 s the magnitude rounds to 1 and the result is "-".
    int64_t magNanos = nanos == 0 ? 0 : 1000000000 - nanos;
    int64_t mag = magSecs + (magNanos >= kHalf ? 1 : 0);
    if (mag > 0) return "-";
    rounded = 0;
  }
  int64_t h = rounded / 3600;
  // Minutes within the hour: 3725 s gives 62 % 60 = 2, printed as "1h02m05s".
  int64_t m = rounded / 60 % 60;
  int64_t s = rounded % 60;
  if (h > 0) return strf("%" PRId64 "h%02" PRId64 "m%02" PRId64 "s", h, m, s);
  if (m > 0) return strf("%" PRId64 "m%02" PRId64 "s", m, s);
  return strf("%" PRId64 "s", s);
}

}  // namespace kolta
