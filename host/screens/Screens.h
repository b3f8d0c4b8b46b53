// The host's own screens behind the footer keys: alarms, trends, machines, users and the
// set-point sheet, each a model and the messages of the client that reach it. The session
// layer hands every message it does not know to handle() and calls tick() once a second; what
// the screens need of it comes through StationLink, so that they know nothing of sessions.
//
// Client -> host (field "t"):
//   ack            {id} | {machine, zone} | {ids: [..]} (all shown) | {all: true}   level >= 1
//   alarmList      {}                       the whole list again
//   trend          {req, machine, zones: [1..24], from, to, columns}   times in ms since epoch;
//                  the station's own machine, with its key 7 taking input
//   trainingFault  {zone, fault}            fault 0 clears; level 5, the station's machine
//   machine        {n}                      switch the station to machine n
//   sheet          {}                       the set-point sheet of the station's machine (key 8)
//   users          {}                       level 5: the user list
//   userSave       {name, level, password?, create?} level 5: add (create: only a new name), or change level / reset password
//   userRemove     {name}                   level 5
//   password       {old, new}               every logged-in user, their own
// Host -> client:
//   alarms {items, machines, machine}, alarm {item, new}, trend {req, columns, zones}, sheet {...},
//   users {items}, screenResult {for, ok, error}, screen {name, page, machine} (a footer key),
//   station {page, machine} (when the station's page or machine changed)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/history/HistoryStore.h"
#include "host/screens/Alarms.h"
#include "host/screens/CostlyWork.h"
#include "platform/runtime/VariableService.h"

namespace tavrel::screens {

using json = nlohmann::json;

// The station a message came from, as the session layer knows it.
struct Station {
  uint64_t session = 0;
  std::string user;  // empty: nobody logged in
  int level = 0;
  std::string lang;
  int machine = 1;  // the station's current machine, 1-based
  int page = 1;     // the page its panel shows
  std::string client;  // the client (address) it came from, as the per-client limits count it
  uint32_t keys = 0;   // its panel's footer keys that take input now: bit k for key k
  bool keyActive(int k) const { return k >= 0 && k < 32 && (keys >> k & 1u); }
};

// The users as the screens see them; the host implements it over its user store.
struct UserInfo {
  std::string name;
  int level = 0;
};
class UserAdmin {
 public:
  virtual ~UserAdmin() = default;
  virtual std::vector<UserInfo> list() = 0;
  virtual std::optional<UserInfo> find(const std::string& name) = 0;
  // Raise std::exception with a message the operator may read for a bad name, level or password.
  virtual void save(const std::string& name, int level, const std::string& password) = 0;
  virtual void setLevel(const std::string& name, int level) = 0;
  virtual bool remove(const std::string& name) = 0;
  // A user's own password change, off the UI thread: `old` is checked with the login's
  // backoff per user and per client, then `fresh` is hashed and stored. `done` runs later on
  // the UI thread: an empty error when it was changed.
  struct PasswordOutcome {
    bool wrongPassword = false;  // `old` was not the user's password
    std::string error;           // why it was not changed, for the operator
  };
  virtual void changePassword(const std::string& name, const std::string& old, const std::string& fresh,
                              const std::string& client, std::function<void(PasswordOutcome)> done) = 0;
};

// What the screens need of the session layer.
class StationLink {
 public:
  virtual ~StationLink() = default;
  virtual void send(uint64_t session, const json& msg) = 0;
  // Every station with a connection.
  virtual std::vector<Station> stations() = 0;
  // Where each station with a connection is, asked every second: its page and machine alone.
  struct Place {
    uint64_t session = 0;
    int page = 1, machine = 1;
  };
  virtual std::vector<Place> places() {
    std::vector<Place> out;
    for (const Station& s : stations()) out.push_back({s.session, s.page, s.machine});
    return out;
  }
  virtual void audit(const Station& by, const std::string& event, json entry) = 0;
  // A language text of a group ("Tavrel.21") in a language; empty when there is none.
  virtual std::string text(const std::string& lang, const std::string& ref) = 0;
  // Gives the station machine n: its current-machine variable and a new panel.
  virtual void switchMachine(uint64_t session, int machine) = 0;
  // Thread-safe: runs a task on the UI thread soon (the answer of a costly request).
  virtual void later(std::function<void()> task) = 0;
  // A message already written as text (a large answer made off the UI thread).
  virtual void sendText(uint64_t session, std::string text) = 0;
  // Names a fault of the host's own in the error list of the stations (and on standard error).
  virtual void report(const std::string& text) = 0;
};

struct ScreenSettings {
  std::string historyFile;        // Host/history.db of the installation
  std::string presetFile;         // Tavrel/Tavrel.mdb, for the sheet's limits and levels
  int retentionDays = 30;
  int64_t deviationDelayMs = 30'000;
};

class Screens {
 public:
  // A history database that cannot be used is moved aside or left off (a host alarm), never
  // a reason not to start.
  Screens(StationLink& link, VariableService& vars, UserAdmin& users, ScreenSettings settings);
  ~Screens();

