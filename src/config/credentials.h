// The per-user credentials file (one entry per slot plus "kolta-dispatcher") and the token
// resolvers that pick a token from flags' environment, that file, the tea configuration
// and the Sourcebot token file.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolta {

struct SlotCredentials {
  std::string forgejoToken;     // "forgejo_token"
  std::string forgejoUsername;  // "forgejo_username"
  std::string matrixToken;      // "matrix_token"
  std::string matrixMxid;       // "matrix_mxid"
};

std::string credentialsPath();
// Missing file: empty map, no error. Bad JSON: "parsing <path>: <cause>".
Result<std::map<std::string, SlotCredentials>> loadAllCredentials();
// Merges one entry (non-empty arguments replace fields) by atomic replacement under an
// exclusive flock on "<path>.lock"; safe across threads and processes.
Error saveSlotCredentials(const std::string& name, const std::string& forgejoToken, const std::string& forgejoUsername,
                          const std::string& matrixToken, const std::string& matrixMxid);
// The file's text for a map, in the written layout (used by save; exposed for tests).
std::string credentialsFileText(const std::map<std::string, SlotCredentials>& all);

// Readers of the two files' text (the fuzzers drive them directly).
Result<std::map<std::string, SlotCredentials>> decodeCredentials(const std::string& text);
bool teaLogins(const std::string& text, std::vector<std::pair<std::string, std::string>>& out);

Result<std::string> resolveToken(const std::string& host);
Result<std::string> resolveForgejoToken(const std::string& host);
std::string tokenFromTeaConfig(const std::string& host);
Result<std::string> resolveMatrixToken();
Result<std::string> resolveSourcebotToken();

}  // namespace kolta
