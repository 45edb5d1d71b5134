/*
 * Checks translateWebhook and forgejoHeader against fixed webhook bodies and headers. Each row of
 * the case table pairs an event type with a body and gives the expected outcome; for a translated
 * event it also gives the exact JSON and the replay key. The bodies are shared constants, several
 * of them differing in one field, so that a row shows which field decides. The header test builds
 * a request by hand and needs no body. No server or network takes part.
 */
#include "relay/webhook.h"

#include <gtest/gtest.h>

namespace kolta::relay {
namespace {

// Bodies as Forgejo sends them: pretty-printed with a two-space indent, many fields the
// relay does not read.
const char* const kComment = R"({
  "action": "created",
  "issue": {
    "id": 1042,
    "number": 42,
    "title": "Flaky test in CI",
    "state": "open"
  },
  "comment": {
    "id": 345,
    "body": "/claude fix the flaky test",
    "user": {
      "id": 3,
      "login": "alice"
    }
  },
  "repository": {
    "id": 7,
    "full_name": "team/app"
  },
  "sender": {
    "login": "alice"
  },
  "is_pull": false
})";

// The comment's author (bob) and the sender (carol) differ, so the expected user "bob" can only
// come from comment.user.login. The capitals in "Team/App" must come through unchanged.
const char* const kPullComment = R"({
  "action": "created",
  "issue": {
    "number": 7,
    "title": "Fix the flaky test",
    "pull_request": {
      "merged": false
    }
  },
  "comment": {
    "id": 346,
    "body": "/claude address the review",
    "user": {
      "login": "bob"
    }
  },
  "repository": {
    "full_name": "Team/App"
  },
  "sender": {
    "login": "carol"
  },
  "is_pull": true
})";

// Carries the same comment id and repository as kComment, but its action is "edited", and the
// expected outcome is kIgnored rather than a second event for comment 345.
const char* const kEditedComment = R"({
  "action": "edited",
  "issue": {
    "number": 42
  },
  "comment": {
    "id": 345,
    "body": "/claude fix it"
  },
  "repository": {
    "full_name": "team/app"
  }
})";

// The expected status "merged" rests on the merged flag, since the action is "closed" here and in
// kPullClosed alike. The head branch is present, yet the expected event has no branch member.
const char* const kPullMerged = R"({
  "action": "closed",
  "number": 7,
  "pull_request": {
    "number": 7,
    "merged": true,
    "head": {
      "ref": "fix-flaky"
    }
  },
  "repository": {
    "full_name": "team/app"
  }
})";

// Differs from kPullMerged in what matters by merged being false, which turns the status into
// "closed".
const char* const kPullClosed = R"({
  "action": "closed",
  "number": 8,
  "pull_request": {
    "number": 8,
    "merged": false
  },
  "repository": {
    "full_name": "team/app"
  }
})";

// Has a number and a repository, enough to name a pull request, so being ignored comes down to its
// action.
const char* const kPullOpened = R"({
  "action": "opened",
  "number": 9,
  "pull_request": {
    "number": 9
  },
  "repository": {
    "full_name": "team/app"
  }
})";

// The event_payload is JSON inside a JSON string and needs a parse of its own. The prettyref "#7"
// names the pull request and not a branch, so the expected branch "fix-flaky" has to come from
// pull_request.head.ref in that inner document.
const char* const kRunFailedOnPull = R"({
  "action": "failure",
  "prior_status": "running",
  "run": {
    "id": 88,
    "status": "failure",
    "prettyref": "#7",
    "event": "pull_request",
    "event_payload": "{\"pull_request\":{\"number\":7,\"head\":{\"ref\":\"fix-flaky\"}}}",
    "repository": {
      "full_name": "team/app"
    }
  }
})";

// Action and run status disagree on purpose. The expected event reports the run's "cancelled",
// while the replay key "run:89:failure" ends in the action.
const char* const kRunCancelled = R"({
  "action": "failure",
  "run": {
    "id": 89,
    "status": "cancelled",
    "prettyref": "main",
    "event": "push",
    "repository": {
      "full_name": "team/app"
    }
  }
})";

// A push run has no event_payload; its prettyref "main" is already the branch name and is expected
// as it stands.
const char* const kRunSucceeded = R"({
  "action": "success",
  "run": {
    "id": 90,
    "status": "success",
    "prettyref": "main",
    "event": "push",
    "repository": {
      "full_name": "team/app"
    }
  }
})";

// The event type says recover, but action and run status both say "success", and so do the
// expected status and the end of the replay key. The slash in "feat/x" checks that a branch name
// is kept whole.
const char* const kRunRecovered = R"({
  "action": "success",
  "prior_status": "failure",
  "run": {
    "id": 91,
    "status": "success",
    "prettyref": "#12",
    "event": "pull_request",
    "event_payload": "{\"pull_request\":{\"number\":12,\"head\":{\"ref\":\"feat/x\"}}}",
    "repository": {
      "full_name": "team/app"
    }
  }
})";

// A review of type "comment": its body is a pull-request payload, not a comment.
const char* const kReviewComment = R"({
  "action": "reviewed",
  "number": 7,
  "pull_request": {
    "number": 7
  },
  "review": {
    "type": "comment",
    "content": "looks fine"
  },
  "repository": {
    "full_name": "team/app"
  }
})";

using Outcome = Translation::Outcome;

