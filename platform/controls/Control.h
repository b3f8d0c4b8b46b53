// The base of every control the panel hosts: identity (type name, control name, index),
// geometry in twips, visibility and enabled state, properties reached by name, and a
// "changed" mark per property so that a host sends a client only what changed. The values
// live in one shared state per control (Stateful below); the control itself keeps its marks.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/basic/Variant.h"
#include "platform/basic/Shared.h"

namespace tavrel::vb {

enum class Prop : uint8_t {
  Left, Top, Width, Height, Visible, Enabled,
  Value, Caption, TextRef, Text, Color, TextColor, FillColor, BorderColor, Picture,
  LowerLimit, UpperLimit, FontName, FontSize, FontBold, FontClass, Alignment,
  Binding, Interval, State,  // State: a companion's own inner state (keypad text, keys, ...)
  Count
};

const char* propName(Prop p);

// An event handler. Copies share one handler, so that the elements of a control array cost a
// pointer each for an event wired once for all of them.
template <class Sig>
class Event;
template <class R, class... A>
class Event<R(A...)> {
 public:
  Event() = default;
  Event(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Event> &&
                                              std::is_invocable_r_v<R, F&, A...>>>
  Event(F f) {
    std::function<R(A...)> fn(std::move(f));
    if (fn) m_handler = new Handler{std::move(fn)};
  }
  Event(const Event& o) : m_handler(o.m_handler) {
    if (m_handler) m_handler->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Event& operator=(Event o) {
    std::swap(m_handler, o.m_handler);
    return *this;
  }
  ~Event() {
    if (m_handler && m_handler->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_handler;
  }
  explicit operator bool() const { return m_handler != nullptr; }
  R operator()(A... args) const { return m_handler->fn(std::forward<A>(args)...); }

 private:
  struct Handler {
    std::function<R(A...)> fn;
    std::atomic<int> refs{1};
  };
  Handler* m_handler = nullptr;
};


struct Font {
  SharedText Name = "MS Sans Serif";
  float Size = 8.25f;
  bool Bold = false;
  bool operator==(const Font&) const = default;
  std::size_t hash() const { return hashAll(Name, Size, static_cast<std::size_t>(Bold)); }
};

class PropertyTable;

// The properties of one control marked changed, a bit each.
class PropSet {
  static_assert(static_cast<size_t>(Prop::Count) <= 32);

 public:
  PropSet() = default;
  bool test(size_t i) const { return (m_bits >> i) & 1u; }
  PropSet& set(size_t i) {
    m_bits |= 1u << i;
    return *this;
  }
  void reset() { m_bits = 0; }
  bool any() const { return m_bits != 0; }
  size_t count() const { return static_cast<size_t>(std::popcount(m_bits)); }
  PropSet operator~() const { return PropSet(~m_bits & kAll); }
  PropSet& operator&=(const PropSet& o) {
    m_bits &= o.m_bits;
    return *this;
  }
  PropSet& operator|=(const PropSet& o) {
    m_bits |= o.m_bits;
    return *this;
  }
  bool operator==(const PropSet&) const = default;

 private:
  static constexpr uint32_t kAll = (1ull << static_cast<size_t>(Prop::Count)) - 1;
  explicit PropSet(uint32_t bits) : m_bits(bits) {}
  uint32_t m_bits = 0;
};

// Identity, geometry and visibility of a control: the same on every panel until the panel
// moves or hides it, so shared.
struct Frame {
  vb::Font font;  // only controls with a font show it; the others keep the default
  const std::string* typeName = nullptr;
  const std::string* name = nullptr;
  const std::string* key = nullptr;
  int index = 0;
  // Where the container and the surface's change index lie, as distances from the control:
  // the same on every panel, so a panel's controls still share their frames. 0: none.
  std::intptr_t container = 0;
  std::intptr_t changes = 0;
  float left = 0, top = 0, width = 0, height = 0;
  bool visible = true;
  bool enabled = true;
  bool operator==(const Frame&) const = default;
  std::size_t hash() const {
    return hashAll(font.hash(), typeName, name, key, static_cast<std::size_t>(index), static_cast<std::size_t>(container),
                   static_cast<std::size_t>(changes), left, top, width, height,
                   static_cast<std::size_t>(visible) | static_cast<std::size_t>(enabled) << 1);
  }
};

class Control;

// The controls of one surface marked changed since the host last took the marks, by their
// numbers, each once, in the order they were first marked. The surface keeps one; a host
// walks it instead of every control of every panel.
class ChangeIndex {
 public:
  const std::vector<uint16_t>& numbers() const { return m_numbers; }
  bool empty() const { return m_numbers.empty(); }
  // Raised when a control is marked while the index is empty: the host learns that this
  // panel has something to send without looking at panels that have not.
  std::function<void()> onFirstMark;

 private:
  friend class Control;
  friend class UserControl;
  void note(int number) {
    bool first = m_numbers.empty();
    m_numbers.push_back(static_cast<uint16_t>(number));
    if (first && onFirstMark) onFirstMark();
  }
  std::vector<uint16_t> m_numbers;
};

class Control {
 public:
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  void identify(std::string_view name, int index);
  const std::string& TypeName() const { return *frame().typeName; }
  const std::string& Name() const { return *frame().name; }
  int Index() const { return frame().index; }
  // "SollWert(7)" for an element of a control array, "Überschrift" for a single control.
  const std::string& key() const { return *frame().key; }

  // One process-wide copy of a text that every panel's controls share (type names, control
  // names, keys): a station costs no memory for the names of its controls.
  static const std::string& interned(std::string_view text);

  // The container the control lies in (its coordinates are relative to it); null for the surface.
  Control* Container() const { return at<Control>(frame().container); }
  void Container(Control* c);

  float Left() const { return frame().left; }
  void Left(float v) { setFrame(&Frame::left, v, Prop::Left); }
  float Top() const { return frame().top; }
  void Top(float v) { setFrame(&Frame::top, v, Prop::Top); }
  float Width() const { return frame().width; }
  void Width(float v) { setFrame(&Frame::width, v, Prop::Width); }
  float Height() const { return frame().height; }
  void Height(float v) { setFrame(&Frame::height, v, Prop::Height); }
  void Move(float left, float top, float width, float height);

  bool Visible() const { return frame().visible; }
  void Visible(bool v) { setFrame(&Frame::visible, v, Prop::Visible); }
  bool Enabled() const { return frame().enabled; }
  void Enabled(bool v) { setFrame(&Frame::enabled, v, Prop::Enabled); }

  // True when the control and every container it lies in are visible and enabled: only
  // then does input reach it, as with the original's controls.
  bool acceptsInput() const;

  // Properties by name ("Height", "Left", "Top", "Width", "Font.Size", "FontClass",
  // "Alignment", ...); a property the control does not have raises 438.
  virtual Variant Get(std::string_view name) const;
  virtual void Let(std::string_view name, const Variant& value);


  bool changed(Prop p) const { return m_changed.test(static_cast<size_t>(p)); }
  bool anyChanged() const { return m_changed.any(); }
  // The properties marked since the marks were last cleared.
  const PropSet& changedProps() const { return m_changed; }
  void clearChanged() { m_changed.reset(); }
  // Marks a property changed; the first mark since the surface last took its marks also
  // lists the control in the surface's change index. Setters call it when a value changed.
  void markChanged(Prop p) {
    m_changed.set(static_cast<size_t>(p));
    if (!m_listed && frame().changes) {
      m_listed = true;
      at<ChangeIndex>(frame().changes)->note(m_number);
    }
  }

  // Marks several properties changed at once (those another control was marked for).
  void markChanged(const PropSet& marks) {
    if (!marks.any()) return;
    m_changed |= marks;
    if (!m_listed && frame().changes) {
      m_listed = true;
      at<ChangeIndex>(frame().changes)->note(m_number);
    }
  }

  // The control's number on its surface: 0 for the surface itself, 1, 2, ... in the order
  // controls were added to it; -1 while it lies on no surface.
  int number() const { return m_number; }

  // The control's values as one shared value: equal on two controls (of any panels) exactly
  // when all they show is equal, so that what is made of them once serves both. Null while
  // the control edits a draft of its own (until share()) or keeps values outside its state.
  virtual const StatePool::Node* identity() const { return nullptr; }
  // Ends the control's draft: its values are shared again with the controls that show the same.
  virtual void share() {}

  // The properties the control shows a host, by name (its class's table, see Properties.h).
  virtual const PropertyTable& properties() const;

 protected:
  template <class T>
  void set(T& field, const T& value, Prop p) {
    if (field == value) return;
    field = value;
    markChanged(p);
  }

  Control() = default;
  // The control's frame, part of the one shared state each control has (see Stateful).
  virtual const Frame& frame() const = 0;
  // Changes the frame by change(frame, context); callers have made sure that it changes.
  virtual void changeFrame(void (*change)(Frame&, const void*), const void* context) = 0;
  template <class F>
  void changeFrame(const F& change) {
    changeFrame([](Frame& f, const void* c) { (*static_cast<const F*>(c))(f); }, &change);
  }
  template <class T, class V>
  void setFrame(T Frame::*field, const V& value, Prop p) {
    if (frame().*field == value) return;
    changeFrame([&](Frame& f) { f.*field = T(value); });
    markChanged(p);
  }
  template <class T, class V>
  void setFont(T vb::Font::*field, const V& value, Prop p) {
    if (frame().font.*field == value) return;
    changeFrame([&](Frame& f) { f.font.*field = T(value); });
    markChanged(p);
  }

 private:
  // The object that lies `distance` bytes from this control (null for 0).
  template <class T>
  T* at(std::intptr_t distance) const {
    return distance ? reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(this) + distance) : nullptr;
  }
  std::intptr_t distanceTo(const void* p) const {
    return p ? static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(this)) : 0;
  }
  void placeOn(ChangeIndex* changes);

  PropSet m_changed;
  int16_t m_number = -1;
  bool m_listed = false;  // in m_changes since the surface last took its marks
  friend class UserControl;
};

// A control with a font (labels, language texts, variable inputs).
class FontControl : public Control {
 public:
  const vb::Font& Font() const { return frame().font; }
  void FontName(const std::string& v) { setFont(&vb::Font::Name, v, Prop::FontName); }
  void FontSize(float v) { setFont(&vb::Font::Size, v, Prop::FontSize); }
  void FontBold(bool v) { setFont(&vb::Font::Bold, v, Prop::FontBold); }
  Variant Get(std::string_view name) const override;
  void Let(std::string_view name, const Variant& value) override;
  const PropertyTable& properties() const override;
};

// A control class with its state S (a Frame and the class's own fields): one shared state
// per control, so that a control costs a pointer for all its values.
template <class Base, class S>
class Stateful : public Base {
  static_assert(std::is_base_of_v<Frame, S>);

