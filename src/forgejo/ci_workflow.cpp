// `kolta ci workflow list|run`: the repository's workflow files (a table or, with --json, a
// JSON list) and manual dispatch.
#include <iostream>

#include "base/format.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "forgejo/ci_client.h"
#include "forgejo/forgejo_api.h"
#include "forgejo/printers.h"

namespace kolta {
namespace {

// One command's flag values. addString and addBool get the addresses of these members, and the
// action reads them once the command runs, so the struct has to outlive attachCiWorkflow. Only
// list binds `asJson` and only run binds `ref`.
struct WorkflowFlags {
  std::string host;
  std::string repo;
  std::string ref;
  bool asJson = false;
};

// Checks the repository before it looks for a token, so a malformed --repo is reported without
// resolveToken being called.
Result<ActionsClient> newClient(const WorkflowFlags& f) {
  if (Error e = checkRepo(f.repo)) return e;
  auto token = resolveToken(f.host);
  if (!token.ok()) return token.err;
  return ActionsClient(f.host, f.repo, token.value);
}

Error runList(const WorkflowFlags& f) {
  auto client = newClient(f);
  if (!client.ok()) return client.err;
  auto files = client.value.listWorkflows();
  if (!files.ok()) return wrap("listing workflows", files.err);
  // Tested before the empty case: with --json an empty list still goes through toJson, so a
  // program reading the output never meets the sentence "no workflows found".
  if (f.asJson) {
    printJson(std::cout, toJson(files.value));
    return Error();
  }
  if (files.value.empty()) {
    std::cout << "no workflows found\n";
    return Error();
  }
  printWorkflows(std::cout, files.value);
  return Error();
}

Error runDispatch(const WorkflowFlags& f, const std::string& file) {
  // Refuses a name such as "a/b.yml" before the token is looked up.
  if (Error e = checkPathValue("workflow file", file)) return e;
  auto client = newClient(f);
  if (!client.ok()) return client.err;
  if (Error e = client.value.dispatchWorkflow(file, f.ref)) return wrap("dispatching workflow", e);
  std::cout << "Dispatched " << file << " on ref " << quote(f.ref) << "\n";
  return Error();
}

void addTargetFlags(cli::Command& c, WorkflowFlags& f) {
  c.flags().addString("host", &f.host, defaultForgejoHost(), "Forgejo hostname");
  c.flags().addString("repo", &f.repo, defaultRepo(), "repo in owner/name form");
}

}  // namespace

void attachCiWorkflow(cli::Command& ci) {
  auto* wf = ci.add("workflow", "Manage Forgejo Actions workflows");

  auto* list = wf->add("list", "List all workflows in the repo");
  // The action's lambda holds a copy of this shared pointer, which keeps the struct alive after
  // this function returns. run has a struct of its own, so values set for one command never show
  // up in the other.
  auto listFlags = std::make_shared<WorkflowFlags>();
  addTargetFlags(*list, *listFlags);
  list->flags().addBool("json", &listFlags->asJson, false, "print the workflow files as a JSON list");
  list->action = [listFlags](cli::Command&, const std::vector<std::string>&) { return runList(*listFlags); };

  auto* run = wf->add("run <workflow-file>", "Dispatch a workflow_dispatch event");
  run->longHelp =
      "Trigger a workflow_dispatch event for a workflow.\n"
      "The workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).\n"
      "\n"
      "Examples:\n"
      "  kolta ci workflow run publish-homebrew-packages.yml\n"
      "  kolta ci workflow run ci.yml --ref feat/my-branch";
  // The action below indexes args[0] without a check and relies on this rule.
  run->args = cli::ArgRule::exactly(1);
  auto runFlags = std::make_shared<WorkflowFlags>();
  addTargetFlags(*run, *runFlags);
  // The default is the fixed name "main", not the repository's own default branch, so a repository
  // without a "main" needs --ref.
  run->flags().addString("ref", &runFlags->ref, "main", "git ref (branch, tag, or SHA) to run the workflow on");
  run->action = [runFlags](cli::Command&, const std::vector<std::string>& args) {
    return runDispatch(*runFlags, args[0]);
  };
}

}  // namespace kolta
