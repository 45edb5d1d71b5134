// The wakeupEvent record on the wire: keys in field order, empty fields left out.
#include "dispatcher/state.h"

namespace kolta {

// event and repo are written even when empty, so chat work, which has no repository, still carries
// "repo":"". An issue of 0 and a false matrix_source count as empty and are left out.
OrderedJson eventJson(const WakeupEvent& e) {
  OrderedJson o = OrderedJson::object();
  o["event"] = e.event;
  o["repo"] = e.repo;
  if (e.issue != 0) o["issue"] = e.issue;
  if (!e.title.empty()) o["title"] = e.title;
  if (!e.user.empty()) o["user"] = e.user;
  if (!e.comment.empty()) o["comment"] = e.comment;
  if (!e.branch.empty()) o["branch"] = e.branch;
  if (!e.status.empty()) o["status"] = e.status;
  if (!e.matrixRoomId.empty()) o["matrix_room_id"] = e.matrixRoomId;
  if (e.matrixSource) o["matrix_source"] = true;
  if (!e.delivery.empty()) o["delivery"] = e.delivery;  // always the last key
  return o;
}

Result<WakeupEvent> eventFromJson(const Json& v) {
  WakeupEvent e;
  // Null has to be caught before the object check, which it would fail: it gives a default event,
  // while a number, string or array is an error.
  if (v.is_null()) return e;
  if (!v.is_object()) return unmarshalError(v, "wakeupEvent");
  Error err;
  // Reading stops at the first field that fails and the half-filled event is dropped, so with a
  // bad issue and a bad title the error is the one for issue.
  if ((err = readString(v, "event", e.event))) return err;
  if ((err = readString(v, "repo", e.repo))) return err;
  if ((err = readInt(v, "issue", e.issue))) return err;
  if ((err = readString(v, "title", e.title))) return err;
  if ((err = readString(v, "user", e.user))) return err;
  if ((err = readString(v, "comment", e.comment))) return err;
  if ((err = readString(v, "branch", e.branch))) return err;
  if ((err = readString(v, "status", e.status))) return err;
  if ((err = readString(v, "matrix_room_id", e.matrixRoomId))) return err;
  if ((err = readBool(v, "matrix_source", e.matrixSource))) return err;
  if ((err = readString(v, "delivery", e.delivery))) return err;
  return e;
}

}  // namespace kolta
