/*
 * Checks the request text, the decoders and the printed output on literal values, then the two
 * calls against a local fake server. The first groups need no network, as they call the parsing
 * and formatting functions directly. The SourcebotCallTest cases go through the real HTTP client,
 * so they also cover headers, status handling and the wording of errors. Expected texts are
 * compared in full in most output tests, so a change of spacing shows up here.
 */
#include "codesearch/codesearch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/fake_server.h"

namespace kolta {
namespace {

TEST(SearchRequest, ZeroLimitsAndNoReposAreLeftOut) {
  EXPECT_EQ(searchRequestJson({"foo", {}, 0, 0, 0}), R"({"query":"foo"})");
  EXPECT_EQ(searchRequestJson({"a<b", {"h/o/r", "h/o/s"}, 5, 2, 10}),
            R"({"query":"a\u003cb","repos":["h/o/r","h/o/s"],"matches":5,"contextLines":2,"maxFileCount":10})");
}

TEST(SearchResponse, ReadsNestedRecords) {
  // The reply carries keys the decoder doesn't know (column, extra, matchRanges under fileName) to
  // show that they are ignored. The ranges are out of order on purpose: 9 must stay before 3,
  // because the printed line number is taken from the first one.
  auto r = parseSearchResponse(R"({
    "files": [{"fileName": {"text": "src/a.cpp", "matchRanges": []}, "repository": "h/o/r",
               "language": "C++", "webUrl": "https://s/a", "branches": ["main"],
               "chunks": [{"content": "x\n", "contentStart": {"lineNumber": 7, "column": 1},
                           "matchRanges": [{"start": {"lineNumber": 9}}, {"start": {"lineNumber": 3}}]}]}],
    "isSearchExhaustive": true, "extra": 1,
    "stats": {"totalMatchCount": 4, "actualMatchCount": 3, "fileCount": 2, "duration": 5}})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.files.size(), 1u);
  const auto& f = r.value.files[0];
  EXPECT_EQ(f.fileName, "src/a.cpp");
  EXPECT_EQ(f.branches, std::vector<std::string>{"main"});
  ASSERT_EQ(f.chunks.size(), 1u);
  EXPECT_EQ(f.chunks[0].contentStartLine, 7);
  EXPECT_EQ(f.chunks[0].matchStartLines, (std::vector<int64_t>{9, 3}));
  EXPECT_TRUE(r.value.isSearchExhaustive);
  EXPECT_EQ(r.value.totalMatchCount, 4);
  EXPECT_EQ(r.value.duration, 5);
}

TEST(SearchResponse, WrongTypesFailMissingKeysReadAsZero) {
  EXPECT_TRUE(parseSearchResponse("{}").ok());
  EXPECT_TRUE(parseSearchResponse("null").ok());
  // Each entry breaks the type at a different depth, from the top level down to a chunk's line
  // number, where 1.5 fails for not being an integer. "[]" is valid JSON of the wrong kind, and
  // "{" is not JSON at all.
  for (const char* bad : {R"({"files": {}})", R"({"files": [{"fileName": "x"}]})", R"({"stats": {"fileCount": "2"}})",
                          R"({"isSearchExhaustive": 1})",
                          R"({"files": [{"chunks": [{"contentStart": {"lineNumber": 1.5}}]}]})", "[]", "{"}) {
    EXPECT_FALSE(parseSearchResponse(bad).ok()) << bad;
  }
}

TEST(RepoList, ParsesAndPrints) {
  auto r = parseRepoList(R"([{"repoId": 1, "repoName": "h/o/a", "webUrl": "https://h/o/a", "x": true},
                             {"repoName": "h/o/b"}])");
  ASSERT_TRUE(r.ok()) << r.err.message();
  // The second record has no webUrl, so its line ends in the padding: the 5-character name filled
  // up to 50, then two blanks.
  EXPECT_EQ(formatRepoList(r.value),
            "h/o/a                                               https://h/o/a\n"
            "h/o/b                                               \n");
  EXPECT_EQ(formatRepoList({}), "No repositories indexed.\n");
  EXPECT_TRUE(parseRepoList("null").ok());
  EXPECT_FALSE(parseRepoList(R"({"repos": []})").ok());
  EXPECT_FALSE(parseRepoList(R"([{"repoId": "1"}])").ok());
}