  // Once a second: reads every zone, samples the history, raises and clears alarms, and
  // publishes what changed. now: ms since the epoch.
  void tick(int64_t now);
  // The host's own faults ("audit": the audit trail cannot be written, ...).
  void hostFault(const std::string& key, bool active, int64_t now);
  // True when the message belongs to a screen (handled, or refused with a reason on stderr).
  // Trends and the sheet are answered later, from the costly requests' threads.
  bool handle(const Station& from, const json& msg, int64_t now);
  // The station is gone: its waiting costly request is dropped.
  void forget(uint64_t session);
  CostlyWork& work() { return *m_work; }
  // A trend answer holds at most this many pixel columns over all its zones, so that it
  // stays below what a connection may have queued (4 MiB).
  static constexpr int kMaxTrendPoints = 9600;
  // How long a costly request may read before it is stopped.
  static constexpr std::chrono::milliseconds kReadBudget{2000};
  // Everything a station shows from the start: the alarm list and the machines.
  void greet(const Station& to);
  // A footer key that the panel leaves to the host: 1 back to the zone panel, 2 alarms,
  // 3 users, 7 trends, 8 the set-point sheet, 9 machines, 11 with no change pending the end
  // (the station asks, then logs out); after the page keys 5 and 6 the station hears of its
  // new page. Answers whether the key opened a screen.
  bool footer(const Station& s, int key, bool changePending);
  // The footer keys footer() acts on, for the session layer to hand them over.
  static constexpr int kFooterKeys[] = {1, 2, 3, 5, 6, 7, 8, 9, 11};

  // The simulated machine's training faults, when there is one: machine, zone, fault (0 clears).
  std::function<bool(int, int, int)> trainingFault;

  struct MachineInfo {
    std::string designation;
    int zones = 24;
  };
  const std::vector<MachineInfo>& machines() const { return m_machines; }
  AlarmModel& alarms() { return *m_alarms; }
  history::HistoryStore& history() { return *m_history; }

 private:
  json alarmJson(const AlarmRecord& a, const std::string& lang);
  void publishChanges();
  void refuse(const Station& s, const std::string& what, const std::string& why);
  void sendResult(const Station& s, const std::string& what, bool ok, const std::string& error = {},
                  const std::string& code = {});
  void watchHistory(int64_t now);
  std::vector<ZoneReading> readZones(std::vector<double>* outputs);
  // Checks a trend request and queues its read; false when it is malformed.
  bool trend(const Station& s, const json& msg);
  void sheet(const Station& s, int64_t now);
  // The designation of the station's machine; empty when it has none.
  std::string designation(const Station& s) const;
  void changePassword(const Station& s, const json& msg);

  StationLink& m_link;
  VariableService& m_vars;
  UserAdmin& m_users;
  ScreenSettings m_settings;
  std::vector<MachineInfo> m_machines;
  std::unique_ptr<history::HistoryStore> m_history;
  std::unique_ptr<AlarmModel> m_alarms;
  int64_t m_lastPrune = 0;
  int m_historyGeneration = 0;
  std::map<uint64_t, std::pair<int, int>> m_shown;  // session -> page and machine last told
  std::map<uint64_t, int64_t> m_lastHash;           // session -> time of its last password hash
  // Last: its threads end before anything they use goes.
  std::unique_ptr<CostlyWork> m_work;
};

}  // namespace tavrel::screens
