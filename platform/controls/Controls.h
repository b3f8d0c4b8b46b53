// The plain controls of the visual-control environment: image, label, shape, picture box,
// timer, and the user control's own surface with its drawings.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "platform/basic/FixedArray.h"
#include "platform/controls/Control.h"
#include "platform/system/Picture.h"

namespace tavrel::vb {

// Mouse events of a control array element: index, button, shift, x, y (twips, control-relative).
using MouseEvent = Event<void(int16_t index, int16_t button, int16_t shift, float x, float y)>;

// A control with a picture.
struct PictureState : Frame {
  PicturePtr picture;
  bool operator==(const PictureState&) const = default;
  std::size_t hash() const { return hashAll(Frame::hash(), picture); }
};

class Image : public Stateful<Control, PictureState> {
 public:
  Image() : Stateful("Image") {}
  const PicturePtr& Picture() const { return state().picture; }
  void Picture(PicturePtr p) { setState(&PictureState::picture, p, Prop::Picture); }
  const PropertyTable& properties() const override;

  MouseEvent MouseDown, MouseMove, MouseUp;
  // Input from the host; dropped unless the image accepts input.
  void mouseDown(int16_t button, int16_t shift, float x, float y);
  void mouseMove(int16_t button, int16_t shift, float x, float y);
  void mouseUp(int16_t button, int16_t shift, float x, float y);

};

struct CaptionState : Frame {
  std::string caption;
  bool operator==(const CaptionState&) const = default;
  std::size_t hash() const { return hashAll(Frame::hash(), caption); }
};

class Label : public Stateful<FontControl, CaptionState> {
 public:
  Label() : Stateful("Label") {}
  const std::string& Caption() const { return state().caption; }
  void Caption(const std::string& v) { setState(&CaptionState::caption, v, Prop::Caption); }
  Variant Get(std::string_view name) const override;
  void Let(std::string_view name, const Variant& value) override;
  const PropertyTable& properties() const override;

};

struct ShapeState : Frame {
  uint32_t fill = 0xFFFFFF;
  uint32_t border = 0x000000;
  bool operator==(const ShapeState&) const = default;
  std::size_t hash() const { return hashAll(Frame::hash(), std::size_t{fill} << 32 | border); }
};

class Shape : public Stateful<Control, ShapeState> {
 public:
  Shape() : Stateful("Shape") {}
  uint32_t FillColor() const { return state().fill; }
  void FillColor(uint32_t c) { setState(&ShapeState::fill, c, Prop::FillColor); }
  uint32_t BorderColor() const { return state().border; }
  void BorderColor(uint32_t c) { setState(&ShapeState::border, c, Prop::BorderColor); }
  const PropertyTable& properties() const override;
};

// A container: controls whose Container() is this box lie inside it, relative to its corner.
class PictureBox : public Stateful<Control, PictureState> {
 public:
  PictureBox() : Stateful("PictureBox") {}
  const PicturePtr& Picture() const { return state().picture; }
  void Picture(PicturePtr p) { setState(&PictureState::picture, p, Prop::Picture); }
  const PropertyTable& properties() const override;
};

class Timer : public Stateful<Control, Frame> {
 public:
  Timer() : Stateful("Timer") { Visible(false); Enabled(false); }
  int Interval() const { return m_interval; }
  void Interval(int ms) { set(m_interval, ms, Prop::Interval); }
  const PropertyTable& properties() const override;

  const StatePool::Node* identity() const override { return nullptr; }  // the interval is its own

  std::function<void()> Tick;  // the Timer event
  // Fires the Timer event once, only while enabled (what a running timer does on expiry).
  void fire() { if (Enabled() && Tick) Tick(); }

