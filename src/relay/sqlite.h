// The relay's database: SQLite, loaded with dlopen when the relay starts (no other command
// pays for it), behind a small connection and statement pair. A Database is used by one
// thread at a time (its owner holds a lock around it); statements are prepared once and
// kept for the connection's life.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kolta::relay {

// Why SQLite cannot be used here ("" when it loaded with every entry point).
const std::string& sqliteLoadError();

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, as SQLite's do.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  // true: a row is there to read; false: done. Errors carry SQLite's message.
  Result<bool> step();
  // Steps to the end (for statements that return no rows).
  Error run();
  int64_t integer(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;
  // Ready to run again with new parameters.
  void reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens (creating) path; ":memory:" for a database that lives in memory.
  static Result<std::unique_ptr<Database>> open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements that return nothing.
  Error exec(const std::string& sql);
  // The statement for sql, prepared at the first call and reset for reuse; valid while the
  // database lives. Reset it (or let Query do so) before it is asked for again.
  Result<Statement*> statement(const char* sql);
  // Rows changed by the last statement.
  int64_t changes() const;
  // Copies the whole database into a new file at path, pages at a time while it is in use.
  Error backupTo(const std::string& path);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<const char*, std::unique_ptr<Statement>> statements_;  // by the SQL's address
};

// A cached statement used once: reset when it goes out of scope.
class Query {
 public:
  explicit Query(Statement* s) : s_(s) {}
  ~Query() {
    if (s_ != nullptr) s_->reset();
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Statement* operator->() const { return s_; }

 private:
  Statement* s_;
};

}  // namespace kolta::relay
