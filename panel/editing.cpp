// Set-point editing: input mask, knob, limit entry and zone key.
#include "panel/Tavrel.h"

namespace tavrel {

void Tavrel::Sollwert_MouseDown(int16_t, int16_t, int16_t, float, float) {}
void Tavrel::Eingabemaske_EingabeAenderung() {}
void Tavrel::Eingabemaske_Eingabefertig() {}
void Tavrel::Knopf_MouseDown(int16_t, int16_t, int16_t, float, float) {}
void Tavrel::Knopf_MouseMove(int16_t, int16_t, int16_t, float, float) {}
void Tavrel::Knopf_MouseUp(int16_t, int16_t, int16_t, float, float) {}
void Tavrel::IniEingabe_EingabeFertig() {}
void Tavrel::IniEingabe_LostFocus() {}
void Tavrel::Key_Click(int16_t) {}

}  // namespace tavrel
