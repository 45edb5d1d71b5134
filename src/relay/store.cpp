/*
 * Keeps registrations, events, an outbox of (target, event) pairs and the keys of webhooks already
 * seen in one SQLite database. accept stores an event and queues it for the live registrations it
 * matches; next shows a target its oldest queued event and finish takes it off. add can queue kept
 * events for a new registration, and sweep removes what has outlived its time. mu_ guards the
 * database, and accept puts a second lock in front so that several arrivals can share one commit.
 */
#include "relay/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace kolta::relay {
namespace {

// Lookups go by repo_key, the caseless form, while repo keeps the registered spelling.
// AUTOINCREMENT keeps an id from being reused after a sweep, so outbox order by id stays the order
// of arrival. The script runs at each open, and IF NOT EXISTS means that a changed column list
// does not reach a table that is already there.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS registrations(
  repo TEXT NOT NULL, repo_key TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL, url TEXT NOT NULL,
  registered_at INTEGER NOT NULL, refreshed_at INTEGER NOT NULL,
  PRIMARY KEY(repo_key, issue, branch, url));
CREATE INDEX IF NOT EXISTS registrations_url ON registrations(url);
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_key TEXT NOT NULL, kind TEXT NOT NULL, issue INTEGER NOT NULL, branch TEXT NOT NULL,
  body TEXT NOT NULL, received_at INTEGER NOT NULL, taken INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS events_received ON events(received_at);
CREATE TABLE IF NOT EXISTS outbox(url TEXT NOT NULL, event_id INTEGER NOT NULL, PRIMARY KEY(url, event_id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS outbox_event ON outbox(event_id);
CREATE TABLE IF NOT EXISTS seen(key TEXT PRIMARY KEY, at INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS seen_at ON seen(at);
)sql";

// One transaction: rolled back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so another writer is waited for here and not
  // halfway through. A constructor cannot return the error, so callers check begun() before they
  // write.
  explicit Transaction(Database& db) : db_(db) { err_ = db_.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!err_ && !done_) (void)db_.exec("ROLLBACK");
  }
  const Error& begun() const { return err_; }
  Error commit() {
    // Set before the attempt, so the destructor does not roll back a second time. A COMMIT that
    // fails can leave the transaction open, hence the rollback here.
    done_ = true;
    Error err = db_.exec("COMMIT");
    if (err) (void)db_.exec("ROLLBACK");
    return err;
  }

 private:
  Database& db_;
  Error err_;
  bool done_ = false;
};

// Returns the error from the enclosing function or lambda; a Transaction in that scope is then
// rolled back by its destructor.
#define TRY(expr)            \
  do {                       \
    if (Error e_ = (expr)) { \
      return e_;             \
    }                        \
  } while (0)

