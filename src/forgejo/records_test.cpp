/*
 * Feeds literal reply texts to the decoders and checks the records, the errors and the JSON
 * written back. In every test a reply goes through one decode call into a local record or vector,
 * whose fields are then compared; no server or file is involved. A returned Error counts as true
 * when decoding failed, so success is asserted with ASSERT_FALSE. Some tests reuse a vector over
 * several calls, which makes the order of those calls part of what is tested.
 */
#include "forgejo/records.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(DecodeIssueTest, ReadsNestedLoginAndKeepsServerOffset) {
  IssueResponse issue;
  Error err = decodeIssue(R"({"number":42,"title":"T","state":"open","body":"b","extra":[1],
      "user":{"login":"alice","id":3},"created_at":"2026-03-01T23:30:00-05:00","html_url":"u"})",
                          issue);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(issue.number, 42);
  EXPECT_EQ(issue.userLogin, "alice");
  // An offset of -05:00 is held as -18000 seconds. Converting to UTC would give 0 here and move
  // the time to 04:30 on 2 March.
  EXPECT_EQ(issue.createdAt.offsetSeconds, -5 * 3600);
  EXPECT_EQ(issue.htmlUrl, "u");
}

TEST(DecodeIssueTest, MissingFieldsStayEmpty) {
  IssueResponse issue;
  // A null user counts as a user that is absent, whereas a string in its place is a type error, as
  // the failure cases below show.
  ASSERT_FALSE(decodeIssue(R"({"user":null})", issue));
  EXPECT_EQ(issue.number, 0);
  EXPECT_EQ(issue.userLogin, "");
  EXPECT_TRUE(issue.createdAt.isZero());
}

TEST(DecodeIssueTest, Failures) {
  struct Case {
    const char* text;
    const char* wantInMessage;
  } cases[] = {
      {R"({"number":"42"})", "expected field number of type int64, found a JSON string"},
      {R"({"user":"alice"})", "expected field user of type object, found a JSON string"},
      {R"({"created_at":"yesterday"})", "parsing time"},
      {R"([1,2])", "found a JSON array"},
      {"<html>", ""},
  };
  for (const Case& c : cases) {
    IssueResponse issue;
    Error err = decodeIssue(c.text, issue);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.message().find(c.wantInMessage), std::string::npos) << err.message();
  }
}

TEST(DecodeListsTest, NullIsEmptyAndObjectIsAnError) {
  // The vector starts with one element so that the check below proves a null reply clears old
  // contents rather than leaving them.
  std::vector<PullRequest> prs{PullRequest{}};
  ASSERT_FALSE(decodePullRequests("null", prs));
  EXPECT_TRUE(prs.empty());
  std::vector<WorkflowFile> files;
  EXPECT_TRUE(decodeWorkflowFiles(R"({"message":"not found"})", files));
  ASSERT_FALSE(decodeWorkflowFiles(R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"}])", files));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, ".forgejo/workflows/ci.yml");
}

TEST(DecodeRunsTest, ListUnderWorkflowRuns) {
  std::vector<WorkflowRun> runs;
  ASSERT_FALSE(decodeRuns(R"({"total_count":2,"workflow_runs":[
      {"id":9,"index_in_repo":862,"prettyref":"#42","status":"success","created":"2026-01-01T10:00:00Z"},
      {"id":10}]})",
                          runs));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].indexInRepo, 862);
  EXPECT_EQ(runs[0].prettyRef, "#42");
  EXPECT_EQ(runs[1].id, 10);
  // The vector still holds the two runs from above; a reply without the list must empty it.
  ASSERT_FALSE(decodeRuns(R"({"total_count":0})", runs));
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(decodeRuns(R"({"workflow_runs":{}})", runs));
}

TEST(DecodeTasksTest, Fields) {
  std::vector<CiTask> tasks;
  ASSERT_FALSE(decodeTasks(R"({"workflow_runs":[{"id":1326,"name":"build","run_number":862,
      "head_branch":"main","status":"failure","display_title":"t"}]})",
                           tasks));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, 1326);
  EXPECT_EQ(tasks[0].runNumber, 862);
  EXPECT_EQ(tasks[0].status, "failure");
}

TEST(DecodePullRequestTest, HeadAndBaseRefs) {
  PullRequest pr;
  ASSERT_FALSE(decodePullRequest(R"({"number":5,"head":{"ref":"fix/x"},"base":{"ref":"main"}})", pr));
  EXPECT_EQ(pr.headRef, "fix/x");
  EXPECT_EQ(pr.baseRef, "main");
  std::string head;
  ASSERT_FALSE(decodePrHead(R"({"head":{"ref":"feat/foo"}})", head));
  EXPECT_EQ(head, "feat/foo");
}

// What a reply lacked is written as its zero value, the zero time included, in read order.
TEST(RecordJsonTest, MissingFieldsAreWrittenAsZeroValues) {
  PullRequest pr;
  ASSERT_FALSE(decodePullRequest(R"({"number":7,"head":{"ref":"x"}})", pr));
  // The absent base still comes out as a nested object with a blank ref, so readers of the JSON
  // find the same shape for each pull request.
  EXPECT_EQ(jsonText(toJson(pr)), R"({"number":7,"title":"","state":"","body":"","html_url":"","user":{"login":""},)"
                                  R"("head":{"ref":"x"},"base":{"ref":""},"created_at":"0001-01-01T00:00:00Z"})");
  std::vector<WorkflowRun> runs;
  // The fraction .120 is written back as .12, without its trailing zero, and the +01:00 offset is
  // kept.
  ASSERT_FALSE(decodeRuns(R"({"workflow_runs":[{"id":1,"updated":"2026-01-01T10:00:00.120+01:00"}]})", runs));
  EXPECT_EQ(jsonText(toJson(runs)),
            R"([{"id":1,"index_in_repo":0,"prettyref":"","title":"","status":"","event":"","html_url":"",)"
            R"("created":"0001-01-01T00:00:00Z","updated":"2026-01-01T10:00:00.12+01:00"}])");
}

}  // namespace
}  // namespace kolta
