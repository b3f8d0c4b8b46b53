// A machine's controllers behind Modbus: TCP, RTU on a serial line, or RTU frames over TCP
// (a serial gateway). Every machine on the same line (one serial device, one gateway
// address) shares one connection and one thread, which polls the machines in turn, each at
// its own fixed rate, and writes accepted set-points between polls.
//
// A poll reads each controller's input and holding registers in as few requests as its map
// allows. A busy (06) or acknowledge (05) answer, or a request left unanswered, is asked
// again before it counts; a failed poll keeps the controller's last values (stale) and only
// a second one in a row shows its zones without connection. A write is one write-multiple
// per run of registers, then the change marker, then the read-back, which alone confirms it;
// after a timeout the read-back decides what the controller holds. A lost connection is
// opened again at once, then with backoff (250 ms doubling to 5 s).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/io/Config.h"
#include "host/io/Link.h"
#include "host/io/LinkStats.h"

namespace tavrel::io {

class ModbusLine;

class ModbusLink : public Link {
 public:
  explicit ModbusLink(ModbusSettings settings);
  ~ModbusLink() override;
  void start(Events events) override;
  void stop() override;
  void submit(WriteBatch batch) override;
  LinkDiagnostics diagnostics() const override;

  // Requests one poll makes (input, holding, over every controller), for logs and tests.
  std::vector<Range> inputBlocks() const;
  std::vector<Range> holdingBlocks() const;

 private:
  friend class ModbusLine;
  struct Unit {
    Controller controller;
    std::vector<Range> input, holding;
    int failures = 0;             // polls in a row without an answer
    Reason why;                   // the last failure
    std::vector<ZoneReading> last;  // its zones as last read
  };

  ModbusSettings m_s;
  std::vector<Unit> m_units;
  Events m_events;
  std::shared_ptr<ModbusLine> m_line;
  // Owned by the line's thread.
  std::chrono::steady_clock::time_point m_next;
  std::optional<Reading> m_last;
  // Shared with the submitting thread, under the line's lock.
  std::deque<WriteBatch> m_batches;
  LinkStats m_stats;  // for the diagnostics
  void count(bool ok, double ms, const Reason& error);
  void polled(bool ok);
};

}  // namespace tavrel::io