 public:
  explicit Stateful(std::string_view typeName) : m_s(initial(typeName)) {}

 protected:
  using Base::changeFrame;
  const Frame& frame() const final { return *m_s; }
  void changeFrame(void (*change)(Frame&, const void*), const void* context) final {
    m_s.edit([&](S& s) { change(s, context); });
  }
  const S& state() const { return *m_s; }
  // Sets a field of the class's own state and marks the property changed.
  template <class T, class V>
  void setState(T S::*field, const V& value, Prop p) {
    if ((*m_s).*field == value) return;
    m_s.edit([&](S& s) { s.*field = T(value); });
    Control::markChanged(p);
  }
  // Changes the class's own state in place by change(state), which callers have made sure
  // changes it, and marks the property changed.
  template <class F>
  void editState(F&& change, Prop p) {
    m_s.edit(change);
    Control::markChanged(p);
  }

 public:
  // A class that keeps values outside S overrides this with null: its state alone does not
  // say what it shows.
  const StatePool::Node* identity() const override { return m_s.drafted() ? nullptr : m_s.node(); }
  void share() final { m_s.share(); }
  // Takes the shared state of `o`, the same control of another panel alike, with its marks:
  // what this control would have come to by the same steps.
  void takeStateFrom(Stateful& o) {
    o.m_s.share();
    if (m_s == o.m_s) return;
    m_s = o.m_s;
    // A control already sent has no marks left: this one is marked whole, and its delta is
    // still made from the state its browsers have to this one.
    Control::markChanged(o.changedProps().any() ? o.changedProps() : ~PropSet());
  }

 protected:

 private:
  static S initial(std::string_view typeName) {
    S s{};
    s.typeName = &Control::interned(typeName);
    s.name = s.key = &Control::interned("");
    return s;
  }
  Shared<S> m_s;
};

}  // namespace tavrel::vb
