// Code search through a Sourcebot server: the repository list and one search call, the
// records read back, and the compact text an agent reads (matches grouped by file) or, with
// --json, the records under Sourcebot's own field names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kolta {

struct sourcebotSearchRequest {
  std::string Query;               // "query", always
  std::vector<std::string> Repos;  // "repos", when not empty
  int64_t Matches = 0;             // "matches", when not 0
  int64_t ContextLines = 0;        // "contextLines", when not 0
  int64_t MaxFileCount = 0;        // "maxFileCount", when not 0
};

struct sourcebotChunk {
  std::string content;
  int64_t contentStartLine = 0;           // contentStart.lineNumber
  std::vector<int64_t> matchStartLines;   // matchRanges[].start.lineNumber
};

struct sourcebotFile {
  std::string fileName;  // fileName.text
  std::string repository;
  std::string language;
  std::string webUrl;
  std::vector<std::string> branches;
  std::vector<sourcebotChunk> chunks;
};

struct sourcebotSearchResponse {
  std::vector<sourcebotFile> files;
  bool isSearchExhaustive = false;
  int64_t totalMatchCount = 0;
  int64_t actualMatchCount = 0;
  int64_t fileCount = 0;
  int64_t duration = 0;  // nanoseconds
};

struct sourcebotRepo {
  int64_t repoId = 0;
  std::string repoName;
  std::string repoDisplayName;
  std::string codeHostType;
  std::string webUrl;
  std::string indexedAt;
};

std::string searchRequestJSON(const sourcebotSearchRequest& req);
// Decoders: missing keys read as zero values, unknown keys are ignored, wrong types fail.
Result<sourcebotSearchResponse> parseSearchResponse(const std::string& body);
Result<std::vector<sourcebotRepo>> parseRepoList(const std::string& body);

// GET <base>/api/repos.
Result<std::vector<sourcebotRepo>> sourcebotListRepos(const std::string& baseURL,
                                                      const std::string& token);
// POST <base>/api/search.
Result<sourcebotSearchResponse> sourcebotSearch(const std::string& baseURL, const std::string& token,
                                                const sourcebotSearchRequest& req);

// The fields read, under Sourcebot's names and nesting, in the order they are read.
ordered_json repoListJson(const std::vector<sourcebotRepo>& repos);
ordered_json searchResultsJson(const sourcebotSearchResponse& resp);

std::string formatRepoList(const std::vector<sourcebotRepo>& repos);
std::string formatSearchResults(const sourcebotSearchResponse& resp, bool withStats);

}  // namespace kolta