// One row of the table. The json and replayKey members are read for kEvent rows alone; the other
// rows leave them "".
struct Case {
  const char* name;
  const char* eventType;
  const char* body;
  Outcome outcome;
  const char* json;  // the event sent on, for kEvent
  const char* replayKey;
};

// Rows with an unwanted type are ignored before their body matters ("not json" under an unknown
// type is kIgnored), whereas a wanted type with a broken or incomplete body is kInvalid.
TEST(WebhookTest, TranslatesEachEventKindByTheTable) {
  const Case cases[] = {
      {"comment on an issue", "issue_comment", kComment, Outcome::kEvent,
       R"({"event":"issue_comment","repo":"team/app","issue":42,"title":"Flaky test in CI","user":"alice",)"
       R"("comment":"/claude fix the flaky test","delivery":"d-1"})",
       "comment:345:created"},
      {"comment on a pull request: the author, not the sender", "pull_request_comment", kPullComment, Outcome::kEvent,
       R"({"event":"issue_comment","repo":"Team/App","issue":7,"title":"Fix the flaky test","user":"bob",)"
       R"("comment":"/claude address the review","delivery":"d-1"})",
       "comment:346:created"},
      {"an edited comment", "issue_comment", kEditedComment, Outcome::kIgnored, "", ""},
      {"a merged pull request", "pull_request", kPullMerged, Outcome::kEvent,
       R"({"event":"pull_request_closed","repo":"team/app","issue":7,"status":"merged","delivery":"d-1"})", ""},
      {"a closed pull request", "pull_request", kPullClosed, Outcome::kEvent,
       R"({"event":"pull_request_closed","repo":"team/app","issue":8,"status":"closed","delivery":"d-1"})", ""},
      {"an opened pull request", "pull_request", kPullOpened, Outcome::kIgnored, "", ""},
      {"a failed run a pull request started: its head branch", "action_run_failure", kRunFailedOnPull, Outcome::kEvent,
       R"({"event":"action_run","repo":"team/app","branch":"fix-flaky","status":"failure","delivery":"d-1"})",
       "run:88:failure"},
      {"a cancelled run of a push", "action_run_failure", kRunCancelled, Outcome::kEvent,
       R"({"event":"action_run","repo":"team/app","branch":"main","status":"cancelled","delivery":"d-1"})",
       "run:89:failure"},
      {"a run that succeeded", "action_run_success", kRunSucceeded, Outcome::kEvent,
       R"({"event":"action_run","repo":"team/app","branch":"main","status":"success","delivery":"d-1"})",
       "run:90:success"},
      {"a run that recovered", "action_run_recover", kRunRecovered, Outcome::kEvent,
       R"({"event":"action_run","repo":"team/app","branch":"feat/x","status":"success","delivery":"d-1"})",
       "run:91:success"},
      {"a review of type comment", "pull_request_review_comment", kReviewComment, Outcome::kIgnored, "", ""},
      {"a push", "push", R"({"ref": "refs/heads/main"})", Outcome::kIgnored, "", ""},
      {"an unknown type, whatever the body", "no_such_event", "not json", Outcome::kIgnored, "", ""},
      {"a comment body that is not JSON", "issue_comment", "{\"action\": ", Outcome::kInvalid, "", ""},
      {"a comment without its repository", "issue_comment",
       R"({"action": "created", "issue": {"number": 1}, "comment": {"id": 1}})", Outcome::kInvalid, "", ""},
      {"a run without a run", "action_run_success", R"({"action": "success"})", Outcome::kInvalid, "", ""},
  };
  for (const Case& c : cases) {
    // The checks below don't end the loop when they fail, so the row's name has to be attached to
    // each message.
    SCOPED_TRACE(c.name);
    Translation t = translateWebhook(c.eventType, "d-1", c.body);
    EXPECT_EQ(t.outcome, c.outcome);
    // Goes by the expected outcome and not the actual one: a row that should give an event but
    // doesn't also shows what its JSON and key turned out to be.
    if (c.outcome != Outcome::kEvent) continue;
    // Compared as text, so the order of the members counts, and a member that should be left out,
    // such as the branch of a closed pull request, fails the row if it appears.
    EXPECT_EQ(relayEventJson(t.event), c.json);
    // Comments and runs have a key built from kind, id and action, as in "comment:345:created";
    // closed pull requests are expected to have an empty one.
    EXPECT_EQ(t.replayKey, c.replayKey);
  }
}

TEST(WebhookTest, ReadsTheForgejoHeadersThenTheGiteaOnes) {
  net::ServerRequest req;
  // One name is in lower case and the other in mixed case, so both lookups below also show that
  // the case of a header name doesn't matter.
  req.headers = {{"x-gitea-delivery", "g-1"}, {"X-Forgejo-Event-Type", "issue_comment"}};
  EXPECT_EQ(forgejoHeader(req, "Event-Type"), "issue_comment");
  EXPECT_EQ(forgejoHeader(req, "Delivery"), "g-1");
  // A header absent under both prefixes reads as an empty string.
  EXPECT_EQ(forgejoHeader(req, "Signature"), "");
  // Appended behind the Gitea header with the same suffix: the Forgejo value must win by its name,
  // not by its place in the list.
  req.headers.push_back({"X-Forgejo-Delivery", "f-1"});
  EXPECT_EQ(forgejoHeader(req, "Delivery"), "f-1");
}

}  // namespace
}  // namespace kolta::relay
