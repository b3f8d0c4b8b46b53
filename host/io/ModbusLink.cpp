// Modbus clients of the machines, one thread per line (socket or serial device).
#include "host/io/ModbusLink.h"

#include <modbus.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

namespace tavrel::io {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kMaxBackoff = std::chrono::milliseconds(5000);
// How one request ended.
struct Result {
  enum Kind { Ok, Exception, Busy, Timeout, BadData, Lost } kind = Ok;
  Reason why;
  bool ok() const { return kind == Ok; }
  std::string text() const { return why.text(); }
};

// An exception answer by its number. 05 (acknowledge: the controller works on it) and 06
// (busy) ask to be asked again; a number Modbus does not define is an exception all the same.
Result exceptionResult(int number) {
  char two[8];
  std::snprintf(two, sizeof two, "%02d", number);
  std::vector<std::pair<std::string, std::string>> args = {{"exception", two}};
  if (number >= 1 && number <= 11) args.emplace_back("name", modbus_strerror(MODBUS_ENOBASE + number));
  if (number == MODBUS_EXCEPTION_ACKNOWLEDGE || number == MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY)
    return {Result::Busy, reason("busy", std::move(args))};
  return {Result::Exception, reason("exception", std::move(args))};
}

Result fromErrno(int e, int timeoutMs) {
  if (e > MODBUS_ENOBASE && e <= MODBUS_ENOBASE + 11) return exceptionResult(e - MODBUS_ENOBASE);
  if (e == ETIMEDOUT) return {Result::Timeout, reason("timeout", {{"ms", std::to_string(timeoutMs)}})};
  if (e == EMBBADCRC) return {Result::BadData, reason("crc")};
  if (e == EMBBADDATA || e == EMBBADSLAVE || e == EMBBADEXC || e == EMBUNKEXC || e == EMBMDATA)
    return {Result::BadData, reason("bad-answer", {{"detail", modbus_strerror(e)}})};
  return {Result::Lost, reason("lost", {{"detail", modbus_strerror(e)}})};
}

// A host name that does not resolve is told as such, not as a refused connection.
bool resolves(const std::string& host, Reason& why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res) ::freeaddrinfo(res);
  if (rc == 0) return true;
  why = reason("name-unresolved", {{"host", host}, {"detail", gai_strerror(rc)}});
  return false;
}

// One line's wire: TCP or RTU through libmodbus, or RTU frames over a TCP socket.
class Wire {
 public:
  virtual ~Wire() = default;
  virtual bool open(Reason& why) = 0;
  virtual void close() = 0;
  virtual void timeout(int ms) = 0;
  virtual Result read(Table t, int unit, int address, int count, uint16_t* out) = 0;
  virtual Result writeRegisters(int unit, int address, int count, const uint16_t* regs) = 0;
  virtual Result writeMarker(int unit, MarkerKind kind, int address, int value) = 0;
  virtual Result readMarker(int unit, MarkerKind kind, int address, uint16_t& value) = 0;
};

