/*
 * Checks how repoFromRemoteUrl reduces a remote URL to owner/name, with a table of accepted and
 * rejected spellings and one test of the exact error text.
 */
#include "forgejo/git_remote.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(RepoFromRemoteUrlTest, Forms) {
  struct Case {
    const char* remote;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"https://host/owner/name.git", "owner/name"},
      {"https://host/owner/name", "owner/name"},
      {"git@host:owner/name.git", "owner/name"},
      {"ssh://git@host:2222/owner/name", "owner/name"},
      {"ssh://git@host:2222/owner/name.git\n", "owner/name"},
      {"  https://host:3000/group/owner/name.git  ", "owner/name"},
      {"https://host/owner/name.git.git", "owner/name.git"},  // one suffix removed
      {"user@host:a/b/c", "b/c"},
      {"host:owner/name", "owner/name"},
      {"https://host/name", "host/name"},
      {"host:name", nullptr},
      {"name.git", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = repoFromRemoteUrl(c.remote);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.remote << " gave " << got.value;
    } else {
      // The assertion ends the whole test at the first unexpected rejection, so later rows do not
      // run; the EXPECT checks let the loop go on.
      ASSERT_TRUE(got.ok()) << c.remote << ": " << got.err.message();
      EXPECT_EQ(got.value, c.want) << c.remote;
    }
  }
}

TEST(RepoFromRemoteUrlTest, ErrorQuotesTrimmedUrlWithoutSuffix) {
  // Trimming gives host:name.git and the suffix goes next, leaving host:name, which has no slash
  // and is rejected.
  auto got = repoFromRemoteUrl(" host:name.git\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err.message(), "cannot parse repo from remote URL \"host:name\"");
}

}  // namespace
}  // namespace kolta
