/*
 * Wraps SQLite's C calls, reached through function pointers looked up at run time, so that
 * failures come back as Error values. Database::open is the way in: it checks that the library
 * loaded, and later calls rely on that without checking again. A Database owns its prepared
 * statements and lends out plain pointers. The borrower binds, steps, reads the columns of the
 * current row and resets, in that order.
 */
#include "relay/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "net/shared_library.h"

namespace kolta::relay {
namespace {

// The entry points the relay uses, resolved once.
struct SqliteApi {
  // The types repeat the signatures in sqlite3.h by hand. A symbol looked up by name brings no
  // type with it, so a mismatch would show only when the call is made.
  int (*openV2)(const char*, sqlite3**, int, const char*) = nullptr;
  int (*closeV2)(sqlite3*) = nullptr;
  int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
  void (*freeMem)(void*) = nullptr;
  const char* (*errmsg)(sqlite3*) = nullptr;
  const char* (*errstr)(int) = nullptr;
  int (*prepareV2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
  int (*step)(sqlite3_stmt*) = nullptr;
  int (*reset)(sqlite3_stmt*) = nullptr;
  int (*clearBindings)(sqlite3_stmt*) = nullptr;
  int (*finalize)(sqlite3_stmt*) = nullptr;
  int (*bindInt64)(sqlite3_stmt*, int, sqlite3_int64) = nullptr;
  int (*bindText)(sqlite3_stmt*, int, const char*, int, void (*)(void*)) = nullptr;
  sqlite3_int64 (*columnInt64)(sqlite3_stmt*, int) = nullptr;
  const unsigned char* (*columnText)(sqlite3_stmt*, int) = nullptr;
  int (*columnBytes)(sqlite3_stmt*, int) = nullptr;
  int (*columnType)(sqlite3_stmt*, int) = nullptr;
  int (*changes)(sqlite3*) = nullptr;
  int (*busyTimeout)(sqlite3*, int) = nullptr;
  sqlite3_backup* (*backupInit)(sqlite3*, const char*, sqlite3*, const char*) = nullptr;
  int (*backupStep)(sqlite3_backup*, int) = nullptr;
  int (*backupFinish)(sqlite3_backup*) = nullptr;
  std::string loadError;
};

const SqliteApi& api() {
  static SqliteApi a;
  static std::once_flag once;
  // The first caller loads the library while others wait here. After that the table is only read,
  // so threads can share it without a lock.
  std::call_once(once, [] {
    net::SharedLibrary lib("libsqlite3", "libsqlite3.so.0");
    lib.resolve("sqlite3_open_v2", a.openV2);
    lib.resolve("sqlite3_close_v2", a.closeV2);
    lib.resolve("sqlite3_exec", a.exec);
    lib.resolve("sqlite3_free", a.freeMem);
    lib.resolve("sqlite3_errmsg", a.errmsg);
    lib.resolve("sqlite3_errstr", a.errstr);
    lib.resolve("sqlite3_prepare_v2", a.prepareV2);
    lib.resolve("sqlite3_step", a.step);
    lib.resolve("sqlite3_reset", a.reset);
    lib.resolve("sqlite3_clear_bindings", a.clearBindings);
    lib.resolve("sqlite3_finalize", a.finalize);
    lib.resolve("sqlite3_bind_int64", a.bindInt64);
    lib.resolve("sqlite3_bind_text", a.bindText);
    lib.resolve("sqlite3_column_int64", a.columnInt64);
    lib.resolve("sqlite3_column_text", a.columnText);
    lib.resolve("sqlite3_column_bytes", a.columnBytes);
    lib.resolve("sqlite3_column_type", a.columnType);
    lib.resolve("sqlite3_changes", a.changes);
    lib.resolve("sqlite3_busy_timeout", a.busyTimeout);
    lib.resolve("sqlite3_backup_init", a.backupInit);
    lib.resolve("sqlite3_backup_step", a.backupStep);
    lib.resolve("sqlite3_backup_finish", a.backupFinish);
    a.loadError = lib.error();
  });
  return a;
}

// The message belongs to the connection and a later call on it may replace it, so this has to run
// right after the call that failed.
Error dbError(sqlite3* db, const std::string& doing) {
  return errorf(doing + ": " + (db != nullptr ? api().errmsg(db) : "out of memory"));
}

}  // namespace

const std::string& sqliteLoadError() { return api().loadError; }

Statement::~Statement() { api().finalize(stmt_); }

Statement& Statement::bind(int index, int64_t value) {
  api().bindInt64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary such as the result
  // of repoKey can be bound; otherwise the statement would read freed memory when stepped.
  api().bindText(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Statement::step() {
  int rc = api().step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Anything but a row or the end is an error, including a lock held for longer than the busy
  // timeout.
  return dbError(db_, "database");
}

Error Statement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row.ok()) return row.err;
    if (!row.value) return Error();
  }
}

int64_t Statement::integer(int column) const { return api().columnInt64(stmt_, column); }

std::string Statement::text(int column) const {
  // The text is fetched before its length, because fetching may convert the value and the byte
  // count belongs to the converted form. The result is a copy, as SQLite's pointer does not
  // outlive the next step or reset.
  const unsigned char* p = api().columnText(stmt_, column);
  // NULL reads as "", so a caller that must tell the two apart asks isNull.
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(api().columnBytes(stmt_, column)));
}