class LibmodbusWire : public Wire {
 public:
  explicit LibmodbusWire(const ModbusSettings& s) : m_s(s) {}
  ~LibmodbusWire() override { close(); }
  bool open(Reason& why) override {
    close();
    std::string where;
    if (m_s.framing == Framing::Rtu) {
      where = m_s.serial.device;
      m_ctx = modbus_new_rtu(m_s.serial.device.c_str(), m_s.serial.baud, m_s.serial.parity, m_s.serial.dataBits,
                             m_s.serial.stopBits);
    } else {
      where = m_s.host + ":" + std::to_string(m_s.port);
      if (!resolves(m_s.host, why)) return false;
      m_ctx = modbus_new_tcp_pi(m_s.host.c_str(), std::to_string(m_s.port).c_str());
    }
    if (!m_ctx) {
      why = reason("no-context", {{"detail", modbus_strerror(errno)}});
      return false;
    }
    timeout(m_timeout);
    if (modbus_connect(m_ctx) == -1) {
      why = connectReason(errno, where);
      close();
      return false;
    }
    return true;
  }
  void close() override {
    if (!m_ctx) return;
    modbus_close(m_ctx);
    modbus_free(m_ctx);
    m_ctx = nullptr;
  }
  void timeout(int ms) override {
    m_timeout = ms;
    if (m_ctx)
      modbus_set_response_timeout(m_ctx, static_cast<uint32_t>(ms) / 1000, (static_cast<uint32_t>(ms) % 1000) * 1000);
  }
  Result read(Table t, int unit, int address, int count, uint16_t* out) override {
    modbus_set_slave(m_ctx, unit);
    int rc = t == Table::Input ? modbus_read_input_registers(m_ctx, address, count, out)
                               : modbus_read_registers(m_ctx, address, count, out);
    return done(rc, count);
  }
  Result writeRegisters(int unit, int address, int count, const uint16_t* regs) override {
    modbus_set_slave(m_ctx, unit);
    return done(modbus_write_registers(m_ctx, address, count, regs), count);
  }
  Result writeMarker(int unit, MarkerKind kind, int address, int value) override {
    modbus_set_slave(m_ctx, unit);
    int rc = kind == MarkerKind::Coil ? modbus_write_bit(m_ctx, address, value)
                                      : modbus_write_register(m_ctx, address, static_cast<uint16_t>(value));
    return done(rc, 1);
  }
  Result readMarker(int unit, MarkerKind kind, int address, uint16_t& value) override {
    if (kind == MarkerKind::Holding) return read(Table::Holding, unit, address, 1, &value);
    modbus_set_slave(m_ctx, unit);
    uint8_t bit = 0;
    Result r = done(modbus_read_bits(m_ctx, address, 1, &bit), 1);
    value = bit;
    return r;
  }

 private:
  Result done(int rc, int expected) {
    if (rc == expected) return {};
    if (rc >= 0) return {Result::BadData, reason("short-answer")};
    // The error first: the flush afterwards sets errno of its own.
    Result r = fromErrno(errno, m_timeout);
    // What is left of a bad or late answer is no next answer.
    if (r.kind == Result::BadData || r.kind == Result::Timeout) modbus_flush(m_ctx);
    return r;
  }
  const ModbusSettings& m_s;
  modbus_t* m_ctx = nullptr;
  int m_timeout = 250;
};

uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// RTU frames (unit, function, data, CRC) on a TCP socket, as serial gateways in transparent
// mode pass them; libmodbus has no such backend.
class RtuOverTcpWire : public Wire {
 public:
  explicit RtuOverTcpWire(const ModbusSettings& s) : m_s(s) {}
  ~RtuOverTcpWire() override { close(); }
  bool open(Reason& why) override {
    close();
    std::string where = m_s.host + ":" + std::to_string(m_s.port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(m_s.host.c_str(), std::to_string(m_s.port).c_str(), &hints, &res);
    if (rc != 0) {
      why = reason("name-unresolved", {{"host", m_s.host}, {"detail", gai_strerror(rc)}});
      return false;
    }
    int e = ECONNREFUSED;
    for (addrinfo* a = res; a && m_fd < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) m_fd = fd;
      else e = errno, ::close(fd);
    }
    ::freeaddrinfo(res);
    if (m_fd < 0) why = connectReason(e, where);
    return m_fd >= 0;
  }
  void close() override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  void timeout(int ms) override { m_timeout = ms; }
  Result read(Table t, int unit, int address, int count, uint16_t* out) override {
    std::vector<uint8_t> pdu{static_cast<uint8_t>(t == Table::Input ? 4 : 3), hi(address), lo(address), hi(count),
                             lo(count)};
    std::vector<uint8_t> answer;
    Result r = transact(unit, pdu, answer);
    if (!r.ok()) return r;
    if (answer.size() != static_cast<size_t>(2 + 2 * count) || answer[1] != 2 * count)
      return {Result::BadData, reason("short-answer")};
    for (int i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(answer[2 + 2 * i] << 8 | answer[3 + 2 * i]);
    return {};
  }
  Result writeRegisters(int unit, int address, int count, const uint16_t* regs) override {
    std::vector<uint8_t> pdu{16, hi(address), lo(address), hi(count), lo(count), static_cast<uint8_t>(2 * count)};
    for (int i = 0; i < count; ++i) pdu.push_back(hi(regs[i])), pdu.push_back(lo(regs[i]));
    std::vector<uint8_t> answer;
    return transact(unit, pdu, answer);
  }
  Result writeMarker(int unit, MarkerKind kind, int address, int value) override {
    std::vector<uint8_t> pdu =
        kind == MarkerKind::Coil
            ? std::vector<uint8_t>{5, hi(address), lo(address), static_cast<uint8_t>(value ? 0xFF : 0), 0}
            : std::vector<uint8_t>{6, hi(address), lo(address), hi(value), lo(value)};
    std::vector<uint8_t> answer;
    return transact(unit, pdu, answer);
  }
  Result readMarker(int unit, MarkerKind kind, int address, uint16_t& value) override {
    if (kind == MarkerKind::Holding) return read(Table::Holding, unit, address, 1, &value);
    std::vector<uint8_t> answer;
    Result r = transact(unit, {1, hi(address), lo(address), 0, 1}, answer);
    if (!r.ok()) return r;
    if (answer.size() != 3 || answer[1] != 1) return {Result::BadData, reason("short-answer")};
    value = answer[2] & 1;
    return {};
  }

 private:
  static uint8_t hi(int v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }
  static uint8_t lo(int v) { return static_cast<uint8_t>(v & 0xFF); }

  void drain() {
    uint8_t buf[256];
    while (m_fd >= 0) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || ::recv(m_fd, buf, sizeof buf, 0) <= 0) break;
    }
  }

  // Sends unit, pdu and CRC; answer gets function and data of a normal answer.
  Result transact(int unit, const std::vector<uint8_t>& pdu, std::vector<uint8_t>& answer) {
    drain();
    std::vector<uint8_t> frame{static_cast<uint8_t>(unit)};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    if (::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      return {Result::Lost, reason("lost", {{"detail", std::strerror(errno)}})};
    auto until = Clock::now() + std::chrono::milliseconds(m_timeout);
    std::vector<uint8_t> in;
    // The answer's length follows from its function: reads say their byte count (third
    // byte), writes echo four bytes, an exception carries one.
    auto expected = [&]() -> size_t {
      if (in.size() < 2) return 3;
      if (in[1] & 0x80) return 5;
      if (pdu[0] <= 4) return in.size() < 3 ? 3 : 3 + static_cast<size_t>(in[2]) + 2;
      return 8;
    };
    while (in.size() < expected()) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      pollfd p{m_fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0)
        return {Result::Timeout, reason("timeout", {{"ms", std::to_string(m_timeout)}})};
      uint8_t buf[300];
      ssize_t n = ::recv(m_fd, buf, std::min(sizeof buf, expected() - in.size()), 0);
      if (n <= 0)
        return {Result::Lost, n == 0 ? reason("gateway-closed") : reason("lost", {{"detail", std::strerror(errno)}})};
      in.insert(in.end(), buf, buf + n);
    }
    size_t body = in.size() - 2;
    uint16_t got = static_cast<uint16_t>(in[body] | in[body + 1] << 8);
    if (crc16(in.data(), body) != got) return {Result::BadData, reason("crc")};
    if (in[0] != unit) return {Result::BadData, reason("wrong-unit", {{"unit", std::to_string(in[0])}})};
    if (in[1] & 0x80) return exceptionResult(in[2]);
    if (in[1] != pdu[0]) return {Result::BadData, reason("wrong-function")};
    answer.assign(in.begin() + 1, in.begin() + static_cast<long>(body));
    return {};
  }

  const ModbusSettings& m_s;
  int m_fd = -1;
  int m_timeout = 250;
};

}  // namespace

