// Every command family's attach function, in the order main attaches them. Each lives in
// the file named beside it and adds its commands (with their flags) under the given parent.
#pragma once

#include "cli/command.h"

namespace kolta {

void attachAgent(cli::Command& root);             // agent/agent.cpp
void attachCILogs(cli::Command& root);            // forgejo/ci_logs.cpp
void attachCIWorkflow(cli::Command& root);        // forgejo/ci_workflow.cpp (under "ci")
void attachComment(cli::Command& root);           // forgejo/comment.cpp
void attachCodesearch(cli::Command& root);        // codesearch/codesearch.cpp
void attachDispatcher(cli::Command& root);        // dispatcher/commands.cpp
void attachForgejoMirror(cli::Command& forgejo);  // provision/forgejo_mirror.cpp
void attachForgejoProvision(cli::Command& root, cli::Command& forgejo);  // provision/forgejo_provision.cpp
void attachIssue(cli::Command& root);             // forgejo/issue.cpp
void attachKeycloak(cli::Command& root);          // provision/keycloak.cpp
void attachMatrixMessaging(cli::Command& root);   // matrix/matrix.cpp
void attachMatrixProvision(cli::Command& root);   // provision/matrix_provision.cpp
void attachPR(cli::Command& root);                // forgejo/pr.cpp

// Builds the root command and the forgejo group, then attaches every family in order (main.cpp).
std::unique_ptr<cli::Command> buildCommandTree();

}  // namespace kolta
