// The panel object itself: its controls' identity on the surface, their events, the names
// of the zones' runtime variables, and the automation methods reached by name.
#include <string>

#include "panel/Tavrel.h"

namespace tavrel {

Tavrel::Tavrel() {
  // Names and containers come first and the handlers last, so nothing that design() sets can
  // arrive in a handler attached by wireEvents.
  identifyControls();
  design();
  wireEvents();
}

Tavrel::~Tavrel() = default;

int16_t Tavrel::absoluteZone(int z) const {
  // Turns a zone position on the current page into the machine-wide number: page 3, zone 2 gives 2
  // * 6 + 2 = 14. The sum is formed in int and then checked, so an overflow raises instead of
  // wrapping round to another zone's number.
  int a = (static_cast<int>(Seite) - 1) * 6 + z;
  if (a < INT16_MIN || a > INT16_MAX) raise(Err::Overflow);
  return static_cast<int16_t>(a);
}

std::string Tavrel::zoneVariable(int z, const char* kind) const {
  // For MaschinenBez "M1", kind "_heiz_s_", page 2 and zone 3 the result is
  // Ch1.M1_T_heizung<.mM1_heiz_s_9>. The name depends on Seite, so a name kept across a page
  // change would address the old page's zone.
  return "Ch1." + MaschinenBez + "_T_heizung<.m" + MaschinenBez + kind + std::to_string(absoluteZone(z)) + ">";
}

std::string Tavrel::changeMarker() const {
  // Carries no zone number: there is one marker per machine, shared by all pages.
  return "Ch1." + MaschinenBez + "_T_heizung<.m" + MaschinenBez + "_heizaend>";
}

void Tavrel::identifyControls() {
  UserControl.identify("Tavrel", 0);
  auto single = [&](vb::Control& c, const char* name) {
    c.identify(name, 0);
    UserControl.add(c);
  };
  single(Header, "Header");
  single(Überschrift, "Überschrift");
  Heizung.identify("Heizung");
  for (int z = 1; z <= 6; ++z) UserControl.add(Heizung(z));
  Feld.identify("Feld");
  for (int i = 1; i <= 5; ++i) UserControl.add(Feld(i));
  single(Fußzeile, "Fußzeile");
  single(Eingabemaske, "Eingabemaske");
  single(IniEingabe, "IniEingabe");
  single(VWLanguage, "VWLanguage");
  single(Timer, "Timer");

  auto zoneArray = [&](auto& array, const char* name) {
    array.identify(name);
    for (int z = 1; z <= 6; ++z) {
      // The zone's controls sit inside its Heizung container, so hiding or moving the container
      // takes them along.
      array(z).Container(&Heizung(z));
      UserControl.add(array(z));
    }
  };
  zoneArray(Beschreibung, "Beschreibung");
  zoneArray(Key, "Key");
  zoneArray(Bild, "Bild");
  zoneArray(Rot, "Rot");
  zoneArray(Blau, "Blau");
  zoneArray(Balken, "Balken");
  zoneArray(Knopf, "Knopf");
  zoneArray(BeschreibungIst, "BeschreibungIst");
  zoneArray(IstWert, "IstWert");
  zoneArray(Zustand, "Zustand");
  zoneArray(Fehler, "Fehler");
  zoneArray(BeschreibungY, "BeschreibungY");
  zoneArray(Y, "Y");

  auto slotArray = [&](auto& array, const char* name) {
    array.identify(name);
    for (int slot = 1; slot <= 36; ++slot) {
      // Six slots belong to each zone, by integer division: slots 1 to 6 go to zone 1, slot 7 to
      // zone 2 and slot 36 to zone 6. It has to agree with slotOf.
      array(slot).Container(&Heizung((slot - 1) / 6 + 1));
      UserControl.add(array(slot));
    }
  };
  slotArray(BeschreibungSoll, "BeschreibungSoll");
  slotArray(SollWert, "SollWert");
}

void Tavrel::wireEvents() {
  // The handlers capture this, so the panel must stay at the same address for as long as its
  // controls can raise events.
  UserControl.Resize = [this] { UserControl_Resize(); };
  Timer.Tick = [this] { Timer_Timer(); };
  Fußzeile.TasteClick = [this](int16_t key) { Fußzeile_TasteClick(key); };
  Eingabemaske.EingabeAenderung = [this] {
    // The mask changed the value of its input: that set-point is the operator's now.
    for (int slot = 1; slot <= 36; ++slot)
      if (Eingabemaske.Objekt() == &SollWert(slot)) edited(slot) = true;
    // Called after the marking, so the handler already finds the set-point flagged in edited.
    // SeiteWechseln clears these flags.
    Eingabemaske_EingabeAenderung();
  };
  Eingabemaske.EingabeFertig = [this] { Eingabemaske_Eingabefertig(); };
  IniEingabe.EingabeFertig = [this] { IniEingabe_EingabeFertig(); };
  IniEingabe.LostFocus = [this] { IniEingabe_LostFocus(); };
  // One handler for all elements of an array (each event carries its index), as the
  // elements share it.
  vb::MouseEvent sollwertDown = [this](int16_t i, int16_t b, int16_t s, float x, float y) { Sollwert_MouseDown(i, b, s, x, y); };
  for (int slot = 1; slot <= 36; ++slot) SollWert(slot).MouseDown = sollwertDown;
  vb::MouseEvent knopfDown = [this](int16_t i, int16_t b, int16_t s, float x, float y) { Knopf_MouseDown(i, b, s, x, y); };
  vb::MouseEvent knopfMove = [this](int16_t i, int16_t b, int16_t s, float x, float y) { Knopf_MouseMove(i, b, s, x, y); };
  vb::MouseEvent knopfUp = [this](int16_t i, int16_t b, int16_t s, float x, float y) { Knopf_MouseUp(i, b, s, x, y); };
  vb::Event<void(int16_t)> keyClick = [this](int16_t i) { Key_Click(i); };
  for (int z = 1; z <= 6; ++z) {
    Knopf(z).MouseDown = knopfDown;
    Knopf(z).MouseMove = knopfMove;
    Knopf(z).MouseUp = knopfUp;
    Key(z).Click = keyClick;
  }
}

// The comma expression runs the method and then yields true. True therefore means that the name
// was known, not that the work succeeded, because failures are handled by the guard inside each
// method. Names must match exactly, including case; an unknown one changes nothing.
bool Tavrel::invoke(std::string_view method) {
  if (method == "IniLesen") return IniLesen(), true;
  if (method == "IniSchreiben") return IniSchreiben(), true;
  if (method == "WerteLesen") return WerteLesen(), true;
  if (method == "WerteSchreiben") return WerteSchreiben(), true;
  if (method == "SeiteWechseln") return SeiteWechseln(), true;
  if (method == "ZeichnenPfeile") return ZeichnenPfeile(), true;
  // By name without arguments: changed set-points stay marked.
  if (method == "EingabeDarstellen") return EingabeDarstellen(true), true;
  return false;
}

}  // namespace tavrel

// The entry point of the component module: the host creates panels through it.
extern "C" __attribute__((visibility("default"))) tavrel::HostedControl* TavrelCreateControl() {
  // The caller receives a plain owning pointer. Construction only names, designs and wires the
  // controls; UserControl_Initialize and UserControl_Show are separate steps.
  return new tavrel::Tavrel;
}