// One connection and its thread, shared by the machines that name the same line.
class ModbusLine {
 public:
  explicit ModbusLine(const ModbusSettings& s) : m_settings(s) {
    if (s.framing == Framing::RtuOverTcp) m_wire = std::make_unique<RtuOverTcpWire>(m_settings);
    else m_wire = std::make_unique<LibmodbusWire>(m_settings);
  }
  ~ModbusLine() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  static std::shared_ptr<ModbusLine> join(ModbusLink* link) {
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<ModbusLine>> registry;
    std::lock_guard r(registryMutex);
    std::shared_ptr<ModbusLine> line = registry[link->m_s.line()].lock();
    if (!line) {
      line = std::make_shared<ModbusLine>(link->m_s);
      registry[link->m_s.line()] = line;
    }
    line->attach(link);
    return line;
  }

  void attach(ModbusLink* link) {
    {
      std::lock_guard work(m_work);
      std::lock_guard lock(m_mutex);
      link->m_next = Clock::now();
      m_links.push_back(link);
      if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_all();
  }
  // Once it returns, the thread does nothing more for the link.
  void detach(ModbusLink* link) {
    std::lock_guard work(m_work);
    std::lock_guard lock(m_mutex);
    m_links.erase(std::remove(m_links.begin(), m_links.end(), link), m_links.end());
  }
  void wake() { m_wake.notify_all(); }
  std::mutex& mutex() { return m_mutex; }

 private:
  void run();
  void pollOnce(ModbusLink& l);
  void writeBatch(ModbusLink& l, const WriteBatch& b);
  Result request(ModbusLink& l, const std::function<Result()>& send);
  void failAll(const Reason& why, bool giveUp);
  bool pending();  // under m_mutex

  ModbusSettings m_settings;  // of the first machine: the line's own settings
  std::unique_ptr<Wire> m_wire;
  std::thread m_thread;
  std::mutex m_work;   // held while the thread works for a link
  std::mutex m_mutex;  // the links and their batches
  std::condition_variable m_wake;
  bool m_stop = false;
  std::vector<ModbusLink*> m_links;
  bool m_open = false, m_lost = false;
  Clock::time_point m_lastFrame{};
};

bool ModbusLine::pending() {
  for (ModbusLink* l : m_links)
    if (!l->m_batches.empty()) return true;
  return false;
}

// One request with the line's quiet time before it, asked again after a busy answer or a
// timeout; counted for the diagnostics.
Result ModbusLine::request(ModbusLink& l, const std::function<Result()>& send) {
  Result r;
  for (int attempt = 0; attempt <= l.m_s.retries; ++attempt) {
    if (l.m_s.interFrameMs > 0) {
      auto quiet = m_lastFrame + std::chrono::milliseconds(l.m_s.interFrameMs);
      if (Clock::now() < quiet) std::this_thread::sleep_until(quiet);
    }
    auto t0 = Clock::now();
    r = send();
    m_lastFrame = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(m_lastFrame - t0).count();
    l.count(r.ok(), r.kind == Result::Timeout ? -1 : ms, r.why);
    if (r.kind == Result::Lost) m_lost = true;
    if (r.kind != Result::Busy && r.kind != Result::Timeout) break;
    // A busy controller gets a moment before it is asked again.
    if (r.kind == Result::Busy) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, l.m_s.pollMs / 4)));
  }
  return r;
}

