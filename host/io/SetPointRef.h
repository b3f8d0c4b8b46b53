// A machine's zone variable, told from its name once: every part of the host that asks
// which machine and zone a name belongs to (the process connections, the write checks, the
// screens, the simulator) reads it here.
//   "Ch1.<BEZ>_T_heizung<.m<BEZ>_heiz_s_<n>>"  the set-point array of zone n
//   "Ch1.<BEZ>_T_heizung<.m<BEZ>_heiz_l_<n>>"  the live-value array of zone n
//   "Ch1.<BEZ>_T_heizung<.m<BEZ>_heizaend>"    the machine's change marker
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::io {

struct SetPointRef {
  enum class Kind { setPoints, live, marker };

  std::string machine;  // the designation (BEZ)
  int zone = 0;         // 1..99; 0 for the marker
  Kind kind = Kind::setPoints;

  static SetPointRef setPoints(std::string machine, int zone) { return {std::move(machine), zone, Kind::setPoints}; }
  static SetPointRef live(std::string machine, int zone) { return {std::move(machine), zone, Kind::live}; }
  static SetPointRef marker(std::string machine) { return {std::move(machine), 0, Kind::marker}; }

  // The variable's name.
  std::string name() const {
    std::string head = "Ch1." + machine + "_T_heizung<.m" + machine;
    if (kind == Kind::marker) return head + "_heizaend>";
    return head + (kind == Kind::setPoints ? "_heiz_s_" : "_heiz_l_") + std::to_string(zone) + ">";
  }

  // The reference a name makes; nothing for any other variable (both designations must be
  // the same, the zone one or two digits). Every write passes here: most names are told
  // apart by their first characters.
  static std::optional<SetPointRef> parse(std::string_view name) {
    constexpr std::string_view prefix = "Ch1.", middle = "_T_heizung<.m";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    size_t at = name.find(middle, prefix.size());
    if (at == std::string_view::npos || at == prefix.size()) return std::nullopt;
    std::string_view machine = name.substr(prefix.size(), at - prefix.size());
    std::string_view rest = name.substr(at + middle.size());
    if (rest.substr(0, machine.size()) != machine) return std::nullopt;
    rest.remove_prefix(machine.size());
    if (rest == "_heizaend>") return marker(std::string(machine));
    Kind kind;
    if (rest.substr(0, 8) == "_heiz_s_") kind = Kind::setPoints;
    else if (rest.substr(0, 8) == "_heiz_l_") kind = Kind::live;
    else return std::nullopt;
    rest.remove_prefix(8);
    if (rest.size() < 2 || rest.size() > 3 || rest.back() != '>') return std::nullopt;
    int zone = 0;
    for (char c : rest.substr(0, rest.size() - 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      zone = zone * 10 + (c - '0');
    }
    if (zone < 1) return std::nullopt;
    return SetPointRef{std::string(machine), zone, kind};
  }

  bool operator==(const SetPointRef&) const = default;
};

// A zone variable's name by its kind, "_heiz_s_" or "_heiz_l_".
inline std::string zoneVariable(const std::string& designation, const char* kind, int zone) {
  return SetPointRef{designation, zone, std::string_view(kind) == "_heiz_l_" ? SetPointRef::Kind::live
                                                                           : SetPointRef::Kind::setPoints}
      .name();
}
inline std::string markerVariable(const std::string& designation) { return SetPointRef::marker(designation).name(); }

}  // namespace tavrel::io
