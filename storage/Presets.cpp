// MService, the preset database: reads the presets of one machine into PresetTab, finds a
// preset by variable name and set-point number, and writes the presets back.
#include <algorithm>
#include <filesystem>
#include <string>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "platform/basic/Convert.h"
#include "platform/dao/Dao.h"
#include "platform/system/Services.h"
#include "storage/IniText.h"
#include "storage/MService.h"

namespace tavrel::MService {

namespace {

constexpr const char* kQuery = "SELECT PRESET_DEFS.* FROM PRESET_DEFS";
constexpr const char* kTable = "PRESET_DEFS";

// A text column compared with a wanted value; an empty (null) column matches nothing.
bool textIs(const Variant& column, const std::string& wanted) {
  return !column.isNull() && CStr(column) == wanted;
}

// A column's value for a typed field: an empty column cannot be converted.
Variant field(const dao::Recordset& rs, const char* name) {
  Variant v = rs.Field(name);
  if (v.isNull()) raise(Err::InvalidUseOfNull);
  return v;
}

// The database of the component. A name that does not lead to a normal file fails naming
// the place it was looked for, and why, instead of opening whatever is there.
std::unique_ptr<dao::Database> openPresets(const std::string& databaseFile) {
  std::string path = MGlobal::HoleDateiNamen(databaseFile);
  if (path.empty()) {
    path = pathService().resolve(databaseFile);
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    std::string why = st.type() == std::filesystem::file_type::not_found ? "the file does not exist"
                      : std::filesystem::is_directory(st)                 ? "a folder stands in its place"
                                                                          : "it is hidden or not a plain file";
    raise(14, "unable to open the preset database '" + path + "': " + why, "SQLite");  // SQLITE_CANTOPEN
  }
  return dao::dbEngine().OpenDatabase(path);
}

// A column of the current row as text for a message; never fails.
std::string rawText(const dao::Recordset& rs, const char* column) {
  try {
    Variant v = rs.Field(column);
    return v.isNull() ? std::string("NULL") : CStr(v);
  } catch (...) {
    return "?";
  }
}

// Names a row of the table the way an operator finds it again: machine, variable, set-point.
std::string rowText(const dao::Database& db, const dao::Recordset& rs) {
  return "table " + std::string(kTable) + " of '" + db.path() + "', row (machine '" + rawText(rs, "machine_type") +
         "', variable '" + rawText(rs, "var_name") + "', set-point " + rawText(rs, "offset_or_bitno") + ")";
}

void addDefekt(PresetDef& r, const std::string& column) {
  if (r.Defekt.find(column) != std::string::npos) return;
  r.Defekt += (r.Defekt.empty() ? "" : ", ") + column;
}

// The numeric fields a save writes, in the order it sets them.
struct NumberField {
  const char* column;
  double PresetDef::*real;
  int16_t PresetDef::*whole;
  double of(const PresetDef& r) const { return real ? r.*real : static_cast<double>(r.*whole); }
  void set(PresetDef& r, double v) const {
    if (real) r.*real = v;
    else r.*whole = CInt(v);
  }
  Variant value(const PresetDef& r) const { return real ? Variant(r.*real) : Variant(r.*whole); }
};
const NumberField kWritten[] = {{"abs_max", &PresetDef::abs_max, nullptr},
                                {"abs_min", &PresetDef::abs_min, nullptr},
                                {"offset_or_bitno", nullptr, &PresetDef::offset_or_bitno},
                                {"Max", &PresetDef::Max, nullptr},
                                {"Min", &PresetDef::Min, nullptr},
                                {"Pass", nullptr, &PresetDef::Pass}};

std::string number(double v) { return numberText(v); }

}  // namespace

int16_t INI_Datenbank_Einlesen(const std::string& databaseFile, const std::string& machine, const std::string& filter) {
  Guard g{"INI_Datenbank_Einlesen"};
  ++PresetLesungen;
  std::unique_ptr<dao::Database> db;
  std::unique_ptr<dao::Recordset> rs;
  g([&] {
    db = openPresets(databaseFile);
    rs = db->OpenRecordset(kQuery);
  });
  // A missing column is told once; without the two key columns no row can be matched.
  std::vector<std::string> missing;
  if (rs) {
    for (const char* c : {"machine_type", "var_name", "offset_or_bitno", "abs_min", "abs_max", "Min", "Max", "Pass"}) {
      if (rs->hasColumn(c)) continue;
      missing.emplace_back(c);
      g([&] {
        raise(dao::DaoErr::ItemNotFound,
              "Item not found in this collection: table " + std::string(kTable) + " of '" + db->path() +
                  "' has no column '" + c + "'",
              "DAO");
      });
    }
  }
  auto isMissing = [&](const char* c) { return std::find(missing.begin(), missing.end(), c) != missing.end(); };
  if (!rs || isMissing("machine_type") || isMissing("var_name")) {
    rs.reset();
    if (db) g([&] { db->Close(); });
    PresetAnzahl = 0;
    ++PresetStand;
    return 0;
  }

  int16_t n = 0;
  for (;;) {
    bool atEnd = true;
    g([&] { atEnd = rs->Eof(); });
    if (atEnd) break;
    if (g.test([&] {
          return textIs(rs->Field("machine_type"), machine) &&
                 (filter == "alle" || textIs(rs->Field("var_name"), filter));
        })) {
      // The table holds 350 presets: the rest of the rows are left unread, reported once.
      if (n == static_cast<int16_t>(PresetTab.upper)) {
        g([&] {
          raise(Err::SubscriptOutOfRange,
                "More than " + std::to_string(PresetTab.upper) + " presets for machine '" + machine +
                    "': only the first " + std::to_string(PresetTab.upper) + " are used",
                "Tavrel");
        });
        break;
      }
      ++n;
      PresetDef& r = PresetTab(n);
      r.Defekt.clear();
      // A field that cannot be read keeps its value, marks the record damaged and is told
      // with the row and column it came from.
      auto read = [&](const char* column, auto&& assign) {
        if (isMissing(column)) return addDefekt(r, column);
        g([&] {
          try {
            assign();
          } catch (const RuntimeError& e) {
            addDefekt(r, column);
            throw RuntimeError(e.Number(), rowText(*db, *rs) + ", column " + column + ": " + e.Description(),
                               e.Source());
          }
        });
      };
      g([&] { r.Bookmark = rs->Bookmark(); });
      read("abs_max", [&] { r.abs_max = CDbl(field(*rs, "abs_max")); });
      read("abs_min", [&] { r.abs_min = CDbl(field(*rs, "abs_min")); });
      read("offset_or_bitno", [&] { r.offset_or_bitno = CInt(field(*rs, "offset_or_bitno")); });
      read("Max", [&] { r.Max = CDbl(field(*rs, "Max")); });
      read("Min", [&] { r.Min = CDbl(field(*rs, "Min")); });
      read("Pass", [&] { r.Pass = CInt(field(*rs, "Pass")); });
      read("var_name", [&] { r.var_name = CStr(field(*rs, "var_name")); });
      r.merkeGelesen();
    }
    // A recordset that cannot move on ends the read instead of reading one row forever.
    int before = g.failures();
    g([&] { rs->MoveNext(); });
    if (g.failures() != before) break;
  }
  PresetAnzahl = n;
  ++PresetStand;
  rs.reset();
  g([&] { db->Close(); });
  return n;
}

int16_t INI_Daten_Lesen(const std::string& varName, int16_t setPoint) {
  Guard g{"INI_Daten_Lesen"};
  int16_t found = -1;
  const std::string wanted = initext::upperCase(varName);
  for (int i = 1; i <= PresetAnzahl; ++i) {
    g([&] {
      const PresetDef& r = PresetTab(i);
      if (r.offset_or_bitno == setPoint && initext::upperCase(r.var_name) == wanted) found = static_cast<int16_t>(i);
    });
  }
  return found;
}

void INI_Datenbank_Schreiben(const std::string& databaseFile, const std::string& filter) {
  Guard g{"INI_Datenbank_Schreiben"};
  Speicherergebnis result;
  // The save works on its own copy: while it waits for the lock, another panel of the
  // process may read presets of its own into PresetTab.
  const uint32_t lesung = PresetLesungen;
  const int anzahl = PresetAnzahl;
  std::vector<PresetDef> neu, alt;
  for (int i = 1; i <= anzahl; ++i) {
    neu.push_back(PresetTab(i));
    alt.push_back(PresetTab(i).wieGelesen());
  }
  result.gelesen = alt;
  auto fail = [&](const std::string& why) {
    if (result.ok) result.grund = why;
    result.ok = false;
  };
  // One step of the save: a failure is reported, and it makes the save a failed one.
  auto step = [&](auto&& fn) {
    bool done = true;
    g([&] {
      try {
        fn();
      } catch (const RuntimeError& e) {
        done = false;
        fail(e.Description());
        throw;
      } catch (const std::exception& e) {
        done = false;
        fail(e.what());
        throw;
      }
    });
    return done;
  };
  auto finish = [&] {
    if (lesung == PresetLesungen) ++PresetStand;
    if (lesung == PresetLesungen)
      for (int i = 1; i <= anzahl; ++i) {
        // Back to what the file holds: the merged records after a save, the read ones after a failure.
        PresetDef& r = PresetTab(i) = result.ok ? neu[static_cast<size_t>(i - 1)] : alt[static_cast<size_t>(i - 1)];
        r.merkeGelesen();
      }
    LetzteSpeicherung = std::move(result);
  };

  std::unique_ptr<dao::Database> db;
  std::unique_ptr<dao::Recordset> rs;
  // One transaction for all rows: a crash or power loss half-way leaves the old presets whole.
  step([&] {
    db = openPresets(databaseFile);
    result.geoeffnet = true;
    db->BeginTrans();
    rs = db->OpenRecordset(kQuery);
  });
  if (!rs) {
    if (db) g([&] { db->Close(); });
    return finish();
  }

  const std::string wanted = initext::upperCase(filter);
  for (int i = 1; i <= anzahl; ++i) {
    PresetDef& n = neu[static_cast<size_t>(i - 1)];
    const PresetDef& a = alt[static_cast<size_t>(i - 1)];
    if (!g.test([&] { return filter == "alle" || initext::upperCase(n.var_name) == wanted; })) continue;
    bool changed = false;
    for (const auto& f : kWritten) changed = changed || f.of(n) != f.of(a);
    if (!changed) continue;  // nothing of this panel's: whatever the file holds stays
    if (!a.Defekt.empty()) {
      // Its defaults would overwrite a row that could not be read; it waits for its repair.
      step([&] {
        raise(Err::InvalidUseOfNull,
              "table " + std::string(kTable) + " of '" + db->path() + "', row (variable '" + a.var_name +
                  "', set-point " + std::to_string(a.offset_or_bitno) + "), column " + a.Defekt +
                  ": could not be read, so the row is not written until it is repaired",
              "Tavrel");
      });
      continue;
    }
    // A row that cannot be found is reported once and left alone, so that its values never
    // land on whichever row was current before.
    if (!step([&] { rs->Move(0, n.Bookmark); })) continue;
    // Field by field against the row as it is now, inside the transaction: what this panel
    // changed is written, what another writer changed since the read is kept.
    std::vector<const NumberField*> writes;
    for (const auto& f : kWritten) {
      const double mine = f.of(n), read = f.of(a);
      double now = read;
      bool known = true;
      try {
        now = CDbl(field(*rs, f.column));
      } catch (const RuntimeError&) {
        known = false;
      }
      const bool theirs = !known || now != read;
      if (mine != read) {
        writes.push_back(&f);
        if (theirs && (!known || now != mine))
          result.konflikte.push_back(rowText(*db, *rs) + ", column " + f.column + ": " +
                                     (known ? number(now) : std::string("unreadable")) + " from another writer, " +
                                     number(mine) + " saved");
      } else if (theirs && known) {
        g([&] { f.set(n, now); });
      }
    }
    if (writes.empty()) continue;
    if (!step([&] { rs->Edit(); })) continue;
    for (const NumberField* f : writes) step([&] { rs->SetField(f->column, f->value(n)); });
    if (!step([&] { rs->Update(); }) && !db->inTransaction()) break;  // SQLite gave the transaction up
  }
  rs.reset();
  if (db->inTransaction()) {
    if (!step([&] { db->CommitTrans(); })) g([&] { db->Rollback(); });
  } else if (result.ok) {
    fail("'" + db->path() + "': the transaction ended before its commit");
  }
  g([&] { db->Close(); });
  finish();
}

void resetForTests() {
  IniTab.fill(std::string());
  IniZeilen = 0;
  IniOffen = false;
  IniDatei.clear();
  PresetTab.fill(PresetDef{});
  PresetAnzahl = 0;
  PresetLesungen = 0;
  PresetStand = 0;
  LetzteSpeicherung = Speicherergebnis{};
  dao::setAfterUpdateHookForTests(nullptr);
}

}  // namespace tavrel::MService
