// The properties a control class shows a host, named once per class in a table, as a widget
// class declares its properties: the publisher's snapshots and deltas, the driver's dump and
// the tests read a control through this one table and its one serialiser.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/basic/JsonText.h"
#include "platform/controls/Control.h"
#include "platform/system/Picture.h"

namespace tavrel::vb {

struct Property {
  Prop prop;         // the change mark that says it changed
  const char* name;  // its name for the host and the client
  void (*write)(const Control&, JsonText&);
  Prop alsoWhen = Prop::Count;  // another mark that changes it (a text whose reference changed)
  bool changed(const Control& c) const { return c.changed(prop) || (alsoWhen != Prop::Count && c.changed(alsoWhen)); }
};

// A class's properties: its base class's, then its own.
class PropertyTable {
 public:
  PropertyTable(std::initializer_list<Property> own) : m_items(own) {}
  PropertyTable(const PropertyTable& base, std::initializer_list<Property> own) : m_items(base.m_items) {
    m_items.insert(m_items.end(), own.begin(), own.end());
  }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }
  size_t size() const { return m_items.size(); }
  const Property& operator[](size_t i) const { return m_items[i]; }
  const Property* find(std::string_view name) const;

 private:
  std::vector<Property> m_items;
};

// The control as its class's table reads it; the table's writers use it for their own class.
template <class C>
const C& as(const Control& c) {
  return static_cast<const C&>(c);
}

// `"name":value` of one property.
void writeProperty(const Control& c, const Property& p, JsonText& out);
// The control's properties as a JSON object text; with onlyChanged those marked changed.
std::string propertiesJson(const Control& c, bool onlyChanged = false);
// One property's value as JSON text ("212.5", "true", ...); empty for a name it has not.
std::string propertyJson(const Control& c, std::string_view name);

// A picture's name for the host, or null.
void writePicture(const PicturePtr& p, JsonText& out);

}  // namespace tavrel::vb
