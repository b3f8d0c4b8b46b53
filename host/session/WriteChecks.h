// What a station may write to the machine, checked when the write is made: each set-point
// it changes against its preset row as the database holds it now (access level, lower and
// upper limit) and the station's access level now, not what its panel loaded earlier. A
// set-point without a row, or with a row it cannot read, is locked for everyone below the
// service level.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/basic/Variant.h"

namespace tavrel::host {

class WriteChecks {
 public:
  static constexpr int kServiceLevel = 5;

  struct Refusal {
    int setPoint = 0;  // 1..6 within the zone
    double value = 0;  // as the operator sees it
    std::string reason;
    bool unchecked = false;  // the database could not be read (locked, unreadable): not the value's fault
  };

  explicit WriteChecks(std::string database) : m_database(std::move(database)) {}
  // How a check waits while another program holds the database: answers false to give up.
  // The host lets only the writing session's procedure wait; unset, the check does not wait.
  using BusyWait = std::function<bool(std::chrono::milliseconds waited)>;
  void waitWith(BusyWait wait) { m_wait = std::move(wait); }
  static constexpr std::chrono::milliseconds kBusyLimit{5000};

  // `value` is the zone's set-point array as a station is about to write it over `old`; every
  // element it may not change is put back to the old one. Answers what was put back and why.
  std::vector<Refusal> check(const std::string& machine, const std::string& variable, int level, const Variant& old,
                             Variant& value) const;

 private:
  struct Preset {
    bool found = false;
    double min = 0, max = 0;
    int level = kServiceLevel;
  };
  // The rows of a variable's set-points; `problem` says why they could not be read (the
  // database busy or unreadable), and then nothing is known.
  std::vector<Preset> presets(const std::string& machine, const std::string& variable, std::string& problem) const;

  std::string m_database;
  BusyWait m_wait;
};

}  // namespace tavrel::host
