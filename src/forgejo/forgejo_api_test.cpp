#include "forgejo/forgejo_api.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(ForgejoApiTest, CheckRepo) {
  EXPECT_FALSE(checkRepo("owner/name"));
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
  EXPECT_EQ(apiPath({"repos", repoSegments("own er/na?me"), "issues", "42", "comments"}),
            "repos/own%20er/na%3Fme/issues/42/comments");
  EXPECT_EQ(apiPath({"admin", "users", seg("a/b")}), "admin/users/a%2Fb");
  EXPECT_EQ(apiPath({"repos", repoSegments("o/n"), "pulls"}, {{"state", "open"}, {"limit", "20"}}),
            "repos/o/n/pulls?limit=20&state=open");
  EXPECT_EQ(apiPath({"admin", "users"}, {{"search", "a b&c"}, {"limit", "50"}}),
            "admin/users?limit=50&search=a+b%26c");
}

TEST(ForgejoApiTest, URLBuilders) {
  EXPECT_EQ(forgejoURLFromHost("git.example.org", "repos/o/n"), "https://git.example.org/api/v1/repos/o/n");
  EXPECT_EQ(forgejoURLFromHost("h:3000", "/repos/o/n"), "https://h:3000/api/v1/repos/o/n");
  EXPECT_EQ(forgejoURLFromHost("http://h:3000/", "/repos/o/n"), "http://h:3000/api/v1/repos/o/n");
  EXPECT_EQ(forgejoURLFromBase("http://127.0.0.1:8080", "/admin/users"), "http://127.0.0.1:8080/api/v1/admin/users");
  EXPECT_EQ(forgejoURLFromBase("http://b", "//x"), "http://b/api/v1//x");
}

}  // namespace
}  // namespace kolta
