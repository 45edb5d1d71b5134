// Per-slot (and dispatcher) Matrix accounts on a homeserver run by the Matrix Authentication
// Service: accounts and compatibility tokens come from mas-cli inside the MAS deployment,
// reached through kubectl exec; display names, MXIDs and the printed results are built here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolta {

// "Claude OP-3" for an operator and a slot ending in "-3", else "Claude (<slot>)".
std::string matrixDisplayName(const std::string& operatorName, const std::string& slot);
// "Claude OP Dispatcher".
std::string dispatcherDisplayName(const std::string& operatorName);
// The server name in a --homeserver value: a bare name as given; of an http(s) URL, the host,
// with the port when it is not the scheme's default ("https://hs.test:8448/" gives
// "hs.test:8448", "https://hs.test:443" gives "hs.test").
std::string homeserverDomain(const std::string& homeserver);
// The operator name in upper case (Unicode letters included).
std::string upperText(const std::string& s);

struct MatrixProvisionResult {
  std::string slot;  // the account key: slot name or "kolta-dispatcher"
  std::string username;
  std::string mxid;
  std::string token;
  bool created = false;
};

struct MasOutput {
  std::string output;  // stdout and stderr of kubectl/mas-cli, in write order
  Error err;
};

// mas-cli manage <args> in the MAS deployment of the namespace.
MasOutput masExec(const std::string& ns, const std::vector<std::string>& args);
// True when the account was created, false when it already existed.
Result<bool> masRegisterUser(const std::string& ns, const std::string& username, const std::string& displayName);
// A fresh compatibility access token for the user.
Result<std::string> masIssueToken(const std::string& ns, const std::string& username);
// The first compatibility token anywhere in the text; empty when none.
std::string findCompatToken(const std::string& text);

struct MatrixProvisionPlan {
  std::string ns;
  std::string domain;
  std::vector<std::string> slots;
  std::string operatorName;
  bool dispatcher = false;
  bool save = false;
};

Result<std::vector<MatrixProvisionResult>> provisionMatrixAccounts(const MatrixProvisionPlan& plan,
                                                                   const std::function<void(const std::string&)>& warn);

// "json" or a table for anything else.
std::string formatMatrixResults(const std::vector<MatrixProvisionResult>& results, const std::string& format);

}  // namespace kolta
