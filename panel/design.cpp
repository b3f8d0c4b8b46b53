// Design-time geometry and settings of the panel's controls: what the panel looks like on
// the 1280 x 1024 design screen (twips at 15 per pixel) before any code has run.
#include <string>

#include "panel/Tavrel.h"

namespace tavrel {

namespace {

constexpr const char* kFont = "Lucida Sans Unicode";

void font(vb::FontControl& c, float size) {
  c.FontName(kFont);
  c.FontSize(size);
  c.FontBold(true);
}

// Inner layout of one zone, relative to its container: left, top, width, height.
struct Box {
  float left, top, width, height;
};
constexpr Box kBeschreibung{135, 105, 8100, 660};
constexpr Box kKey{8490, 135, 615, 615};
constexpr Box kBild{2685, 1085, 6330, 1275};
constexpr Box kPfeil{2670, 1325, 165, 180};  // Rot and Blau
constexpr Box kBalken{2760, 1520, 15, 465};
constexpr Box kKnopf{2460, 1980, 585, 585};
constexpr Box kBeschreibungIst{135, 1275, 1200, 525};
constexpr Box kIstWert{1190, 1320, 1005, 525};
constexpr Box kZustand{135, 2880, 3600, 525};
constexpr Box kFehler{3885, 2880, 3600, 525};
constexpr Box kBeschreibungY{7800, 2925, 450, 450};
constexpr Box kY{8205, 2925, 900, 525};

// Set-point s = 1..6: the input and its caption.
constexpr Box kSoll[6] = {{1370, 2010, 1005, 525}, {1035, 2880, 1005, 525}, {3030, 2880, 1005, 525},
                          {4725, 2880, 1005, 525}, {6420, 2880, 1005, 525}, {8115, 2880, 1005, 525}};
constexpr Box kSollText[6] = {{135, 2010, 1200, 525}, {135, 2880, 900, 525},  {2130, 2880, 900, 525},
                              {4125, 2880, 600, 525}, {5820, 2880, 600, 525}, {7515, 2880, 600, 525}};
constexpr const char* kSollDesign[6] = {"Soll", "Min", "Max", "P", "I", "D"};

void place(vb::Control& c, const Box& b) { c.Move(b.left, b.top, b.width, b.height); }

}  // namespace

void Tavrel::design() {
  UserControl.Move(0, 0, 19200, 15360);
  Header.Move(0, 0, 19200, 1560);
  Überschrift.Move(-15, 1560, 19200, 675);
  font(Überschrift, 26.25f);
  Überschrift.DesignText("Überschrift");
  Fußzeile.Move(0, 13740, 19200, 1620);
  // Both editors wait right of the visible width until a click opens one.
  Eingabemaske.Move(19000, 2235, 4200, 9315);
  IniEingabe.Move(19000, 2235, 7530, 4920);
  IniEingabe.passwort = true;
  IniEingabe.grenzen = true;
  Timer.Interval(1000);
  Timer.Enabled(false);

  // Zone grid: odd zones in the left column, even ones in the right, three rows.
  for (int z = 1; z <= 6; ++z) {
    float left = (z - 1) % 2 == 0 ? 135.0f : 9765.0f;
    float top = 2310.0f + 3840.0f * static_cast<float>((z - 1) / 2);
    Heizung(z).Move(left, top, 9300, 3600);
    Heizung(z).Visible(false);  // first display shows them once the first page is built

    place(Beschreibung(z), kBeschreibung);
    font(Beschreibung(z), 26.25f);
    Beschreibung(z).DesignText("Überschrift");
    place(Key(z), kKey);
    place(Bild(z), kBild);
    place(Rot(z), kPfeil);
    place(Blau(z), kPfeil);
    place(Balken(z), kBalken);
    place(Knopf(z), kKnopf);
    place(BeschreibungIst(z), kBeschreibungIst);
    font(BeschreibungIst(z), 18);
    BeschreibungIst(z).DesignText("Ist");
    place(IstWert(z), kIstWert);
    font(IstWert(z), 18);
    IstWert(z).Caption("000");
    place(Zustand(z), kZustand);
    font(Zustand(z), 18);
    Zustand(z).DesignText("");
    place(Fehler(z), kFehler);
    font(Fehler(z), 18);
    Fehler(z).DesignText("Fehler");
    place(BeschreibungY(z), kBeschreibungY);
    font(BeschreibungY(z), 18);
    BeschreibungY(z).Caption("Y:");
    place(Y(z), kY);
    font(Y(z), 18);
    Y(z).Caption("000");

    for (int s = 1; s <= 6; ++s) {
      int slot = slotOf(z, s);
      auto& input = SollWert(slot);
      place(input, kSoll[s - 1]);
      font(input, 15.75f);
      // Bound down the zones in threes: R = row in the column of three, C = that column.
      int R = (z - 1) % 3 + 1, C = (z - 1) / 3;
      input.VarName("Ch-1.intern_v<.i" + std::to_string(R) + "_" + std::to_string(C) + std::to_string(s) + ">");
      input.UpperLimitText(slot == 3 ? "0" : "100");
      input.LowerLimitText(slot == 3 ? "-99" : "0");

      auto& caption = BeschreibungSoll(slot);
      place(caption, kSollText[s - 1]);
      font(caption, 18);
      caption.DesignText(kSollDesign[s - 1]);
    }
  }

  // Frame lines where construction puts them at the design resolution.
  Feld(1).Move(9540, 2310, 120, 11280);
  Feld(2).Move(135, 5940, 9435, 120);
  Feld(3).Move(9630, 5940, 9435, 120);
  Feld(4).Move(135, 9780, 9435, 120);
  Feld(5).Move(9630, 9780, 9435, 120);
  // Left-column lines are open towards the vertical line, right-column ones likewise.
  const bool edges[5][4] = {{true, true, true, true},
                            {true, false, true, true},
                            {false, true, true, true},
                            {true, false, true, true},
                            {false, true, true, true}};
  for (int i = 1; i <= 5; ++i) {
    Feld(i).links = edges[i - 1][0];
    Feld(i).rechts = edges[i - 1][1];
    Feld(i).oben = edges[i - 1][2];
    Feld(i).unten = edges[i - 1][3];
  }
}

}  // namespace tavrel
