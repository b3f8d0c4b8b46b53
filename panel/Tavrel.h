// Tavrel: the operator panel for the heating zones of one machine. One page shows six zones
// with their actual values, bars, knobs, set-points, states and faults; a machine has up to
// four pages (24 zones). The handlers are split by concern over the files of this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/basic/FixedArray.h"
#include "platform/companions/Companions.h"
#include "platform/controls/Controls.h"
#include "platform/runtime/VisiWin.h"
#include "platform/system/HostedControl.h"
#include "storage/MService.h"
#include "storage/PresetDef.h"

namespace tavrel {

// One footer key's bookkeeping: its picture name (or page-key state) and whether it exists.
struct TastenEintrag {
  SharedText BildName;  // the same few names on every station
  bool Vorhanden = false;
};

// Colours, 0xBBGGRR.
inline constexpr uint32_t kGrau = 0xC0C0C0;
inline constexpr uint32_t kDunkelgrau = 0x808080;
inline constexpr uint32_t kSchwarz = 0x000000;
inline constexpr uint32_t kWeiss = 0xFFFFFF;
inline constexpr uint32_t kRot = 0x0000FF;
inline constexpr uint32_t kGruen = 0x00FF00;
inline constexpr uint32_t kBlau = 0xC00000;
inline constexpr uint32_t kMarkiert = 0x008000;  // a changed, not yet accepted set-point

class Tavrel : public HostedControl {
 public:
  Tavrel();
  ~Tavrel() override;

  // --- automation interface _Tavrel -------------------------------------------------------
  void FußzeileFreigabe(bool Freigabe);
  void Rahmen(const Variant& x1, const Variant& y1, const Variant& x2, int16_t y2);
  void IniLesen();
  void IniSchreiben();
  void EingabeDarstellen(bool MitGruen);
  void WerteLesen();
  void WerteSchreiben();
  void SeiteWechseln();
  void ZeichnenPfeile();

  // --- container notifications -------------------------------------------------------------
  void UserControl_Initialize() override;
  void UserControl_Resize() override;
  void UserControl_Show() override;
  void UserControl_Terminate() override;

  // --- event handlers ------------------------------------------------------------------------
  void Timer_Timer();
  void Fußzeile_TasteClick(int16_t Taste);
  void Sollwert_MouseDown(int16_t Index, int16_t Button, int16_t Shift, float X, float Y);
  void Eingabemaske_EingabeAenderung();
  void Eingabemaske_Eingabefertig();
  void Knopf_MouseDown(int16_t Index, int16_t Button, int16_t Shift, float X, float Y);
  void Knopf_MouseMove(int16_t Index, int16_t Button, int16_t Shift, float X, float Y);
  void Knopf_MouseUp(int16_t Index, int16_t Button, int16_t Shift, float X, float Y);
  void IniEingabe_EingabeFertig();
  void IniEingabe_LostFocus();
  void Key_Click(int16_t Index);

  // --- HostedControl -------------------------------------------------------------------------
  vb::UserControl& surface() override { return UserControl; }
  bool invoke(std::string_view method) override;
  std::string stateJson() const override;
  PanelFacts facts() const override;
  std::vector<SetPointEdit> edits() const override;
  void overrule(int slot) override;
  void takeMachineValue(int slot) override;
  std::vector<const void*> refreshKey() override;
  bool refreshLike(HostedControl& done) override;
  std::vector<const void*> readKey() override;
  bool readLike(HostedControl& done) override;

  // --- page model and names ------------------------------------------------------------------
  // Slot of set-point s (1..6) of visible zone z (1..6): (z - 1) * 6 + s.
  static int slotOf(int z, int s) { return (z - 1) * 6 + s; }
  // Absolute zone number of visible zone z on the current page (16-bit arithmetic).
  int16_t absoluteZone(int z) const;
  // "Ch1." + MaschinenBez + "_T_heizung<.m" + MaschinenBez + kind + zone + ">"; kind is
  // "_heiz_s_" (set-point array) or "_heiz_l_" (live values).
  std::string zoneVariable(int z, const char* kind) const;
  // The machine's change marker "Ch1." + MaschinenBez + "_T_heizung<.m" + MaschinenBez + "_heizaend>".
  std::string changeMarker() const;