// Leaving out matches gives a chunk without ranges, which makes the formatter use start as the
// line number.
SourcebotChunk chunk(std::string content, int64_t start, std::vector<int64_t> matches = {}) {
  return {std::move(content), start, std::move(matches)};
}

TEST(SearchOutput, NoFiles) {
  SourcebotSearchResponse r;
  // A count above zero and withStats set to true must both be ignored when there are no files.
  r.totalMatchCount = 3;
  EXPECT_EQ(formatSearchResults(r, true), "No results.\n");
}

TEST(SearchOutput, FilesChunksAndStats) {
  SourcebotSearchResponse r;
  r.isSearchExhaustive = true;
  r.totalMatchCount = 12;
  r.fileCount = 7;
  // One nanosecond short of 2 ms: the expected 1ms proves that the value is cut off, not rounded.
  r.duration = 1999999;
  SourcebotFile a;
  a.fileName = "src/a.cpp";
  a.repository = "h/o/r";
  a.language = "C++";
  a.webUrl = "https://s/a";
  a.chunks = {chunk("first\n\n\n", 4, {6, 2}), chunk("no ranges\nsecond line\n", 10)};
  SourcebotFile b;
  b.fileName = "README";
  b.repository = "h/o/s";
  b.chunks = {chunk("inner\n\nkept", 1, {1})};
  r.files = {a, b};
  EXPECT_EQ(formatSearchResults(r, true),
            "# 12 match(es) across 7 file(s)\n"
            "\n"
            "## src/a.cpp  [h/o/r]  (C++)\n"
            "   https://s/a\n"
            "   L6: first\n"
            "   L10: no ranges\nsecond line\n"
            "\n"
            "## README  [h/o/s]\n"
            "   L1: inner\n\nkept\n"
            "\n"
            "# stats: 2 files shown / 7 total, 12 matches, 1ms, exhaustive=true\n");
}

TEST(SearchOutput, TruncatedAndWithoutStats) {
  // isSearchExhaustive is left at its default of false, which brings up the truncation note.
  SourcebotSearchResponse r;
  SourcebotFile f;
  f.fileName = "x";
  f.repository = "r";
  r.files = {f};
  EXPECT_EQ(formatSearchResults(r, false),
            "# 0 match(es) across 0 file(s) (results truncated — use --files or narrow your query)\n"
            "\n"
            "## x  [r]\n"
            "\n");
  EXPECT_NE(formatSearchResults(r, true).find("exhaustive=false\n"), std::string::npos);
}

class SourcebotCallTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the test CA is in place before a client connects. The final 1
  // makes setenv replace a value that is already in the environment.
  void SetUp() override { setenv("SSL_CERT_FILE", testing::testCaFile().c_str(), 1); }
  testing::FakeServer server{true};
};

TEST_F(SourcebotCallTest, SearchSendsKeyAndBody) {
  server.on("POST", "/api/search", 200, R"({"files": [], "isSearchExhaustive": true})");
  auto r = sourcebotSearch(server.baseUrl(), "key1", {"q", {}, 5, 0, 10});
  ASSERT_TRUE(r.ok()) << r.err.message();
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("X-Sourcebot-Api-Key"), "key1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.hasHeader("Accept"));
  // The zero context limit must be missing from the body that really goes out, not just from
  // searchRequestJson's result.
  EXPECT_EQ(req.body, R"({"query":"q","matches":5,"maxFileCount":10})");
}

TEST_F(SourcebotCallTest, StatusAndDecodingFailures) {
  server.on("GET", "/api/repos", 401, "  {\"error\":\"bad key\"}\n");
  EXPECT_EQ(sourcebotListRepos(server.baseUrl(), "k").err.message(),
            "Sourcebot returned HTTP 401: {\"error\":\"bad key\"}");
  // From here on the same path answers with 200 and a body that isn't JSON, so the failure comes
  // from the decoder and not from the status.
  server.on("GET", "/api/repos", 200, "<html>");
  auto r = sourcebotListRepos(server.baseUrl(), "k");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix. The parser's own wording after it is left open.
  EXPECT_EQ(r.err.message().rfind("parsing response: ", 0), 0u) << r.err.message();
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("X-Sourcebot-Api-Key"), "k");
  EXPECT_FALSE(req.hasHeader("Content-Type"));
}

}  // namespace
}  // namespace kolta
