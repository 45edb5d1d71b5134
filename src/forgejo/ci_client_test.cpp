/*
 * Checks the two path builders of the Actions client, which need neither a server nor a pod.
 */
#include "forgejo/ci_client.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

// 1326 is 5 * 256 + 46, and 46 is 2e. The remainder keeps the sign, so -1326 gives -46 and the
// directory -2e.
TEST(TaskLogPathTest, BucketIsIdModulo256InHex) {
  struct Case {
    int64_t id;
    const char* want;
  } cases[] = {
      {1326, "/data/gitea/actions_log/owner/name/2e/1326.log.zst"},
      {255, "/data/gitea/actions_log/owner/name/ff/255.log.zst"},
      {256, "/data/gitea/actions_log/owner/name/00/256.log.zst"},
      {5, "/data/gitea/actions_log/owner/name/05/5.log.zst"},
      {-1326, "/data/gitea/actions_log/owner/name/-2e/-1326.log.zst"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(taskLogPath("/data/gitea/actions_log", "owner/name", c.id), c.want);
  }
}

// The slash between owner and name stays a separator; spaces become %20.
TEST(CiClientTest, RepoPathEscapesSegments) {
  ActionsClient client("h", "my org/na me", "t");
  auto path = apiPath(client.repoPath({"actions/runs"}));
  ASSERT_TRUE(path.ok()) << path.err.message();
  EXPECT_EQ(path.value, "repos/my%20org/na%20me/actions/runs");
}

}  // namespace
}  // namespace kolta