  // --- panel state, in declaration order -------------------------------------------------------
  SharedPresets<1, 36> ZonenTab;  // read with at(): shared with the stations on the same page
  FixedArray<TastenEintrag, 1, 10> TastenStatus;
  bool WerteGeaendert = false;
  bool EingabeAktiv = false;
  bool AenderungAktiv = false;
  int16_t Maschine = 0;
  std::string MaschinenBez;
  int16_t AktSollwert = 0;
  FixedArray<uint32_t, 1, 11> TastenFarbe;
  uint8_t Seite = 0;
  int16_t ZugriffsStufe = 0;
  bool BedienFreigabe = false;
  std::string OcxName;
  FixedArray<bool, 1, 6> ZonenMarke;
  FixedArray<double, 1, 6> AltWerte;
  float KnopfStartX = 0;
  float KnopfLetztX = 0;
  // How this panel's last save of presets went (the module's outcome, kept per panel, since
  // another panel may save while this one's procedure waits), without its records.
  MService::Speicherergebnis LetzteSpeicherung;
  // MService::PresetStand right after this panel's last read of its machine's presets.
  // PresetTab is the whole process's: while it still holds this read, a save may use it.
  uint32_t PresetStandGelesen = 0;

  // --- set-points shared with other stations -----------------------------------------------
  // Per Slot: the value the input had when it was last read from or written to the runtime
  // (in the input's form, the lower tolerance negated), and whether the operator edited the
  // input since (input mask or knob). Other stations write the same variables, so only
  // these set-points may replace the machine's values, and a refresh must keep them.
  FixedArray<CompactVariant, 1, 36> runtimeValues;
  FixedArray<bool, 1, 36> edited;
  // The operator's value of the slot waits to be accepted: edited, or unlike the runtime's.
  bool pendingEdit(int slot) const;
  // An editor is open or a change is pending: a refresh may only merge.
  bool editing() const;
  // Per Slot: the machine's value (input form) when the operator's edit of it began (the
  // keypad opened on it, the knob was taken); empty while it is not being edited. An accept
  // can then tell "nobody changed it" from "someone did".
  FixedArray<CompactVariant, 1, 36> editBase;
  // The edit of the slot begins now, unless it began earlier and is still going on.
  void beginEdit(int slot);
  // Slots neither pending nor open in the keypad are no longer being edited.
  void endFinishedEdits();

  // --- controls --------------------------------------------------------------------------------
  vb::UserControl UserControl;
  BrenloHeader::Header Header;
  VWSLanguageLib::VWSIndex Überschrift;
  vb::ControlArray<vb::PictureBox, 1, 6> Heizung;
  vb::ControlArray<BrenloFeld::Feld, 1, 5> Feld;
  BrenloFußzeile::Fußzeile Fußzeile;
  BrenloEingabemaske::Eingabemaske Eingabemaske;
  BrenloIniEingabe::IniEingabe IniEingabe;
  VWSLanguageLib::VWSLangSelect VWLanguage;
  vb::Timer Timer;

  // Per visible zone 1..6, inside Heizung(z).
  vb::ControlArray<VWSLanguageLib::VWSIndex, 1, 6> Beschreibung;
  vb::ControlArray<VisiWinStudioLib::VWSKey, 1, 6> Key;
  vb::ControlArray<vb::Image, 1, 6> Bild;
  vb::ControlArray<vb::Image, 1, 6> Rot;
  vb::ControlArray<vb::Image, 1, 6> Blau;
  vb::ControlArray<vb::Shape, 1, 6> Balken;
  vb::ControlArray<vb::Image, 1, 6> Knopf;
  vb::ControlArray<VWSLanguageLib::VWSIndex, 1, 6> BeschreibungIst;
  vb::ControlArray<vb::Label, 1, 6> IstWert;
  vb::ControlArray<VWSLanguageLib::VWSIndex, 1, 6> Zustand;
  vb::ControlArray<VWSLanguageLib::VWSIndex, 1, 6> Fehler;
  vb::ControlArray<vb::Label, 1, 6> BeschreibungY;
  vb::ControlArray<vb::Label, 1, 6> Y;

  // Per Slot 1..36, inside Heizung of the slot's zone.
  vb::ControlArray<VWSLanguageLib::VWSIndex, 1, 36> BeschreibungSoll;
  vb::ControlArray<VisiWinStudioLib::VWSVarIn, 1, 36> SollWert;

 private:
  void identifyControls();  // names, indexes, containers, registry on the surface
  void design();            // design-time geometry and settings of every control
  void wireEvents();        // control events to the handlers above
  void readSetPoints(bool keepEdits);  // the page's set-point arrays into the inputs
  // The process's one copy of a name for the keys, found once while the name stays the same
  // (`seen` keeps it): a key is built on every tick and read-back.
  static const std::string& internedName(const std::string& name, const std::string*& seen) {
    if (!seen || *seen != name) seen = &vb::Control::interned(name);
    return *seen;
  }
  const std::string* m_keyBez = nullptr;
  const std::string* m_keyOcx = nullptr;
};

}  // namespace tavrel
