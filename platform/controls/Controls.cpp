#include "platform/controls/Controls.h"

#include "platform/basic/Convert.h"

namespace tavrel::vb {

namespace {
Variant pictureName(const PicturePtr& p) { return p ? Variant(p->name) : Variant::null(); }
}  // namespace

void Image::describe(const PropertyVisitor& visit) const {
  Control::describe(visit);
  visit(Prop::Picture, pictureName(m_picture));
}

void Image::mouseDown(int16_t button, int16_t shift, float x, float y) {
  if (acceptsInput() && MouseDown) MouseDown(static_cast<int16_t>(Index()), button, shift, x, y);
}
void Image::mouseMove(int16_t button, int16_t shift, float x, float y) {
  if (acceptsInput() && MouseMove) MouseMove(static_cast<int16_t>(Index()), button, shift, x, y);
}
void Image::mouseUp(int16_t button, int16_t shift, float x, float y) {
  if (acceptsInput() && MouseUp) MouseUp(static_cast<int16_t>(Index()), button, shift, x, y);
}

Variant Label::Get(std::string_view name) const {
  if (name == "Caption") return Variant(m_caption);
  return FontControl::Get(name);
}

void Label::Let(std::string_view name, const Variant& value) {
  if (name == "Caption") return Caption(CStr(value));
  FontControl::Let(name, value);
}

void Label::describe(const PropertyVisitor& visit) const {
  FontControl::describe(visit);
  visit(Prop::Caption, Variant(m_caption));
}

void Shape::describe(const PropertyVisitor& visit) const {
  Control::describe(visit);
  visit(Prop::FillColor, Variant::ofLong(static_cast<int32_t>(m_fill)));
  visit(Prop::BorderColor, Variant::ofLong(static_cast<int32_t>(m_border)));
}

void PictureBox::describe(const PropertyVisitor& visit) const {
  Control::describe(visit);
  visit(Prop::Picture, pictureName(m_picture));
}

void Timer::describe(const PropertyVisitor& visit) const {
  visit(Prop::Enabled, Variant(Enabled()));
  visit(Prop::Interval, Variant::ofLong(m_interval));
}

void UserControl::Line(float x1, float y1, float x2, float y2, uint32_t color, bool box) {
  m_drawings.push_back(Drawing{box, x1, y1, x2, y2, color});
  markChanged(Prop::State);
}

Control* UserControl::find(std::string_view name, int index) const {
  for (Control* c : m_controls)
    if (c->Name() == name && c->Index() == index) return c;
  return nullptr;
}

void UserControl::describe(const PropertyVisitor& visit) const {
  Control::describe(visit);
  visit(Prop::Picture, pictureName(m_picture));
}

}  // namespace tavrel::vb
