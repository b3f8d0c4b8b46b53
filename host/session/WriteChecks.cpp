/*
 * Checks the set-points a station is about to write against the preset table and puts refused ones
 * back. The check first collects the elements that differ from the old array, then reads the
 * variable's rows through a read-only connection opened for that one call, and judges each changed
 * element by access level and limits. A database that is locked or unreadable refuses all changed
 * elements with the database's own reason. While another program holds the lock, SQLite calls the
 * busy handler, which asks the host's wait function whether to go on.
 */
#include "host/session/WriteChecks.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>

#include "host/log/Log.h"
#include "platform/basic/Convert.h"

namespace tavrel::host {

namespace {

// The lower tolerance (set-point 2) is held negated in the machine's array.
double shown(int setPoint, double stored) { return setPoint == 2 ? -stored : stored; }

// Compares by value, so an Integer 5 and a Double 5.0 count as unchanged; the variants' own
// comparison decides only when one of them does not convert.
bool sameNumber(const Variant& a, const Variant& b) {
  try {
    return CDbl(a) == CDbl(b);
  } catch (...) {
    return a == b;
  }
}

// The wait of a check for another program's lock: the check's own (the writer's procedure
// waits while every other station goes on), up to the limit.
struct BusyState {
  const WriteChecks::BusyWait* wait;
  std::chrono::steady_clock::time_point start;
  bool started = false;
  bool gaveUp = false;
  std::chrono::milliseconds waited{0};
};

int onBusy(void* p, int) {
  auto* b = static_cast<BusyState*>(p);
  auto now = std::chrono::steady_clock::now();
  // The clock starts at the first busy call and is not restarted, so the limit covers all waits of
  // one presets call together.
  if (!b->started) b->started = true, b->start = now;
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - b->start);
  b->waited = waited;
  // The limit is tested before the wait function is asked: at 5000 ms it is not called again.
  // Returning 0 makes SQLite end the statement with SQLITE_BUSY.
  if (!*b->wait || waited >= WriteChecks::kBusyLimit || !(*b->wait)(waited)) {
    b->gaveUp = true;
    return 0;
  }
  return 1;
}

}  // namespace

// Answers six entries, indexed by set-point minus one. Entries without a usable row keep found =
// false and the service level; after a failure all six are like that and problem holds the reason.
std::vector<WriteChecks::Preset> WriteChecks::presets(const std::string& machine, const std::string& variable,
                                                      std::string& problem) const {
  std::vector<Preset> out(6);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(m_database.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    problem = std::string("the preset database cannot be read: ") + (db ? sqlite3_errmsg(db) : "no database");
    log::line(problem);
    // SQLite can hand out a connection even when opening fails, and it must still be closed;
    // closing null does nothing.
    sqlite3_close(db);
    return out;
  }
  BusyState busy{&m_wait, {}};
  sqlite3_busy_handler(db, onBusy, &busy);
  // Busy is told as busy, with the time waited (none outside a writing procedure).
  auto unreadable = [&](int rc) {
    // The low byte is the primary result code, so extended busy codes count as busy too.
    if ((rc & 0xff) != SQLITE_BUSY) return std::string("the preset database cannot be read: ") + sqlite3_errmsg(db);
    char waited[32];
    std::snprintf(waited, sizeof waited, "%.1f", static_cast<double>(busy.waited.count()) / 1000);
    return std::string("the preset database is locked by another program (waited ") + waited + " s)";
  };
  // The last matching row counts, as when the panel reads the table.
  const char* sql =
      "SELECT offset_or_bitno, Min, Max, Pass FROM PRESET_DEFS WHERE machine_type = ?1 AND var_name = ?2 "
      "COLLATE NOCASE ORDER BY rowid";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, machine.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, variable.c_str(), -1, SQLITE_TRANSIENT);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (sqlite3_column_type(st, 0) == SQLITE_NULL) continue;
      double offset = sqlite3_column_double(st, 0);
      // Only whole offsets from 0 to 5 name a set-point; the test also keeps the index below
      // inside the six entries.
      if (offset < 0 || offset > 5 || offset != std::floor(offset)) continue;
      Preset& p = out[static_cast<size_t>(offset)];
      bool complete = sqlite3_column_type(st, 1) != SQLITE_NULL && sqlite3_column_type(st, 2) != SQLITE_NULL &&
                      sqlite3_column_type(st, 3) != SQLITE_NULL;
      // A row with an empty column locks its set-point like a missing one.
      p = Preset{};
      if (!complete) continue;
      p.found = true;
      p.min = sqlite3_column_double(st, 1);
      p.max = sqlite3_column_double(st, 2);
      // The level column is read as a number and rounded, halves away from zero: 2.5 asks for
      // level 3.
      p.level = static_cast<int>(std::lround(sqlite3_column_double(st, 3)));
    }
    if (rc != SQLITE_DONE) problem = unreadable(rc);
  } else {
    // Preparing reads the schema, so a lock can already be met here, before the first row.
    problem = unreadable(sqlite3_errcode(db));
  }
  if (!problem.empty()) {
    log::line("write check: " + problem);
    // Rows read before the failure are dropped, so no set-point is judged by half a table.
    out.assign(6, Preset{});
  }
  // The statement goes before its connection, because sqlite3_close refuses while a statement is
  // open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<WriteChecks::Refusal> WriteChecks::check(const std::string& machine, const std::string& variable,
                                                     int level, const Variant& old, Variant& value) const {
  std::vector<Refusal> refused;
  if (!value.isArray()) return refused;
  std::vector<int> changed;
  for (int k = 0; k < 6; ++k) {
    try {
      const Variant& now = value.at(k);
      bool hadOld = old.isArray();
      if (!hadOld || !sameNumber(old.at(k), now)) changed.push_back(k);
    } catch (...) {
    }
  }
  // An array written back unchanged needs no database and passes even while that is locked.
  if (changed.empty()) return refused;
  std::string problem;
  auto rows = presets(machine, variable, problem);
  for (int k : changed) {
    const Preset& p = rows[static_cast<size_t>(k)];
    int setPoint = k + 1;
    double v = 0;
    bool number = true;
    try {
      // The limits are held in the operator's sign: a stored lower tolerance of 3 is judged as -3,
      // so limits of -10 to -1 accept it.
      v = shown(setPoint, CDbl(value.at(k)));
    } catch (...) {
      number = false;
    }
    // The first reason that applies wins, so a station with too low a level hears of the level and
    // not of the limits. The limits themselves are allowed values.
    std::string why;
    // What cannot be checked now is not written: the reason is the database's, not the row's.
    if (!problem.empty())
      why = problem;
    else if (!p.found && level < kServiceLevel)
      why = "no preset row: locked below level 5";
    else if (p.found && level < p.level)
      why = "needs access level " + std::to_string(p.level) + ", the station has " + std::to_string(level);
    else if (!number || !std::isfinite(v))
      why = "not a number";
    else if (p.found && (v < p.min || v > p.max))
      why = "outside the limits";
    if (why.empty()) continue;
    refused.push_back({setPoint, v, why, !problem.empty()});
    if (old.isArray()) value.set(k, old.at(k));
  }
  return refused;
}

}  // namespace tavrel::host
