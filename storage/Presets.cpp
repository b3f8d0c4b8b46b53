// MService, the preset database: reads the presets of one machine into PresetTab, finds a
// preset by variable name and set-point number, and writes the presets back.
#include <string>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "platform/basic/Convert.h"
#include "platform/dao/Dao.h"
#include "storage/IniText.h"
#include "storage/MService.h"

namespace tavrel::MService {

namespace {

constexpr const char* kQuery = "SELECT PRESET_DEFS.* FROM PRESET_DEFS";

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

}  // namespace

int16_t INI_Datenbank_Einlesen(const std::string& databaseFile, const std::string& machine, const std::string& filter) {
  Guard g{"INI_Datenbank_Einlesen"};
  std::unique_ptr<dao::Database> db;
  std::unique_ptr<dao::Recordset> rs;
  g([&] {
    db = dao::dbEngine().OpenDatabase(MGlobal::HoleDateiNamen(databaseFile));
    rs = db->OpenRecordset(kQuery);
  });
  if (!rs) {
    if (db) g([&] { db->Close(); });
    PresetAnzahl = 0;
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
      g([&] { r.Bookmark = rs->Bookmark(); });
      g([&] { r.abs_max = CDbl(field(*rs, "abs_max")); });
      g([&] { r.abs_min = CDbl(field(*rs, "abs_min")); });
      g([&] { r.offset_or_bitno = CInt(field(*rs, "offset_or_bitno")); });
      g([&] { r.Max = CDbl(field(*rs, "Max")); });
      g([&] { r.Min = CDbl(field(*rs, "Min")); });
      g([&] { r.Pass = CInt(field(*rs, "Pass")); });
      g([&] { r.var_name = CStr(field(*rs, "var_name")); });
    }
    // A recordset that cannot move on ends the read instead of reading one row forever.
    int before = g.failures();
    g([&] { rs->MoveNext(); });
    if (g.failures() != before) break;
  }
  PresetAnzahl = n;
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
  std::unique_ptr<dao::Database> db;
  std::unique_ptr<dao::Recordset> rs;
  // One transaction for all rows: a crash or power loss half-way leaves the old presets whole.
  g([&] {
    db = dao::dbEngine().OpenDatabase(MGlobal::HoleDateiNamen(databaseFile));
    db->BeginTrans();
    rs = db->OpenRecordset(kQuery);
  });
  if (!rs) {
    if (db) g([&] { db->Close(); });
    return;
  }

  const std::string wanted = initext::upperCase(filter);
  for (int i = 1; i <= PresetAnzahl; ++i) {
    if (!g.test([&] { return filter == "alle" || initext::upperCase(PresetTab(i).var_name) == wanted; })) continue;
    PresetDef& r = PresetTab(i);
    // A row that cannot be found or edited is reported once and left alone, so that its
    // values never land on whichever row was current before.
    int before = g.failures();
    g([&] {
      rs->Move(0, r.Bookmark);
      rs->Edit();
    });
    if (g.failures() != before) continue;
    g([&] { rs->SetField("abs_max", r.abs_max); });
    g([&] { rs->SetField("abs_min", r.abs_min); });
    g([&] { rs->SetField("offset_or_bitno", r.offset_or_bitno); });
    g([&] { rs->SetField("Max", r.Max); });
    g([&] { rs->SetField("Min", r.Min); });
    g([&] { rs->SetField("Pass", r.Pass); });
    g([&] { rs->Update(); });
  }
  rs.reset();
  int before = g.failures();
  g([&] { db->CommitTrans(); });
  if (g.failures() != before) g([&] { db->Rollback(); });
  g([&] { db->Close(); });
}

void resetForTests() {
  IniTab.fill(std::string());
  IniZeilen = 0;
  IniOffen = false;
  IniDatei.clear();
  PresetTab.fill(PresetDef{});
  PresetAnzahl = 0;
  dao::setAfterUpdateHookForTests(nullptr);
}

}  // namespace tavrel::MService
