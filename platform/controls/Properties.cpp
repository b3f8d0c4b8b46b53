/*
 * Writes a control's properties as JSON by walking a table of names and writer functions. A
 * control's virtual-style properties() call supplies the table, and each entry's function reads
 * one value from the control and hands it to JsonText. A derived class copies its base table and
 * appends its own entries, so the order in the output is base first.
 */
#include "platform/controls/Properties.h"

namespace tavrel::vb {

// Compares the characters, case included. The first match wins, so a base entry hides a later one
// of the same name.
const Property* PropertyTable::find(std::string_view name) const {
  for (const Property& p : m_items)
    if (name == p.name) return &p;
  return nullptr;
}

void writeProperty(const Control& c, const Property& p, JsonText& out) {
  out.key(p.name);
  p.write(c, out);
}

std::string propertiesJson(const Control& c, bool onlyChanged) {
  std::string text;
  JsonText out(text);
  out.beginObject();
  // With onlyChanged and no mark set, the loop writes nothing and the object stays empty.
  for (const Property& p : c.properties())
    if (!onlyChanged || p.changed(c)) writeProperty(c, p, out);
  out.endObject();
  return text;
}

std::string propertyJson(const Control& c, std::string_view name) {
  std::string text;
  if (const Property* p = c.properties().find(name)) {
    JsonText out(text);
    p->write(c, out);
  }
  return text;
}

void writePicture(const PicturePtr& p, JsonText& out) {
  if (p) out.string(p->name);
  else out.null();
}

const PropertyTable& Control::properties() const {
  static const PropertyTable table{
      {Prop::Left, "left", [](const Control& c, JsonText& o) { o.number(c.Left()); }},
      {Prop::Top, "top", [](const Control& c, JsonText& o) { o.number(c.Top()); }},
      {Prop::Width, "width", [](const Control& c, JsonText& o) { o.number(c.Width()); }},
      {Prop::Height, "height", [](const Control& c, JsonText& o) { o.number(c.Height()); }},
      {Prop::Visible, "visible", [](const Control& c, JsonText& o) { o.boolean(c.Visible()); }},
      {Prop::Enabled, "enabled", [](const Control& c, JsonText& o) { o.boolean(c.Enabled()); }},
  };
  return table;
}

const PropertyTable& FontControl::properties() const {
  // The six base entries come first, then these three, nine in all. as<FontControl> is an
  // unchecked cast, so only a FontControl may return this table.
  static const PropertyTable table{
      Control::properties(),
      {
          {Prop::FontName, "fontName", [](const Control& c, JsonText& o) { o.string(as<FontControl>(c).Font().Name.str()); }},
          {Prop::FontSize, "fontSize", [](const Control& c, JsonText& o) { o.number(as<FontControl>(c).Font().Size); }},
          {Prop::FontBold, "fontBold", [](const Control& c, JsonText& o) { o.boolean(as<FontControl>(c).Font().Bold); }},
      }};
  return table;
}

}  // namespace tavrel::vb