bool Statement::isNull(int column) const { return api().columnType(stmt_, column) == SQLITE_NULL; }

// Resetting keeps the bound values, so they are cleared separately; a parameter forgotten at the
// next use is then NULL and not a leftover. The reset also ends a read that stopped before its
// last row.
void Statement::reset() {
  api().reset(stmt_);
  api().clearBindings(stmt_);
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  const SqliteApi& a = api();
  if (!a.loadError.empty()) return errorf(a.loadError);
  sqlite3* db = nullptr;
  int rc = a.openV2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle. It holds the message, so it is read first and
    // closed after.
    Error err = errorf("opening database " + path + ": " + (db != nullptr ? a.errmsg(db) : a.errstr(rc)));
    if (db != nullptr) a.closeV2(db);
    return err;
  }
  // Another process (a backup) may hold the database for a moment.
  a.busyTimeout(db, 5000);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
  // Statements are finalized while the connection is still open; closing first would leave SQLite
  // holding it until the last of them is gone.
  statements_.clear();
  api().closeV2(db_);
}

Error Database::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = api().exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  std::string text = msg != nullptr ? msg : api().errstr(rc);
  // SQLite allocated the message, so SQLite frees it; null is accepted.
  api().freeMem(msg);
  return errorf("database: " + text);
}

Result<Statement*> Database::statement(const char* sql) {
  // The key is the pointer, not the text. A buffer reused for other SQL would find the old
  // statement, so callers pass string literals.
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second.get();
  sqlite3_stmt* stmt = nullptr;
  if (api().prepareV2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return dbError(db_, "preparing a statement");
  auto made = std::make_unique<Statement>(db_, stmt);
  Statement* s = made.get();
  statements_.emplace(sql, std::move(made));
  return s;
}

// A SELECT leaves the count as it was, so read it right after the INSERT, UPDATE or DELETE it is
// about.
int64_t Database::changes() const { return api().changes(db_); }

Error Database::backupTo(const std::string& path) {
  Result<std::unique_ptr<Database>> target = open(path);
  if (!target.ok()) return target.err;
  // The destination comes first, and a failure is recorded on the destination's connection, which
  // is why the message is read from there.
  sqlite3_backup* backup = api().backupInit(target.value->db_, "main", db_, "main");
  if (backup == nullptr) return dbError(target.value->db_, "backing up");
  int rc;
  // Some pages at a time, so that a relay writing meanwhile is held up only briefly.
  while ((rc = api().backupStep(backup, 256)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    // SQLITE_OK means that pages are left; busy and locked are tried again after a pause, with no
    // limit on the number of tries.
    if (rc != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Releases the backup after success and failure alike, while both connections are still open.
  api().backupFinish(backup);
  if (rc != SQLITE_DONE) return errorf(std::string("backing up: ") + api().errstr(rc));
  return Error();
}

}  // namespace kolta::relay
