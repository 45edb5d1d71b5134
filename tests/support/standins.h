// The outside services of a local world, stood in on loopback: a webhook relay that takes
// registrations, and a Forgejo server that takes comments and grants write permission.
// Shared by the end-to-end journey and the kolta-standins tool that scripts/demo runs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace kolta::testing {

// Told of every request a stand-in answers, with the name of the stand-in and its answer's status.
using RequestObserver = std::function<void(const std::string& standIn, const RecordedRequest&, int status)>;

// POST /register answers 201 and DELETE /register 204, whatever the body.
void standInRelay(FakeServer& relay, RequestObserver observe = nullptr);

// Comments on issues and pull requests answer 201 with the new comment; the collaborator
// permission check answers "write" for every user except those in readers ("read").
void standInForgejo(FakeServer& forgejo, std::vector<std::string> readers = {}, RequestObserver observe = nullptr);
// The same, with each listed user's permission ("read", "admin", "none", ...); others have "write".
void standInForgejoGranting(FakeServer& forgejo, std::map<std::string, std::string> permissionOf,
                            RequestObserver observe = nullptr);

// The registrations the relay holds now: bodies POSTed and not withdrawn by a DELETE of the
// same body, oldest first, each once.
std::vector<std::string> liveRegistrations(const FakeServer& relay);

// The comment texts posted to one issue or pull request of repo ("owner/name"), oldest first.
std::vector<std::string> commentsOn(const FakeServer& forgejo, const std::string& repo, int issue);

}  // namespace kolta::testing
