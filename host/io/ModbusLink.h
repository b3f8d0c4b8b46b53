// A machine's controller as a Modbus TCP server (libmodbus client): polls the map's input and
// holding registers every poll interval in as few requests as the map allows, writes
// accepted set-points zone by zone (one write-multiple each), then the change marker, then
// reads them back. A lost connection or a timeout closes the socket and reconnects with
// backoff (250 ms doubling to 5 s); an exception response reports the machine as not
// connected until a poll succeeds again.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "host/io/Config.h"
#include "host/io/Link.h"

namespace tavrel::io {

class ModbusLink : public Link {
 public:
  explicit ModbusLink(ModbusSettings settings);
  ~ModbusLink() override;
  void start(Events events) override;
  void stop() override;
  void submit(WriteBatch batch) override;

  // Requests one poll makes (input, holding), for logs and tests.
  const std::vector<Range>& inputBlocks() const { return m_inputBlocks; }
  const std::vector<Range>& holdingBlocks() const { return m_holdingBlocks; }

 private:
  void run();
  bool waitUntil(std::chrono::steady_clock::time_point t);  // false: stopping
  void deliver(Reading r);

  ModbusSettings m_s;
  std::vector<Range> m_inputBlocks, m_holdingBlocks;
  Events m_events;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::deque<WriteBatch> m_batches;
  std::optional<Reading> m_last;
};

}  // namespace tavrel::io