 private:
  int m_interval = 0;
};

// What Line drew on the surface: a line or a box between two points in a colour (twips).
struct Drawing {
  bool box = false;
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  uint32_t color = 0;
};

// Where the controls of a surface lie, as distances from the surface: the same on every
// panel, so all panels share one list.
struct ControlPlaces {
  std::vector<std::intptr_t> distances;
  bool operator==(const ControlPlaces&) const = default;
  std::size_t hash() const {
    std::size_t h = 0;
    for (std::intptr_t d : distances) hashInto(h, static_cast<std::size_t>(d));
    return h;
  }
};

// The controls of a surface in the order they were added.
class ControlList {
 public:
  class iterator {
   public:
    using value_type = Control*;
    using difference_type = std::ptrdiff_t;
    iterator(std::uintptr_t base, const std::intptr_t* at) : m_base(base), m_at(at) {}
    Control* operator*() const { return reinterpret_cast<Control*>(m_base + static_cast<std::uintptr_t>(*m_at)); }
    iterator& operator++() {
      ++m_at;
      return *this;
    }
    bool operator==(const iterator& o) const { return m_at == o.m_at; }

   private:
    std::uintptr_t m_base;
    const std::intptr_t* m_at;
  };
  ControlList(std::uintptr_t base, const std::vector<std::intptr_t>& d) : m_base(base), m_d(d) {}
  iterator begin() const { return {m_base, m_d.data()}; }
  iterator end() const { return {m_base, m_d.data() + m_d.size()}; }
  std::size_t size() const { return m_d.size(); }
  Control* operator[](std::size_t i) const { return *iterator(m_base, m_d.data() + i); }

 private:
  std::uintptr_t m_base;
  const std::vector<std::intptr_t>& m_d;
};

// The user control's own surface: its size, background picture, persistent drawings and
// the registry of every control placed on it (in creation order).
class UserControl : public Stateful<Control, PictureState> {
 public:
  UserControl();
  const PicturePtr& Picture() const { return state().picture; }
  void Picture(PicturePtr p) { setState(&PictureState::picture, p, Prop::Picture); }
  bool AutoRedraw() const { return m_autoRedraw; }
  void AutoRedraw(bool v) { m_autoRedraw = v; }

  // Line (x1, y1)-(x2, y2), colour[, B]: draws on the surface.
  void Line(float x1, float y1, float x2, float y2, uint32_t color, bool box = false);
  const std::vector<Drawing>& drawings() const { return m_drawings; }
  void Cls() { m_drawings.clear(); markChanged(Prop::State); }

  // Places a control on the surface: it gets the next number, and its marks (also those
  // made before) go to the surface's change index.
  void add(Control& c);
  ControlList controls() const { return {reinterpret_cast<std::uintptr_t>(this), m_places->distances}; }
  // The control of that name and index (0 for a single control), or null.
  Control* find(std::string_view name, int index = 0) const;
  // The control of that number: 0 the surface itself, else the n-th control added; null
  // for a number no control has.
  Control* byNumber(int number) const;

  // The controls marked changed since takeChanges() was last called, the surface included.
  const ChangeIndex& changes() const { return m_changeIndex; }
  ChangeIndex& changes() { return m_changeIndex; }
  // Hands each marked control (in marking order, each once) to visit while its marks are
  // still set, then clears their marks and empties the index. Marks made while visiting
  // stay for the next call.
  void takeChanges(const std::function<void(Control&)>& visit);

  const StatePool::Node* identity() const override { return nullptr; }  // the drawings are its own

  std::function<void()> Resize;  // raised when the host changes the size
  const PropertyTable& properties() const override;

 private:
  bool m_autoRedraw = false;
  std::vector<Drawing> m_drawings;
  Shared<ControlPlaces> m_places;
  ChangeIndex m_changeIndex;
};

// A control array with declared index bounds: SollWert(1)..SollWert(36). An index outside
// raises "Subscript out of range".
template <class T, int Lo, int Hi>
class ControlArray {
 public:
  void identify(const std::string& name) {
    for (int i = Lo; i <= Hi; ++i) (*this)(i).identify(name, i);
  }
  T& operator()(int i) { return m_items(i); }
  const T& operator()(int i) const { return m_items(i); }
  // Asks for every control's first line at once: a walk over a panel that has left the cache
  // then waits for its misses together, not for one after the other.
  void prefetch() const {
    for (int i = Lo; i <= Hi; ++i) __builtin_prefetch(&m_items(i));
  }
  static constexpr int lower = Lo;
  static constexpr int upper = Hi;

 private:
  FixedArray<T, Lo, Hi> m_items;
};

}  // namespace tavrel::vb
