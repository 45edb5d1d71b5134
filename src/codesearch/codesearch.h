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

struct SourcebotSearchRequest {
  std::string query;               // "query", always
  std::vector<std::string> repos;  // "repos", when not empty
  int64_t matches = 0;             // "matches", when not 0
  int64_t contextLines = 0;        // "contextLines", when not 0
  int64_t maxFileCount = 0;        // "maxFileCount", when not 0
};

struct SourcebotChunk {
  std::string content;
  int64_t contentStartLine = 0;          // contentStart.lineNumber
  std::vector<int64_t> matchStartLines;  // matchRanges[].start.lineNumber
};

struct SourcebotFile {
  std::string fileName;  // fileName.text
  std::string repository;
  std::string language;
  std::string webUrl;
  std::vector<std::string> branches;
  std::vector<SourcebotChunk> chunks;
};

struct SourcebotSearchResponse {
  std::vector<SourcebotFile> files;
  bool isSearchExhaustive = false;
  int64_t totalMatchCount = 0;
  int64_t actualMatchCount = 0;
  int64_t fileCount = 0;
  int64_t duration = 0;  // nanoseconds
};

struct SourcebotRepo {
  int64_t repoId = 0;
  std::string repoName;
  std::string repoDisplayName;
  std::string codeHostType;
  std::string webUrl;
  std::string indexedAt;
};

std::string searchRequestJson(const SourcebotSearchRequest& req);
// Decoders: missing keys read as zero values, unknown keys are ignored, wrong types fail.
Result<SourcebotSearchResponse> parseSearchResponse(const std::string& body);
Result<std::vector<SourcebotRepo>> parseRepoList(const std::string& body);

// GET <base>/api/repos.
Result<std::vector<SourcebotRepo>> sourcebotListRepos(const std::string& baseUrl, const std::string& token);
// POST <base>/api/search.
Result<SourcebotSearchResponse> sourcebotSearch(const std::string& baseUrl, const std::string& token,
                                                const SourcebotSearchRequest& req);

// The fields read, under Sourcebot's names and nesting, in the order they are read.
OrderedJson repoListJson(const std::vector<SourcebotRepo>& repos);
OrderedJson searchResultsJson(const SourcebotSearchResponse& resp);

std::string formatRepoList(const std::vector<SourcebotRepo>& repos);
std::string formatSearchResults(const SourcebotSearchResponse& resp, bool withStats);

}  // namespace kolta