// The line is down: writes are refused; the machines keep their last values for one failure
// (stale) unless giveUp, then show no connection.
void ModbusLine::failAll(const Reason& why, bool giveUp) {
  std::vector<ModbusLink*> links;
  {
    std::lock_guard lock(m_mutex);
    links = m_links;
  }
  for (ModbusLink* l : links) {
    std::deque<WriteBatch> batches;
    {
      std::lock_guard lock(m_mutex);
      batches.swap(l->m_batches);
    }
    for (const WriteBatch& b : batches)
      for (const ZoneWrite& z : b.zones)
        if (l->m_events.written) l->m_events.written({b.id, z.zone, Outcome::Refused, reason("no-connection"), std::nullopt});
    l->count(false, -1, why);
    bool stale = !giveUp;
    for (auto& u : l->m_units) {
      ++u.failures;
      u.why = why;
      if (u.failures > 1) stale = false;
    }
    if (stale) continue;
    Reading r{false, why, {}};
    if (l->m_last && *l->m_last == r) continue;
    l->m_last = r;
    if (l->m_events.reading) l->m_events.reading(std::move(r));
  }
}

void ModbusLine::pollOnce(ModbusLink& l) {
  std::vector<uint16_t> buf(kMaxRegistersPerRequest);
  Reading r;
  r.zones.resize(static_cast<size_t>(l.m_s.zones()));
  bool anyAnswer = false;
  Reason why;
  for (auto& u : l.m_units) {
    const RegisterMap& map = u.controller.map;
    RegisterImage input, holding;
    Result failure;
    for (Table t : {Table::Input, Table::Holding}) {
      RegisterImage& img = t == Table::Input ? input : holding;
      for (const Range& b : t == Table::Input ? u.input : u.holding) {
        if (m_lost || !failure.ok()) break;
        Result res = request(l, [&] { return m_wire->read(t, u.controller.unit, b.address, b.count, buf.data()); });
        if (res.ok()) img.put(b.address, buf.data(), b.count);
        // A bad answer is an answer: only the zones of that block lack their values.
        else if (res.kind != Result::BadData) failure = res;
      }
    }
    size_t first = static_cast<size_t>(u.controller.first - 1);
    if (m_lost || !failure.ok()) {
      // An exception or silence: nothing new from this controller. The first time its values
      // stay as they were (stale); from the second poll in a row its zones show no connection.
      ++u.failures;
      u.why = failure.ok() ? reason("lost") : failure.why;
      if (u.failures == 1 && !u.last.empty()) {
        for (size_t z = 0; z < u.last.size(); ++z) {
          r.zones[first + z] = u.last[z];
          if (r.zones[first + z].quality == Quality::Live) r.zones[first + z].quality = Quality::Stale;
        }
        anyAnswer = true;
      } else {
        why = u.why;
      }
      continue;
    }
    u.failures = 0;
    anyAnswer = true;
    u.last.assign(static_cast<size_t>(map.zones), {});
    for (int z = 1; z <= map.zones; ++z) {
      ZoneReading& zr = u.last[static_cast<size_t>(z - 1)];
      zr.live = decodeLive(map, input, holding, z);
      zr.quality = zr.live.problem.empty() ? Quality::Live : Quality::Invalid;
      if (auto sp = decodeSetPoints(map, holding, z)) zr.setPoints = sp->values;
      r.zones[first + static_cast<size_t>(z - 1)] = zr;
    }
  }
  if (!anyAnswer) r = {false, why, {}};
  else r.connected = true;
  l.polled(r.connected);
  if (l.m_last && *l.m_last == r) return;  // only changes go to the UI thread
  l.m_last = r;
  if (l.m_events.reading) l.m_events.reading(std::move(r));
}

