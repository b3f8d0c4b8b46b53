// Modbus TCP client of one machine, on its own thread.
#include "host/io/ModbusLink.h"

#include <modbus.h>

#include <cerrno>
#include <chrono>

namespace tavrel::io {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kMaxBackoff = std::chrono::milliseconds(5000);

bool exceptionResponse(int e) { return e > MODBUS_ENOBASE && e <= MODBUS_ENOBASE + 11; }

std::string errorText(int e) { return modbus_strerror(e); }

}  // namespace

ModbusLink::ModbusLink(ModbusSettings settings) : m_s(std::move(settings)) {
  m_inputBlocks = planBlocks(inputRanges(m_s.map), m_s.map.maxBlock, m_s.map.maxGap);
  m_holdingBlocks = planBlocks(holdingRanges(m_s.map), m_s.map.maxBlock, m_s.map.maxGap);
}

ModbusLink::~ModbusLink() { stop(); }

void ModbusLink::start(Events events) {
  m_events = std::move(events);
  m_thread = std::thread([this] { run(); });
}

void ModbusLink::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void ModbusLink::submit(WriteBatch batch) {
  {
    std::lock_guard lock(m_mutex);
    m_batches.push_back(std::move(batch));
  }
  m_wake.notify_all();
}

bool ModbusLink::waitUntil(Clock::time_point t) {
  std::unique_lock lock(m_mutex);
  m_wake.wait_until(lock, t, [&] { return m_stop || !m_batches.empty(); });
  return !m_stop;
}

// Only changes go to the UI thread: an unchanged machine costs it nothing.
void ModbusLink::deliver(Reading r) {
  if (m_last && *m_last == r) return;
  m_last = r;
  if (m_events.reading) m_events.reading(std::move(r));
}

