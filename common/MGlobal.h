// MGlobal: the common services of the component - error reporting, screen geometry and
// positioning, the component's own name, pictures and file names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/controls/Control.h"
#include "platform/system/Picture.h"
#include "platform/system/Services.h"

namespace tavrel::MGlobal {

// Process-wide screen values, shared by every panel; zero until HoleAufloesung sets them.
inline int16_t Aufloesung = 0;
inline std::string AufloesungText;
inline float FaktorX = 0;
inline float FaktorY = 0;
inline float TwipsProPixelX = 0;
inline float TwipsProPixelY = 0;
inline bool Arabisch = false;

// Reports made so far (stops at 32767) and the reporter that the first report created.
inline int16_t ErrCount = 0;
inline std::shared_ptr<ErrorReporter> ErrReporter;

// Hands a failure to the error reporter, creating the reporter for the first report of the
// process (or again after it was closed). A reporter that cannot be created or whose call
// fails drops the report: nothing ever throws into the reporting procedure.
void ErrMessage(double number, const std::string& description, const std::string& source,
                const std::string& procedure);

// The termination step: tells the reporter "CloseMe" and releases it, when any report was
// made; failures are ignored. ErrCount keeps its value.
void CloseReporter() noexcept;

// Works out the effective resolution for design width W and the scale factors.
void HoleAufloesung(int16_t W);

// Fits one control to the screen: a coordinate of 0 scales the control's current value,
// any other value is set unchanged; scales the font and mirrors language texts for
// right-to-left display.
void PosObjekt(vb::Control& control, float height, float left, float top, float width, bool scaleFont,
               int16_t minFontSize, int16_t designWidth, int16_t designTwipsX, int16_t designTwipsY,
               bool noMirroring);

// Cuts a position down to whole screen pixels; direction -1 is horizontal.
int16_t KorrekturTwipPix(float value, int16_t direction, int16_t divisorX, int16_t divisorY);

// The component's own name: its module's file name without folder and extension ("Tavrel").
std::string HoleOCXNamen();

// Loads a picture by its installation-relative name; tells the operator (one message box)
// and returns null when it cannot be loaded.
PicturePtr BildLaden(const std::string& name);

// The full path of an existing regular file, or "" after telling the operator.
std::string HoleDateiNamen(const std::string& name);

// Screen twips per pixel of this display (15 at 96 dots per inch).
float screenTwipsPerPixel();

// Back to the state of a freshly loaded component (tests).
void resetForTests();

}  // namespace tavrel::MGlobal