// Every zone ends confirmed (the read-back shows what was sent and the marker went out),
// refused (nothing reached the controller, or it answered no), failed (it answered, and holds
// other values), or unconfirmed (a request went unanswered: it may still land, and the
// readings decide later).
void ModbusLine::writeBatch(ModbusLink& l, const WriteBatch& b) {
  struct Zone {
    WriteOutcome o;
    const ModbusLink::Unit* unit = nullptr;
    std::vector<uint16_t> sent;  // what went out (or may have): the read-back compares with it
    bool sentAny = false;        // a request went out, so something may have landed
    bool answered = true;        // every request that went out was answered
    Reason why;                  // the first failure
  };
  std::vector<Zone> zones;
  std::vector<bool> markerDue(l.m_units.size(), false);
  std::vector<Reason> markerWhy(l.m_units.size());
  std::vector<bool> markerAnswered(l.m_units.size(), true);
  // A request may have reached the controller unless it came back with an exception.
  auto unanswered = [](const Result& r) { return r.kind != Result::Exception; };
  // The reset handshake: the controller resets the marker once it has taken the last change;
  // while it still shows 1, nothing new is sent to it (it would miss it). Empty: ready.
  std::vector<std::optional<Reason>> busy(l.m_units.size());
  auto notReady = [&](size_t ui) -> const Reason& {
    if (busy[ui]) return *busy[ui];
    busy[ui] = Reason{};
    const Controller& c = l.m_units[ui].controller;
    if (c.map.markerHandshake != MarkerHandshake::Reset) return *busy[ui];
    auto until = Clock::now() + std::chrono::milliseconds(2 * l.m_s.pollMs + l.m_s.timeoutMs);
    while (!m_lost) {
      uint16_t v = 0;
      Result res = request(l, [&] { return m_wire->readMarker(c.unit, c.map.markerKind, c.map.markerAddress, v); });
      if (!res.ok()) return *(busy[ui] = because("marker-not-read", res.why));
      if (v == 0) return *busy[ui];
      if (Clock::now() >= until) return *(busy[ui] = reason("marker-not-reset"));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, l.m_s.pollMs / 2)));
    }
    return *(busy[ui] = reason("lost"));
  };
  for (const ZoneWrite& z : b.zones) {
    Zone w;  // refused until something reaches the controller
    w.o.batch = b.id;
    w.o.zone = z.zone;
    size_t ui = 0;
    for (size_t i = 0; i < l.m_units.size(); ++i) {
      const Controller& c = l.m_units[i].controller;
      if (z.zone >= c.first && z.zone < c.first + c.map.zones) w.unit = &l.m_units[i], ui = i;
    }
    if (!w.unit) {
      w.o.reason = reason("not-in-map", {{"zone", std::to_string(z.zone)}});
      zones.push_back(std::move(w));
      continue;
    }
    const RegisterMap& map = w.unit->controller.map;
    int local = z.zone - w.unit->controller.first + 1;
    EncodedSetPoints e = encodeSetPoints(map, z.values);
    if (!e.problem.empty()) {
      w.o.reason = e.problem;
      w.unit = nullptr;  // nothing sent, nothing to read back
      zones.push_back(std::move(w));
      continue;
    }
    if (const Reason& why = notReady(ui); !why.empty()) {
      w.o.reason = why;
      w.unit = nullptr;  // nothing sent
      zones.push_back(std::move(w));
      continue;
    }
    w.sent = e.regs;
    for (const RegisterWrite& rw : setPointWrites(map, local, e.regs)) {
      if (m_lost) {
        if (w.why.empty()) w.why = reason("lost");
        break;
      }
      w.sentAny = true;
      Result res = request(l, [&] {
        return m_wire->writeRegisters(w.unit->controller.unit, rw.address, static_cast<int>(rw.regs.size()), rw.regs.data());
      });
      if (!res.ok()) {
        w.why = because("write-failed", res.why);
        w.answered = !unanswered(res);
        break;
      }
    }
    // A write that may have landed gets the marker too: the controller then takes what its
    // registers hold, which the read-back tells.
    if (w.sentAny && (w.why.empty() || !w.answered)) markerDue[ui] = true;
    zones.push_back(std::move(w));
  }
  for (size_t i = 0; i < l.m_units.size(); ++i) {
    if (!markerDue[i]) continue;
    if (m_lost) {
      markerWhy[i] = because("marker-not-written", reason("lost"));
      continue;
    }
    const Controller& c = l.m_units[i].controller;
    Result res;
    // Edge: a 0 first, so that the 1 is a rising edge even when the controller left it at 1.
    if (c.map.markerHandshake == MarkerHandshake::Edge)
      res = request(l, [&] { return m_wire->writeMarker(c.unit, c.map.markerKind, c.map.markerAddress, 0); });
    if (res.ok()) res = request(l, [&] { return m_wire->writeMarker(c.unit, c.map.markerKind, c.map.markerAddress, 1); });
    if (!res.ok()) markerWhy[i] = because("marker-not-written", res.why), markerAnswered[i] = !unanswered(res);
  }
  std::vector<uint16_t> buf(kMaxRegistersPerRequest);
  auto settle = Clock::now();
  for (Zone& z : zones) {
    if (!z.unit) continue;  // refused with its reason
    size_t ui = static_cast<size_t>(z.unit - l.m_units.data());
    if (z.why.empty() && !markerWhy[ui].empty()) z.why = markerWhy[ui], z.answered = markerAnswered[ui];
    if (!z.sentAny) {
      z.o.reason = z.why.empty() ? reason("lost") : z.why;
      continue;
    }
    // Read back what the controller holds, also after a failure (the operator sees the truth,
    // and after a timeout the write may have landed all the same).
    std::optional<SetPoints> sp;
    Reason readWhy = reason("lost");
    if (!m_lost) {
      const RegisterMap& map = z.unit->controller.map;
      int local = z.o.zone - z.unit->controller.first + 1;
      RegisterImage back;
      readWhy = {};
      for (const Range& rb : setPointRanges(map, local)) {
        Result res = request(
            l, [&] { return m_wire->read(Table::Holding, z.unit->controller.unit, rb.address, rb.count, buf.data()); });
        if (res.ok()) back.put(rb.address, buf.data(), rb.count);
        else readWhy = res.why;
      }
      sp = decodeSetPoints(map, back, local);
    }
    if (sp) z.o.readBack = sp->values;
    bool same = sp.has_value();
    for (size_t k = 0; same && k < z.sent.size(); ++k) same = sp->raw[k] == z.sent[k];
    if (z.why.empty()) {
      if (same) z.o.outcome = Outcome::Confirmed;
      else if (sp) z.o.outcome = Outcome::Failed, z.o.reason = reason("holds-other");
      else z.o.outcome = Outcome::Unconfirmed, z.o.reason = because("read-back-failed", readWhy);
    } else if (z.answered) {
      // The controller answered no (an exception): what it holds now is what stays.
      z.o.reason = z.why;
      z.o.outcome = Outcome::Refused;
    } else {
      // Unanswered: it may still land. Readings after a few polls decide.
      z.o.reason = z.why;
      z.o.outcome = Outcome::Unconfirmed;
    }
    if (z.o.outcome == Outcome::Unconfirmed)
      z.o.settledAfter = settle + std::chrono::milliseconds(2 * l.m_s.pollMs + 2 * l.m_s.timeoutMs * (1 + l.m_s.retries));
  }
  for (Zone& z : zones)
    if (l.m_events.written) l.m_events.written(std::move(z.o));
  l.m_next = Clock::now();  // show the written values at once
}