void ModbusLink::run() {
  const RegisterMap& map = m_s.map;
  auto backoff = kFirstBackoff;
  const std::string port = std::to_string(m_s.port);
  RegisterImage input, holding;
  std::vector<uint16_t> buf(kMaxRegistersPerRequest);

  auto failBatches = [&](const std::string& why) {
    std::deque<WriteBatch> batches;
    {
      std::lock_guard lock(m_mutex);
      batches.swap(m_batches);
    }
    for (const WriteBatch& b : batches)
      for (const ZoneWrite& z : b.zones)
        if (m_events.written) m_events.written({b.id, z.zone, false, why, std::nullopt});
  };

  while (true) {
    {
      std::lock_guard lock(m_mutex);
      if (m_stop) return;
    }
    modbus_t* ctx = modbus_new_tcp_pi(m_s.host.c_str(), port.c_str());
    if (!ctx) {
      deliver({false, "cannot create a Modbus context: " + errorText(errno), {}});
      failBatches("no connection");
      if (!waitUntil(Clock::now() + kMaxBackoff)) return;
      continue;
    }
    modbus_set_slave(ctx, m_s.unit);
    uint32_t tms = static_cast<uint32_t>(m_s.timeoutMs);
    modbus_set_response_timeout(ctx, tms / 1000, (tms % 1000) * 1000);
    if (modbus_connect(ctx) == -1) {
      deliver({false, "cannot connect to " + m_s.host + ":" + port + ": " + errorText(errno), {}});
      modbus_free(ctx);
      failBatches("no connection");
      // A pending write is refused at once; the reconnect waits out its backoff regardless.
      auto until = Clock::now() + backoff;
      while (Clock::now() < until) {
        if (!waitUntil(until)) return;
        failBatches("no connection");
      }
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = kFirstBackoff;

    bool lost = false;  // the socket is unusable: reconnect
    std::string why;
    // One request; false on failure, with lost and why set.
    auto check = [&](int rc, int expected) {
      if (rc == expected) return true;
      int e = errno;
      why = rc >= 0 ? "short response" : errorText(e);
      if (rc < 0 && !exceptionResponse(e) && e != EMBBADDATA) lost = true;
      if (rc < 0 && e == EMBBADDATA) modbus_flush(ctx);  // what is left of a bad answer is no next answer
      return false;
    };
    auto pollOnce = [&]() -> Reading {
      input.clear();
      holding.clear();
      Reading r;
      bool exception = false;
      for (const Range& b : m_inputBlocks) {
        int rc = modbus_read_input_registers(ctx, b.address, b.count, buf.data());
        if (check(rc, b.count)) input.put(b.address, buf.data(), b.count);
        else if (lost) return {false, why, {}};
        else if (why != "short response" && errno != EMBBADDATA) exception = true;
      }
      for (const Range& b : m_holdingBlocks) {
        int rc = modbus_read_registers(ctx, b.address, b.count, buf.data());
        if (check(rc, b.count)) holding.put(b.address, buf.data(), b.count);
        else if (lost) return {false, why, {}};
        else if (why != "short response" && errno != EMBBADDATA) exception = true;
      }
      // An exception response: the controller answers but refuses; nothing it said is live.
      if (exception) return {false, "exception response: " + why, {}};
      r.connected = true;
      r.zones.resize(static_cast<size_t>(map.zones));
      for (int z = 1; z <= map.zones; ++z) {
        ZoneReading& zr = r.zones[static_cast<size_t>(z - 1)];
        zr.present = true;
        zr.live = decodeLive(map, input, z);
        if (auto sp = decodeSetPoints(map, holding, z)) zr.setPoints = sp->values;
      }
      return r;
    };

    auto writeBatch = [&](const WriteBatch& b) {
      std::vector<WriteOutcome> outcomes;
      std::vector<std::vector<uint16_t>> sent;
      for (const ZoneWrite& z : b.zones) {
        WriteOutcome o{b.id, z.zone, false, {}, std::nullopt};
        EncodedSetPoints e = encodeSetPoints(map, z.values);
        if (z.zone < 1 || z.zone > map.zones) o.reason = "zone " + std::to_string(z.zone) + " is not in the map";
        else if (!e.problem.empty()) o.reason = e.problem;
        else if (!lost && !check(modbus_write_registers(ctx, map.setPointAddress(z.zone, 0), static_cast<int>(e.regs.size()),
                                                        e.regs.data()),
                                 static_cast<int>(e.regs.size())))
          o.reason = "write failed: " + why;
        else if (lost) o.reason = "connection lost: " + why;
        else o.ok = true;  // written; confirmed by the read-back below
        outcomes.push_back(o);
        sent.push_back(o.ok ? e.regs : std::vector<uint16_t>{});
      }
      bool anyWritten = false;
      for (const auto& o : outcomes) anyWritten |= o.ok;
      if (anyWritten && !lost) {
        int rc = map.markerKind == MarkerKind::Coil ? modbus_write_bit(ctx, map.markerAddress, 1)
                                                    : modbus_write_register(ctx, map.markerAddress, 1);
        if (!check(rc, 1))
          for (auto& o : outcomes)
            if (o.ok) o.ok = false, o.reason = "change marker not written: " + why;
      }
      for (size_t i = 0; i < outcomes.size(); ++i) {
        WriteOutcome& o = outcomes[i];
        if (o.zone < 1 || o.zone > map.zones || lost) {
          if (lost && o.reason.empty()) o.ok = false, o.reason = "connection lost: " + why;
          continue;
        }
        // Read back what the controller holds, also for a failed write (the operator sees the truth).
        RegisterImage back;
        Range whole{map.setPointAddress(o.zone, 0), map.setPointAddress(o.zone, kSetPointFields - 1) + map.width() -
                                                         map.setPointAddress(o.zone, 0)};
        for (const Range& rb : planBlocks({whole}, map.maxBlock)) {
          if (check(modbus_read_registers(ctx, rb.address, rb.count, buf.data()), rb.count))
            back.put(rb.address, buf.data(), rb.count);
        }
        auto sp = decodeSetPoints(map, back, o.zone);
        if (sp) o.readBack = sp->values;
        if (!o.ok) continue;
        if (!sp) {
          o.ok = false;
          o.reason = "read-back failed: " + why;
          continue;
        }
        size_t n = sent[i].size();
        bool same = true;
        for (size_t k = 0, f = 0; f < kSetPointFields; ++f)
          for (int w = 0; w < map.width(); ++w, ++k) same &= k < n && sp->raw[k] == sent[i][k];
        if (!same) {
          o.ok = false;
          o.reason = "the controller holds other values than were written";
        }
      }
      for (auto& o : outcomes)
        if (m_events.written) m_events.written(std::move(o));
    };

    auto next = Clock::now();
    while (!lost) {
      std::deque<WriteBatch> batches;
      {
        std::lock_guard lock(m_mutex);
        if (m_stop) break;
        batches.swap(m_batches);
      }
      for (const WriteBatch& b : batches) writeBatch(b);
      if (!batches.empty()) next = Clock::now();  // show the written values at once
      if (Clock::now() >= next) {
        Reading r = pollOnce();
        deliver(std::move(r));
        next += std::chrono::milliseconds(m_s.pollMs);
        if (next < Clock::now()) next = Clock::now() + std::chrono::milliseconds(m_s.pollMs);
      }
      if (lost) break;
      if (!waitUntil(next)) break;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    if (lost) {
      deliver({false, "connection lost: " + why, {}});
      failBatches("no connection");
      if (!waitUntil(Clock::now() + kFirstBackoff)) return;
    }
  }
}

}  // namespace tavrel::io
