/*
 * Pins the exact refusal messages and the escaped paths that the path functions produce. An Error
 * converts to true when it holds a failure, so EXPECT_FALSE on a check means that the value was
 * accepted. The cases work on strings alone and send no request.
 */
#include "forgejo/forgejo_api.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(ForgejoApiTest, CheckRepo) {
  EXPECT_FALSE(checkRepo("owner/name"));
  // Dots within a longer segment are accepted; only a segment that is exactly "." or ".." is
  // refused.
  EXPECT_FALSE(checkRepo("o.x/n..y"));
  struct Case {
    const char* repo;
    const char* want;
  } cases[] = {
      {"", "invalid repository \"\": expected owner/name"},
      {"name", "invalid repository \"name\": expected owner/name"},
      {"a/b/c", "invalid repository \"a/b/c\": expected owner/name"},
      {"/name", "invalid repository \"/name\": expected owner/name"},
      {"owner/", "invalid repository \"owner/\": expected owner/name"},
      {"a/..", "invalid repository \"a/..\": owner and name must not be \".\" or \"..\""},
      {"./b", "invalid repository \"./b\": owner and name must not be \".\" or \"..\""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkRepo(c.repo).message(), c.want) << c.repo;
}

TEST(ForgejoApiTest, CheckPathValue) {
  EXPECT_FALSE(checkPathValue("user", "alice"));
  EXPECT_EQ(checkPathValue("user", "").message(), "invalid user \"\": must not be empty");
  EXPECT_EQ(checkPathValue("user", "..").message(), "invalid user \"..\": must not be \".\" or \"..\"");
  EXPECT_EQ(checkPathValue("workflow file", "a/b.yml").message(),
            "invalid workflow file \"a/b.yml\": must not contain \"/\"");
}

TEST(ForgejoApiTest, PathsEscapeEachValue) {
  // EXPECT_TRUE does not leave the lambda, so after a refusal p.value is still returned and the
  // caller's comparison runs as well.
  auto path = [](const ApiPath& parts, const Query& query = {}) {
    auto p = apiPath(parts, query);
    EXPECT_TRUE(p.ok()) << p.err.message();
    return p.value;
  };
  // The slash between owner and name stays a separator, while the "?" in the name becomes %3F;
  // left as it is, it would start the query.
  EXPECT_EQ(path({"repos", repoSegments("own er/na?me"), "issues", 42, "comments"}),
            "repos/own%20er/na%3Fme/issues/42/comments");
  // The literal keeps its "/", the value's "/" becomes %2F.
  EXPECT_EQ(path({"admin/users", seg("a/b")}), "admin/users/a%2Fb");
  EXPECT_EQ(path({"repos", seg("own"), seg("proj/sub"), "collaborators"}), "repos/own/proj%2Fsub/collaborators");
  // Query parameters keep their order.
  EXPECT_EQ(path({"repos", repoSegments("o/n"), "pulls"}, {{"state", "open"}, {"limit", "20"}}),
            "repos/o/n/pulls?state=open&limit=20");
  // Query escaping differs from path escaping: a space becomes "+" and not %20. The "&" becomes
  // %26 so that it does not start another parameter.
  EXPECT_EQ(path({"admin/users"}, {{"limit", "50"}, {"search", "a b&c"}}), "admin/users?limit=50&search=a+b%26c");
}

TEST(ForgejoApiTest, ValuesThatWouldMakeDotOrEmptySegmentsAreRefused) {
  struct Case {
    // The part already carries its refusal when the table is built; apiPath is what reports it.
    PathPart part;
    const char* want;
  } cases[] = {
      {seg(""), "invalid path segment \"\": must not be empty"},
      {seg("..", "user"), "invalid user \"..\": must not be \".\" or \"..\""},
      {seg(".", "workflow file"), "invalid workflow file \".\": must not be \".\" or \"..\""},
      {repoSegments("o/n/x"), "invalid repository \"o/n/x\": expected owner/name"},
      {repoSegments("./n"), "invalid repository \"./n\": owner and name must not be \".\" or \"..\""},
  };
  for (const Case& c : cases) {
    auto p = apiPath({"repos", c.part, "x"});
    ASSERT_FALSE(p.ok()) << c.want;
    EXPECT_EQ(p.err.message(), c.want);
  }
  EXPECT_TRUE(apiPath({seg("..a"), seg(".x"), seg("a.")}).ok());
}

}  // namespace
}  // namespace kolta