void ModbusLine::run() {
  auto backoff = kFirstBackoff;
  bool retryAtOnce = false;
  while (true) {
    {
      std::lock_guard lock(m_mutex);
      if (m_stop) break;
    }
    if (!m_open) {
      Reason why;
      m_wire->timeout(m_settings.timeoutMs);
      m_open = m_wire->open(why);
      if (!m_open) {
        {
          std::lock_guard work(m_work);
          failAll(why, !retryAtOnce);
        }
        if (retryAtOnce) {
          retryAtOnce = false;
          continue;
        }
        // Pending writes are refused at once; the reconnect waits out its backoff regardless.
        auto until = Clock::now() + backoff;
        while (Clock::now() < until) {
          std::unique_lock lock(m_mutex);
          m_wake.wait_until(lock, until, [&] { return m_stop || pending(); });
          if (m_stop) return;
          bool writes = pending();
          lock.unlock();
          if (writes) {
            std::lock_guard w(m_work);
            failAll(why, true);
          }
        }
        backoff = std::min(backoff * 2, kMaxBackoff);
        continue;
      }
      backoff = kFirstBackoff;
      m_lost = false;
    }
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    {
      std::lock_guard work(m_work);
      std::vector<ModbusLink*> links;
      {
        std::lock_guard lock(m_mutex);
        links = m_links;
      }
      // Writes first, then each machine at its own fixed rate, the most overdue first: a poll
      // that ran long does not stretch the period, one that fell a period behind starts afresh.
      for (ModbusLink* l : links) {
        m_wire->timeout(l->m_s.timeoutMs);
        std::deque<WriteBatch> batches;
        {
          std::lock_guard lock(m_mutex);
          batches.swap(l->m_batches);
        }
        for (const WriteBatch& b : batches) writeBatch(*l, b);
        if (m_lost) break;
      }
      std::sort(links.begin(), links.end(), [](ModbusLink* a, ModbusLink* b) { return a->m_next < b->m_next; });
      for (ModbusLink* l : links) {
        if (m_lost) break;
        if (Clock::now() < l->m_next) continue;
        m_wire->timeout(l->m_s.timeoutMs);
        pollOnce(*l);
        l->m_next += std::chrono::milliseconds(l->m_s.pollMs);
        if (l->m_next < Clock::now()) l->m_next = Clock::now();
        std::lock_guard lock(m_mutex);
        if (pending()) break;  // a write waits for one machine's poll at most
      }
      std::lock_guard lock(m_mutex);
      for (ModbusLink* l : m_links) next = std::min(next, l->m_next);
    }
    if (m_lost) {
      // Opened again at once: a controller that restarted is back before anyone sees it gone.
      m_wire->close();
      m_open = false;
      retryAtOnce = true;
      std::lock_guard work(m_work);
      failAll(reason("lost"), false);
      continue;
    }
    std::unique_lock lock(m_mutex);
    m_wake.wait_until(lock, next, [&] { return m_stop || pending(); });
  }
  m_wire->close();
}

