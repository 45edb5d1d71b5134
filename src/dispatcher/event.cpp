// The wakeupEvent record on the wire: keys in field order, empty fields left out.
#include "dispatcher/state.h"

namespace kolta {

ordered_json eventJSON(const wakeupEvent& e) {
  ordered_json o = ordered_json::object();
  o["event"] = e.Event;
  o["repo"] = e.Repo;
  if (e.Issue != 0) o["issue"] = e.Issue;
  if (!e.Title.empty()) o["title"] = e.Title;
  if (!e.User.empty()) o["user"] = e.User;
  if (!e.Comment.empty()) o["comment"] = e.Comment;
  if (!e.Branch.empty()) o["branch"] = e.Branch;
  if (!e.Status.empty()) o["status"] = e.Status;
  if (!e.MatrixRoomID.empty()) o["matrix_room_id"] = e.MatrixRoomID;
  if (e.MatrixSource) o["matrix_source"] = true;
  return o;
}

Result<wakeupEvent> eventFromJSON(const json& v) {
  wakeupEvent e;
  if (v.is_null()) return e;
  if (!v.is_object()) return unmarshalError(v, "wakeupEvent");
  Error err;
  if ((err = readString(v, "event", e.Event))) return err;
  if ((err = readString(v, "repo", e.Repo))) return err;
  if ((err = readInt(v, "issue", e.Issue))) return err;
  if ((err = readString(v, "title", e.Title))) return err;
  if ((err = readString(v, "user", e.User))) return err;
  if ((err = readString(v, "comment", e.Comment))) return err;
  if ((err = readString(v, "branch", e.Branch))) return err;
  if ((err = readString(v, "status", e.Status))) return err;
  if ((err = readString(v, "matrix_room_id", e.MatrixRoomID))) return err;
  if ((err = readBool(v, "matrix_source", e.MatrixSource))) return err;
  return e;
}

}  // namespace kolta
