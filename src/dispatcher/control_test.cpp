/*
 * Pins down how operator input becomes a dispatcher address, a parsed queue item or the queue
 * entry at a position. The tests run tables of inputs through one function each, a row giving
 * either the expected value or the error. Error texts are compared whole, so rewording a message
 * means changing its row here too.
 */
#include "dispatcher/control.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(DispatcherBase, OneOfTheUrlOrALocalPort) {
  const std::string kBadUrl = "expected an http:// or https:// base URL";
  struct Case {
    std::string url;
    bool urlGiven;
    int port;
    bool portGiven;
    std::string want;   // the base URL, when no error
    std::string error;  // else the error
  } cases[] = {
      {"http://127.0.0.1:18081", false, 18081, false, "http://127.0.0.1:18081", ""},
      {"https://dispatch.example.org:8443/kolta", true, 18081, false, "https://dispatch.example.org:8443/kolta", ""},
      {"http://[::1]:18081", true, 0, false, "http://[::1]:18081", ""},
      {"http://127.0.0.1:18081", false, 18082, true, "http://127.0.0.1:18082", ""},
      {"http://10.0.0.5:18081", true, 18082, true, "", "--dispatcher-url and --dispatcher-port are mutually exclusive"},
      {"http://127.0.0.1:18081", false, 70000, true, "",
       "invalid --dispatcher-port 70000: a port is a number from 1 to 65535"},
      {"127.0.0.1:18081", true, 0, false, "", "invalid --dispatcher-url \"127.0.0.1:18081\": " + kBadUrl},
      {"ftp://h", true, 0, false, "", "invalid --dispatcher-url \"ftp://h\": " + kBadUrl},
      {"http://", true, 0, false, "", "invalid --dispatcher-url \"http://\": " + kBadUrl},
      {"http://u:pw@h/?key=x", true, 0, false, "", "invalid --dispatcher-url \"http://u:***@h/?...\": " + kBadUrl},
      {"", true, 0, false, "", "invalid --dispatcher-url \"\": " + kBadUrl},
      {"10.0.0.5:18081", false, 18081, false, "",
       "invalid dispatcher_url \"10.0.0.5:18081\" (the default of --dispatcher-url; kolta config view shows where "
       "it is set): " +
           kBadUrl},
  };
  for (const Case& c : cases) {
    auto got = dispatcherBase(c.url, c.urlGiven, c.port, c.portGiven);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.err.message();
      EXPECT_EQ(got.value, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.err.message(), c.error);
    }
  }
}

// Zero marks the form that was not used: "o/r#1" gives issue 1 and position 0, "3" gives an empty
// repo, issue 0 and position 3. That is why 0 is refused as input in both forms.
TEST(ParseQueueItem, RepoAndIssueOrAPosition) {
  struct Case {
    std::string text;
    std::string repo;
    int64_t issue;
    size_t position;
  } good[] = {
      {"owner/name#42", "owner/name", 42, 0},
      {"o/r#1", "o/r", 1, 0},
      {"3", "", 0, 3},
      {"1", "", 0, 1},
  };
  for (const Case& c : good) {
    auto got = parseQueueItem(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.err.message();
    EXPECT_EQ(got.value.repo, c.repo) << c.text;
    EXPECT_EQ(got.value.issue, c.issue) << c.text;
    EXPECT_EQ(got.value.position, c.position) << c.text;
  }
  // The list holds C strings; the loop variable's type turns each into a std::string, which the +
  // in the expected message needs.
  for (const std::string bad : {"", "0", "+2", "-1", "2x", "o/r", "o/r#", "o/r#0", "o/r#-3", "o/r#+3", "o/r#4x", "#4",
                                "name#4", "/r#4", "o/#4", "o/r/x#4"}) {
    auto got = parseQueueItem(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.err.message(), "invalid queue item \"" + bad + "\": expected owner/name#N or a position from 1");
  }
}

TEST(ItemAtPosition, CountsFromTheOldestAndSaysWhatIsThere) {
  std::vector<QueuedWork> queue(3);
  queue[0].evt = {"issue_comment", "o/r", 7};
  // This entry names no repository and no issue, so asking for position 2 has to fail even though
  // the queue is long enough.
  queue[1].evt = {"matrix_message"};
  queue[2].evt = {"issue_comment", "o/other", 9};
  auto third = itemAtPosition(queue, 3);
  ASSERT_TRUE(third.ok()) << third.err.message();
  EXPECT_EQ(third.value.repo, "o/other");
  EXPECT_EQ(third.value.issue, 9);
  EXPECT_EQ(itemAtPosition(queue, 1).value.issue, 7);

  struct Case {
    size_t position;
    size_t length;
    std::string error;
  } cases[] = {
      {4, 3, "no item at position 4: the queue has 3 items"},
      {2, 1, "no item at position 2: the queue has 1 item"},
      {1, 0, "no item at position 1: the queue is empty"},
      {2, 3, "the item at position 2 is a chat message, which has no owner/name#N to cancel it by"},
  };
  for (const Case& c : cases) {
    // Takes the first c.length entries, so a row can set the queue size by itself: 1 checks the
    // singular "1 item", 0 the empty queue.
    std::vector<QueuedWork> q(queue.begin(), queue.begin() + static_cast<long>(c.length));
    auto got = itemAtPosition(q, c.position);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.err.message(), c.error);
  }
}

}  // namespace
}  // namespace kolta