ModbusLink::ModbusLink(ModbusSettings settings) : m_s(std::move(settings)) {
  for (const Controller& c : m_s.units()) {
    Unit u{c, {}, {}, 0, {}, {}};
    u.input = planBlocks(inputRanges(c.map), c.map.maxBlock, c.map.maxGap);
    u.holding = planBlocks(holdingRanges(c.map), c.map.maxBlock, c.map.maxGap);
    m_units.push_back(std::move(u));
  }
}

ModbusLink::~ModbusLink() { stop(); }

std::vector<Range> ModbusLink::inputBlocks() const {
  std::vector<Range> r;
  for (const Unit& u : m_units) r.insert(r.end(), u.input.begin(), u.input.end());
  return r;
}

std::vector<Range> ModbusLink::holdingBlocks() const {
  std::vector<Range> r;
  for (const Unit& u : m_units) r.insert(r.end(), u.holding.begin(), u.holding.end());
  return r;
}

void ModbusLink::start(Events events) {
  m_events = std::move(events);
  m_line = ModbusLine::join(this);
}

void ModbusLink::stop() {
  if (!m_line) return;
  m_line->detach(this);
  m_line.reset();  // the last machine of a line ends its thread
}

void ModbusLink::submit(WriteBatch batch) {
  if (!m_line) return;
  {
    std::lock_guard lock(m_line->mutex());
    m_batches.push_back(std::move(batch));
  }
  m_line->wake();
}

void ModbusLink::count(bool ok, double ms, const Reason& error) {
  m_stats.add(LinkStats::Requests);
  if (ms >= 0) m_stats.roundTrip(ms);
  if (!ok) {
    m_stats.add(LinkStats::Errors);
    m_stats.error(error);
  }
}

void ModbusLink::polled(bool ok) {
  if (ok) m_stats.good();
}

LinkDiagnostics ModbusLink::diagnostics() const { return m_stats.figures(false); }

}  // namespace tavrel::io
