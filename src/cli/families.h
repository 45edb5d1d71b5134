// Every command family's attach function. Each lives in the file named beside it and adds
// its commands (with their flags) under the parent it is given; main's command table says
// which parent that is, and creates the groups several families fill.
#pragma once

#include <memory>

#include "cli/command.h"

namespace kolta {

void attachAgent(cli::Command& agent);                  // agent/agent.cpp
void attachWakeup(cli::Command& agent);                 // agent/wakeup.cpp
void attachCiLogs(cli::Command& ci);                    // forgejo/ci_logs.cpp
void attachCiWorkflow(cli::Command& ci);                // forgejo/ci_workflow.cpp
void attachComment(cli::Command& root);                 // forgejo/comment.cpp
void attachConfig(cli::Command& root);                  // operator/operator.cpp
void attachCodesearch(cli::Command& root);              // codesearch/codesearch.cpp
void attachDispatcher(cli::Command& dispatcher);        // dispatcher/commands.cpp
void attachDispatcherStatus(cli::Command& dispatcher);  // dispatcher/status.cpp
void attachDoctor(cli::Command& root);                  // operator/operator.cpp
void attachForgejoHook(cli::Command& forgejo);          // forgejo/hook.cpp
void attachForgejoMirror(cli::Command& forgejo);        // provision/forgejo_mirror.cpp
void attachForgejoProvision(cli::Command& forgejo);     // provision/forgejo_provision.cpp
void attachIssue(cli::Command& root);                   // forgejo/issue.cpp
void attachKeycloak(cli::Command& root);                // provision/keycloak.cpp
void attachMatrixMessaging(cli::Command& root);         // matrix/matrix.cpp
void attachMatrixProvision(cli::Command& matrix);       // provision/matrix_provision.cpp
void attachPr(cli::Command& root);                      // forgejo/pr.cpp
void attachRelay(cli::Command& relay);                  // relay/relay_command.cpp

// The whole command tree (main.cpp).
std::unique_ptr<cli::Command> buildCommandTree();

}  // namespace kolta
