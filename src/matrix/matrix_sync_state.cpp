// The Matrix loop's saved state: where it stopped, its watched rooms and the invitations it
// has yet to join, in a small JSON file of the user's own, replaced atomically.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "matrix/matrix_sync.h"

namespace kolta {

namespace {

// Large enough for a thousand rooms and invitations with long ids.
constexpr size_t kMaxStateBytes = 4 << 20;

Error readStrings(const Json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Error();
  if (!it->is_array()) return typeError(*it, key, "array");
  for (const Json& v : *it) {
    if (!v.is_string()) return typeError(v, key, "string");
    out.push_back(v.get<std::string>());
  }
  return Error();
}

}  // namespace

Result<MatrixSyncState> loadMatrixSyncState(const std::string& path) {
  MatrixSyncState st;
  Result<std::string> text = readOwnedFile(path, kMaxStateBytes);
  if (!text.ok()) {
    if (text.err.is(Error::kNotExist)) return st;
    return text.err;
  }
  Result<Json> doc = parseJson(text.value);
  if (!doc.ok()) return wrap("reading " + path, doc.err);
  if (Error e = checkObject(doc.value, "matrixSyncState")) return wrap("reading " + path, e);
  if (!doc.value.is_object()) return st;
  Error e = readString(doc.value, "next_batch", st.nextBatch);
  if (!e) e = readStrings(doc.value, "rooms", st.rooms);
  if (!e) e = readStrings(doc.value, "pending_joins", st.pendingJoins);
  if (e) return wrap("reading " + path, e);
  return st;
}

Error saveMatrixSyncState(const std::string& path, const MatrixSyncState& state) {
  OrderedJson doc = OrderedJson::object();
  doc["next_batch"] = state.nextBatch;
  doc["rooms"] = state.rooms;
  doc["pending_joins"] = state.pendingJoins;
  if (Error e = replaceFile(path, jsonText(doc) + "\n", 0600)) return e;
  // A file that was there before keeps its mode through the replace: it holds room ids only,
  // but they are the user's business alone.
  if (::chmod(path.c_str(), 0600) != 0) return pathError("chmod", path, errno);
  return Error();
}

std::string defaultListenerMatrixStatePath(const std::string& slot) {
  std::string dir;
  const char* xdg = getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    dir = trimRight(xdg, "/") + "/kolta";
  } else {
    std::string home = homeDir();
    if (home.empty()) return "";
    dir = trimRight(home, "/") + "/.local/state/kolta";
  }
  // Each missing level made owner-only; an existing one is left as it is.
  for (size_t at = 1; at != std::string::npos;) {
    at = dir.find('/', at + 1);
    ::mkdir(dir.substr(0, at).c_str(), 0700);
  }
  return dir + "/wakeup-" + (slot.empty() ? std::string("listener") : slot) + ".matrix";
}

}  // namespace kolta