// Declares var_ and var and uses db_, so it belongs in a member of Store and in a scope of its own
// when a name is used again. The braces around the blocks below give it that scope, and the Query
// resets the cached statement at its end.
#define STATEMENT(var, sql)                        \
  Result<Statement*> var##_ = db_->statement(sql); \
  if (!var##_.ok()) return var##_.err;             \
  Query var(var##_.value)

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  // The file is made here first so that it starts with mode 0600 and not with SQLite's default;
  // one that exists keeps its mode. O_NOFOLLOW refuses a symbolic link as the last part of the
  // path. An in-memory database has no file to prepare.
  if (path != ":memory:") {
    // Event bodies are people's comments: the file is the relay user's alone.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return pathError("open", path, errno);
    ::close(fd);
  }
  Result<std::unique_ptr<Database>> db = Database::open(path);
  if (!db.ok()) return db.err;
  Database& d = *db.value;
  // WAL lets a backup read while the relay writes. With FULL, set next, each commit is synced to
  // disk before it returns, which is what allows accept to report an event as stored.
  TRY(d.exec("PRAGMA journal_mode=WAL"));
  TRY(d.exec("PRAGMA synchronous=FULL"));
  TRY(d.exec("PRAGMA foreign_keys=OFF"));
  TRY(d.exec(kSchema));
  return std::unique_ptr<Store>(new Store(std::move(db.value)));
}

// Takes no lock: it runs inside accept's transaction with mu_ held. A registration past its life
// is left out by the time condition even if sweep has not deleted it yet.
Result<std::vector<Registration>> Store::liveFor(const std::string& key, int64_t now) {
  STATEMENT(q, "SELECT repo, issue, branch, url FROM registrations WHERE repo_key = ?1 AND refreshed_at >= ?2");
  q->bind(1, key).bind(2, now - kRegistrationLifeMs);
  std::vector<Registration> out;
  for (;;) {
    Result<bool> row = q->step();
    if (!row.ok()) return row.err;
    if (!row.value) break;
    out.push_back({q->text(0), q->integer(1), q->text(2), q->text(3)});
  }
  return out;
}

Result<bool> Store::seen(const std::string& key) {
  STATEMENT(q, "SELECT 1 FROM seen WHERE key = ?1");
  q->bind(1, key);
  return q->step();
}

Error Store::remember(const std::string& key, int64_t now) {
  STATEMENT(q, "INSERT OR REPLACE INTO seen(key, at) VALUES(?1, ?2)");
  q->bind(1, key).bind(2, now);
  return q->run();
}

// Each caller queues a pointer to a record on its own stack and waits until it is done or nobody
// is committing; in the second case it leads and stores all that is queued, its own included. If B
// and C arrive while A commits, one of them takes both afterwards and the other wakes to find its
// result. The pointers stay valid because no caller returns before its record is done.
Result<Store::Accepted> Store::accept(const RelayEvent& e, const std::string& replayKey, int64_t now) {
  Arrival me{&e, &replayKey, now, Accepted(), Error(), false};
  std::unique_lock<std::mutex> lock(arrivalsMu_);
  arrivals_.push_back(&me);
  // One writer commits for everyone waiting: webhooks that arrive while a commit is written
  // share the next one, and its fsync.
  arrivalsCv_.wait(lock, [&] { return me.done || !committing_; });
  if (me.done) {
    if (me.err) return me.err;
    return me.result;
  }
  committing_ = true;
  std::vector<Arrival*> batch;
  batch.swap(arrivals_);
  // Released during the commit so that newcomers can queue; committing_ keeps them from starting a
  // batch of their own.
  lock.unlock();
  Error err;
  {
    std::lock_guard<std::mutex> dbLock(mu_);
    // Declared after dbLock and so destroyed before it: a rollback still runs with mu_ held.
    Transaction tx(*db_);
    err = tx.begun();
    for (Arrival* a : batch) {
      // One failure fails the whole batch. The loop ends, the transaction is rolled back and each
      // waiting caller gets the error, since none of their events was stored.
      if (err) break;
      Result<Accepted> one = acceptOne(*a->event, *a->replayKey, a->now);
      if (one.ok()) a->result = std::move(one.value);
      err = one.err;
    }
    if (!err) err = tx.commit();
  }
  lock.lock();
  // Records are touched only while arrivalsMu_ is held; once it is released, a woken caller may
  // return and take its record with it.
  for (Arrival* a : batch) {
    a->err = err;
    a->done = true;
  }
  committing_ = false;
  arrivalsCv_.notify_all();
  if (me.err) return me.err;
  return me.result;
}

Result<Store::Accepted> Store::acceptOne(const RelayEvent& e, const std::string& replayKey, int64_t now) {
  Accepted out;
  // Either key is enough to make a duplicate: the delivery's id, under its own prefix, or the
  // replay key the caller worked out.
  std::vector<std::string> keys;
  if (!e.delivery.empty()) keys.push_back("delivery:" + e.delivery);
  if (!replayKey.empty()) keys.push_back(replayKey);
  for (const std::string& key : keys) {
    // Sees keys written earlier in the same transaction too, so two copies of a webhook in one
    // batch give one event.
    Result<bool> was = seen(key);
    if (!was.ok()) return was.err;
    if (was.value) out.duplicate = true;
  }
  // A duplicate leaves before anything is written: it has no targets and does not extend the time
  // its keys are remembered.
  if (out.duplicate) return out;
  // Written in the event's own transaction. If that is rolled back the keys go too, and a
  // redelivery is accepted as new.
  for (const std::string& key : keys) TRY(remember(key, now));

  const std::string key = repoKey(e.repo);
  int64_t id;
  {
    STATEMENT(q, "INSERT INTO events(repo_key, kind, issue, branch, body, received_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    q->bind(1, key).bind(2, e.event).bind(3, e.issue).bind(4, e.branch).bind(5, relayEventJson(e)).bind(6, now);
    TRY(q->run());
  }
  {
    // The value belongs to this connection, and mu_ keeps other inserts out, so it is the id of
    // the event just written.
    STATEMENT(q, "SELECT last_insert_rowid()");
    Result<bool> row = q->step();
    if (!row.ok()) return row.err;
    id = q->integer(0);
  }
  Result<std::vector<Registration>> live = liveFor(key, now);
  if (!live.ok()) return live.err;
  for (const Registration& r : live.value) {
    if (!matches(r, e)) continue;
    bool already = false;
    // A wildcard and an issue registration can share a URL; the target is then queued and listed
    // once.
    for (const std::string& t : out.targets) already = already || t == r.url;
    if (already) continue;
    STATEMENT(q, "INSERT OR IGNORE INTO outbox(url, event_id) VALUES(?1, ?2)");
    q->bind(1, r.url).bind(2, id);
    TRY(q->run());
    out.targets.push_back(r.url);
  }
  return out;
}

// Tries a refresh first and inserts only if there was no such row. A refresh moves the time and
// the spelling of the repository and queues nothing, so a service that registers again regularly
// is not sent old events.
Result<Store::Registered> Store::add(const Registration& r, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Transaction tx(*db_);
  TRY(tx.begun());
  const std::string key = repoKey(r.repo);
  Registered out;
  {
    STATEMENT(q,
              "UPDATE registrations SET refreshed_at = ?5, repo = ?6 "
              "WHERE repo_key = ?1 AND issue = ?2 AND branch = ?3 AND url = ?4");
    q->bind(1, key).bind(2, r.issue).bind(3, r.branch).bind(4, r.url).bind(5, now).bind(6, r.repo);
    TRY(q->run());
  }
  // Still the UPDATE's count, as nothing has run since; another statement in between could change
  // the answer.
  if (db_->changes() == 0) {
    out.created = true;
    {
      STATEMENT(q,
                "INSERT INTO registrations(repo, repo_key, issue, branch, url, registered_at, refreshed_at) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6)");
      q->bind(1, r.repo).bind(2, key).bind(3, r.issue).bind(4, r.branch).bind(5, r.url).bind(6, now);
      TRY(q->run());
    }
    // Kept events nobody took and no live target holds: this registration may be the one
    // they waited for (a service that withdrew across its restart).
    std::vector<int64_t> given;
    {
      STATEMENT(q,
                "SELECT id, kind, issue, branch FROM events e WHERE repo_key = ?1 AND taken = 0 AND received_at >= ?2 "
                "AND NOT EXISTS (SELECT 1 FROM outbox o JOIN registrations g ON g.url = o.url "
                "WHERE o.event_id = e.id AND o.url <> ?3 AND g.refreshed_at >= ?4) ORDER BY id");
      // ?3 leaves this URL's own outbox rows out of the test. An event queued for it earlier is
      // therefore selected again, and the insert below ignores it without adding to queued.
      q->bind(1, key).bind(2, now - kEventLifeMs).bind(3, r.url).bind(4, now - kRegistrationLifeMs);
      for (;;) {
        Result<bool> row = q->step();
        if (!row.ok()) return row.err;
        if (!row.value) break;
        RelayEvent e;
        e.repo = r.repo;
        e.event = q->text(1);
        e.issue = q->integer(2);
        e.branch = q->text(3);
        // Collected first and inserted afterwards, because the SELECT reads the outbox and should
        // not be stepping while rows are added to it.
        if (matches(r, e)) given.push_back(q->integer(0));
      }
    }
    for (int64_t id : given) {
      STATEMENT(q, "INSERT OR IGNORE INTO outbox(url, event_id) VALUES(?1, ?2)");
      q->bind(1, r.url).bind(2, id);
      TRY(q->run());
      out.queued += static_cast<size_t>(db_->changes());
    }
  }
  TRY(tx.commit());
  return out;
}

// The URL's outbox rows stay. next gives nothing for a URL without a live registration, and if it
// registers again before the events expire they are delivered after all.
Result<bool> Store::remove(const Registration& r) {
  std::lock_guard<std::mutex> lock(mu_);
  STATEMENT(q, "DELETE FROM registrations WHERE repo_key = ?1 AND issue = ?2 AND branch = ?3 AND url = ?4");
  q->bind(1, repoKey(r.repo)).bind(2, r.issue).bind(3, r.branch).bind(4, r.url);
  TRY(q->run());
  return db_->changes() > 0;
}

Result<std::vector<Store::RegistrationRow>> Store::registrations() {
  std::lock_guard<std::mutex> lock(mu_);
  STATEMENT(q,
            "SELECT repo, issue, branch, url, registered_at, refreshed_at FROM registrations "
            "ORDER BY repo_key, issue, branch, url");
  std::vector<RegistrationRow> out;
  for (;;) {
    Result<bool> row = q->step();
    if (!row.ok()) return row.err;
    if (!row.value) break;
    out.push_back({{q->text(0), q->integer(1), q->text(2), q->text(3)}, q->integer(4), q->integer(5)});
  }
  return out;
}

// An empty result means either no live registration or an empty queue. Nothing is removed here:
// until finish is called, the same event comes back, which keeps a target's events in order.
Result<std::optional<Store::Pending>> Store::next(const std::string& url, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  {
    STATEMENT(q, "SELECT 1 FROM registrations WHERE url = ?1 AND refreshed_at >= ?2 LIMIT 1");
    q->bind(1, url).bind(2, now - kRegistrationLifeMs);
    Result<bool> live = q->step();
    if (!live.ok()) return live.err;
    if (!live.value) return std::optional<Pending>();
  }
  STATEMENT(q,
            "SELECT o.event_id, e.body, e.received_at FROM outbox o JOIN events e ON e.id = o.event_id "
            "WHERE o.url = ?1 ORDER BY o.event_id LIMIT 1");
  q->bind(1, url);
  Result<bool> row = q->step();
  if (!row.ok()) return row.err;
  if (!row.value) return std::optional<Pending>();
  return std::optional<Pending>(Pending{q->integer(0), q->text(1), q->integer(2)});
}

// With delivered false the event leaves this target's queue without being marked as taken, so a
// new registration can still be given it by add.
Error Store::finish(const std::string& url, int64_t id, bool delivered) {
  std::lock_guard<std::mutex> lock(mu_);
  // Not fsynced on its own: a crash of the process loses nothing in WAL mode, and a mark that
  // a power loss takes away costs one delivery again, which the receivers take as done by
  // its id. The next synchronous commit makes it durable with its own.
  TRY(db_->exec("PRAGMA synchronous=NORMAL"));
  Error err = [&]() -> Error {
    Transaction tx(*db_);
    TRY(tx.begun());
    {
      STATEMENT(q, "DELETE FROM outbox WHERE url = ?1 AND event_id = ?2");
      q->bind(1, url).bind(2, id);
      TRY(q->run());
    }
    if (delivered) {
      STATEMENT(q, "UPDATE events SET taken = 1 WHERE id = ?1");
      q->bind(1, id);
      TRY(q->run());
    }
    return tx.commit();
  }();
  Error back = db_->exec("PRAGMA synchronous=FULL");
  // The transaction's error goes first. If only the restoring failed, the caller sees an error
  // although the mark is committed.
  return err ? err : back;
}

// Counts queued events by URL whether or not a live registration is left, unlike deliverable.
Result<std::vector<Store::Backlog>> Store::backlog() {
  std::lock_guard<std::mutex> lock(mu_);
  STATEMENT(q,
            "SELECT o.url, COUNT(*), MIN(e.received_at) FROM outbox o JOIN events e ON e.id = o.event_id "
            "GROUP BY o.url ORDER BY o.url");
  std::vector<Backlog> out;
  for (;;) {
    Result<bool> row = q->step();
    if (!row.ok()) return row.err;
    if (!row.value) break;
    out.push_back({q->text(0), q->integer(1), q->integer(2)});
  }
  return out;
}

// DISTINCT gives a URL once however many events it has queued.
Result<std::vector<std::string>> Store::deliverable(int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  STATEMENT(q,
            "SELECT DISTINCT o.url FROM outbox o WHERE EXISTS "
            "(SELECT 1 FROM registrations g WHERE g.url = o.url AND g.refreshed_at >= ?1)");
  q->bind(1, now - kRegistrationLifeMs);
  std::vector<std::string> out;
  for (;;) {
    Result<bool> row = q->step();
    if (!row.ok()) return row.err;
    if (!row.value) break;
    out.push_back(q->text(0));
  }
  return out;
}

// Reads the rows it is about to delete first, so the caller can report them, and does it all in
// one transaction so that report and deletion agree.
Result<Store::Swept> Store::sweep(int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Transaction tx(*db_);
  TRY(tx.begun());
  Swept out;
  {
    STATEMENT(q,
              "SELECT repo, issue, branch, url, registered_at, refreshed_at FROM registrations "
              "WHERE refreshed_at < ?1");
    q->bind(1, now - kRegistrationLifeMs);
    for (;;) {
      Result<bool> row = q->step();
      if (!row.ok()) return row.err;
      if (!row.value) break;
      out.expired.push_back({{q->text(0), q->integer(1), q->text(2), q->text(3)}, q->integer(4), q->integer(5)});
    }
  }
  {
    // Strictly older, as the counterpart of the >= in liveFor and next: a registration exactly at
    // the limit is still live and is not deleted.
    STATEMENT(q, "DELETE FROM registrations WHERE refreshed_at < ?1");
    q->bind(1, now - kRegistrationLifeMs);
    TRY(q->run());
  }
  {
    STATEMENT(q,
              "SELECT o.url, o.event_id FROM outbox o JOIN events e ON e.id = o.event_id "
              "WHERE e.received_at < ?1 ORDER BY o.event_id, o.url");
    q->bind(1, now - kEventLifeMs);
    for (;;) {
      Result<bool> row = q->step();
      if (!row.ok()) return row.err;
      if (!row.value) break;
      out.dropped.emplace_back(q->text(0), q->integer(1));
    }
  }
  {
    // Goes before the deletion of events, because the ids are found through that table. The other
    // way round the subquery would find none and the outbox rows would stay without an event.
    STATEMENT(q, "DELETE FROM outbox WHERE event_id IN (SELECT id FROM events WHERE received_at < ?1)");
    q->bind(1, now - kEventLifeMs);
    TRY(q->run());
  }
  {
    STATEMENT(q, "DELETE FROM events WHERE received_at < ?1");
    q->bind(1, now - kEventLifeMs);
    TRY(q->run());
  }
  {
    // Once a key is gone the same webhook counts as new, so kSeenLifeMs is how long a repeat is
    // recognised.
    STATEMENT(q, "DELETE FROM seen WHERE at < ?1");
    q->bind(1, now - kSeenLifeMs);
    TRY(q->run());
  }
  TRY(tx.commit());
  return out;
}

}  // namespace kolta::relay
