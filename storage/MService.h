// MService: the ini-file reader and the preset database of the component.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/basic/FixedArray.h"
#include "storage/PresetDef.h"

namespace tavrel::MService {

// The ini reader's state, one set for the whole process.
inline FixedArray<std::string, 0, 5000> IniTab;
inline int16_t IniZeilen = 0;
inline bool IniOffen = false;
inline std::string IniDatei;

bool OpenIni(const std::string& fileName, bool resolve, bool showMessage);
void CloseIni();
std::string FindeIniEintrag(const std::string& section, const std::string& entry, bool showMessage);
std::string InputIniString(const std::string& section, const std::string& entry, bool showMessage);
bool InputIniBoolean(const std::string& section, const std::string& entry, bool showMessage);

// The preset table of the last read, one for the whole process.
inline FixedArray<PresetDef, 1, 350> PresetTab;
inline int16_t PresetAnzahl = 0;
// Counts the reads, so that a save that waited can tell whether PresetTab is still its own.
inline uint32_t PresetLesungen = 0;
// Counts every change of PresetTab's content (a read's or a save's), so that a panel can tell
// whether PresetTab still holds what its own read left there.
inline uint32_t PresetStand = 0;

// The outcome of the last INI_Datenbank_Schreiben.
struct Speicherergebnis {
  bool ok = true;                       // every change reached the file
  bool geoeffnet = false;               // the file was opened (a failed save may have read it)
  std::string grund;                    // why not: file, table, row, column and the cause
  std::vector<std::string> konflikte;   // fields another writer had changed too; this save's value won
  std::vector<PresetDef> gelesen;       // the records as read before the save, for going back to them
};
inline Speicherergebnis LetzteSpeicherung;

int16_t INI_Datenbank_Einlesen(const std::string& databaseFile, const std::string& machine,
                               const std::string& filter);
int16_t INI_Daten_Lesen(const std::string& varName, int16_t setPoint);
void INI_Datenbank_Schreiben(const std::string& databaseFile, const std::string& filter);

// Back to the state of a freshly loaded component (tests).
void resetForTests();

}  // namespace tavrel::MService
