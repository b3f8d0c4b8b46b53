// The alarm model: every zone's fault, sensor break and deviation from its band, and the
// host's own faults, each an alarm with the states of ISA-18.2 / IEC 62682, kept in the
// history database so that every station shows the same list and a restart loses nothing.
//
//   unacknowledged-active --clear--> unacknowledged-returned --ack--> normal
//            |ack                              |activate again: unacknowledged-active
//            v
//   acknowledged-active   --clear--> normal
//
// An alarm in normal is closed: it stays in the history, and a new cause raises a new alarm.
// Pure model: the caller reads the process, gives the time and publishes takeChanges().
// Alarms live here first: a store that cannot take them (a full disk, a damaged file) never
// keeps one from being raised and shown; what it did not take is written once it can. An
// acknowledgement is the operator's word and is kept only once it is stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/history/HistoryStore.h"

namespace tavrel::screens {

using history::AlarmRecord;

enum class AlarmState { Normal, UnackActive, AckActive, UnackReturned };
enum class AlarmEvent { Activate, Clear, Acknowledge };

// "normal", "unack-active", "ack-active", "unack-returned".
const char* stateName(AlarmState s);
std::optional<AlarmState> stateByName(const std::string& name);
// The transition table above; an event that does not apply leaves the state as it is.
AlarmState nextState(AlarmState s, AlarmEvent e);

// One zone as read from the process in one evaluation: the live-value array and the
// set-point array (set-point, lower and upper tolerance as positive deviations).
struct ZoneReading {
  std::string machine;
  int zone = 0;
  bool valid = true;  // false: the variables could not be read; its alarms are left alone
  int fault = 0;
  int state = 0;      // 0 off, 1 on, 2 fault
  double actual = 0;
  double setPoint = 0, lowerTolerance = 0, upperTolerance = 0;
};

struct AlarmSettings {
  // How long a zone must stay outside its band before the deviation alarm comes.
  int64_t deviationDelayMs = 30'000;
};

// Which alarms an acknowledgement is for: one id, all of one zone, or all (no fields set).
struct AckFilter {
  std::optional<int64_t> id;
  std::optional<std::string> machine;
  std::optional<int> zone;
};

class AlarmModel {
 public:
  static constexpr int kSensorBreakFault = 1;
  // Takes the open alarms the store holds; a store that cannot be read gives them later.
  AlarmModel(history::HistoryStore& store, AlarmSettings settings = {});

  // Raises and clears the zones' alarms from one reading of every zone at time now. A zone
  // missing from the readings keeps its alarms as they are.
  void evaluate(const std::vector<ZoneReading>& zones, int64_t now);
  // The host's own faults, by a key of its own ("audit", "connection:EX1").
  void setHostFault(const std::string& key, bool active, int64_t now);
  // Acknowledges the open, unacknowledged alarms the filter names; answers the changed ones.
  // Raises history::HistoryError, with nothing acknowledged, when the store cannot take it.
  std::vector<AlarmRecord> acknowledge(const AckFilter& filter, const std::string& user, int64_t now);
  // Acknowledges what every filter names, all or none (as acknowledge()).
  std::vector<AlarmRecord> acknowledgeAll(const std::vector<AckFilter>& filters, const std::string& user, int64_t now);
  // Writes what the store did not take yet (and, into a store begun anew, every open alarm).
  void flush();
  // Changes the store has not taken yet.
  size_t unsaved() const { return m_unsaved.size(); }

  // Every record changed since the last call, in the order of the changes (a record may be
  // there twice); the caller publishes them.
  std::vector<AlarmRecord> takeChanges();
  // Alarms that are not back to normal, newest first.
  std::vector<AlarmRecord> open() const;

 private:
  struct Track {
    double setPoint = 0;
    bool heatingUp = true;  // no deviation alarm until the zone first reaches its band
    std::optional<int64_t> outsideSince;
  };
  static std::string keyOf(const AlarmRecord& a);
  void assertCause(AlarmRecord cause, bool active, int64_t now);
  void apply(AlarmRecord& a, AlarmEvent e, int64_t now, const std::string& user = {});
  void keep(const AlarmRecord& a);
  void load();

  history::HistoryStore& m_store;
  AlarmSettings m_settings;
  std::map<std::string, AlarmRecord> m_open;  // by cause key
  std::map<std::pair<std::string, int>, Track> m_tracks;
  std::vector<AlarmRecord> m_changes;
  std::map<int64_t, AlarmRecord> m_unsaved;  // by id: the latest change of each the store lacks
  int64_t m_nextId = 1;
  bool m_loaded = false;
  int m_generation = 0;  // the store's, when the open alarms were last written whole
};

}  // namespace tavrel::screens
