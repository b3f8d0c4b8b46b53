/*
 * Builds the host out of its parts, runs it and answers its network requests. The constructor
 * loads the process connections, decides which machines are simulated and creates the sessions and
 * then the screens on top of them; run() opens the port, starts the parts and stays in the loop.
 * HTTP and WebSocket callbacks arrive on the network thread: session requests and pictures are
 * posted to the loop, while client files and refusals are answered on the spot.
 */
#include "host/server/Host.h"
#include "host/log/Log.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "host/server/WebFiles.h"
#include "platform/system/Services.h"

namespace tavrel::host {

namespace {

using json = nlohmann::json;

// Serves both as the timer's period and as the step given to the simulator, so changing it keeps
// simulated time in pace with the clock.
constexpr auto kSimPeriod = std::chrono::milliseconds(500);

// Wraps an HTTP reply so that the session code can answer without knowing HTTP. The cookie is set
// only when the answer carries a token; otherwise the browser keeps the one it has.
AnswerFn answerAsHttp(HttpReply reply, bool tls) {
  return [reply = std::move(reply), tls](Answer a) {
    HttpResponse r = jsonResponse(a.status, a.body);
    if (!a.cookieToken.empty()) r.headers.push_back({"Set-Cookie", Tokens::cookieHeader(a.cookieToken, tls)});
    reply(std::move(r));
  };
}

// "/ws?tab=<key>": the key a tab got in its last snapshot; anything else is a new tab.
std::string tabOf(const std::string& target) {
  // The key must follow "?" or "&" directly and be 32 lowercase hex digits: "/ws?a=1&tab=<key>"
  // matches, "/ws?mytab=<key>" or a key of 31 digits gives an empty string. Being static, the
  // pattern is compiled once.
  static const std::regex re(R"(^/ws\?(?:.*&)?tab=([0-9a-f]{32})(?:&.*)?$)");
  std::smatch m;
  return std::regex_match(target, m, re) ? m[1].str() : std::string();
}

// Memory freed after a burst (many browsers connecting at once, each sent its snapshot)
// stays with the process until the allocator is told to give it back; unasked, a host that
// once served a rush keeps that much resident for good.
constexpr auto kGiveBackPeriod = std::chrono::seconds(10);
constexpr std::size_t kGiveBackAbove = 1 << 20;  // freed since the last time

// Trims only when free memory has grown by 1 MiB over the mark in m_kept. From 0, a reading of 5
// MiB trims and sets the mark to 5; 5.5 does nothing; a fall to 2 lowers the mark to 2, so that 3
// trims again. Without the lowering, memory freed after a new burst would go unnoticed up to the
// old mark.
class FreedMemory {
 public:
  void giveBack() {
    std::size_t free = mallinfo2().fordblks;
    m_kept = std::min(m_kept, free);  // what was kept has been taken again
    if (free < m_kept + kGiveBackAbove) return;
    malloc_trim(0);
    m_kept = free;
  }

 private:
  std::size_t m_kept = 0;
};

NetLimits netLimits(const HostOptions& options) {
  NetLimits limits;
  limits.perAddress = static_cast<std::size_t>(options.perAddress);
  return limits;
}

}  // namespace

// The network gets *this before the body has built the sessions its callbacks use, so it must not
// be started until run().
Host::Host(const HostOptions& options)
    : m_options(options),
      m_services(options),
      m_users(m_services.tree().resolve("Host\\users.json")),
      m_net(*this, netLimits(options)) {
  auto& tree = m_services.tree();
  m_module = std::make_unique<ComponentModule>(options.module);
  // Each machine's process connection (Tavrel/connections.json); the file's file names stay
  // inside the tree. Machines it does not put on Modbus or MQTT are simulated here.
  std::map<std::string, io::MachineConnection> connections;
  // Whatever goes wrong with the connections, in reading them or in matching them against the
  // installed machines, leaves as a SetupError with the message kept.
  try {
    std::string file = tree.resolve("Tavrel\\connections.json");
    connections = io::loadConnections(file, [&tree](const std::string& name) { return tree.resolve(name); });
    std::vector<std::string> installed;
    for (const auto& m : sim::configuredMachines(m_services.image())) installed.push_back(m.designation);
    io::requireInstalled(connections, installed, file);
  } catch (const std::exception& e) {
    throw SetupError(e.what());
  }
  // Tasks from the process connections are posted to the loop, so they run on the thread that is
  // in run().
  m_io = std::make_shared<io::ProcessIo>(m_services.image(), std::move(connections),
                                         [this](std::function<void()> task) { m_loop.post(std::move(task)); });
  setVariables(m_io);
  if (options.simulate) {
    std::vector<sim::Machine> simulated;
    for (auto& m : sim::configuredMachines(m_services.image()))
      if (!m_io->managesMachine(m.designation)) simulated.push_back(m);
    // When the process connections manage every machine, m_sim stays null: run() then adds no
    // simulation timer and the screens are handed a null simulator.
    if (!simulated.empty()) m_sim = std::make_unique<sim::Simulator>(m_services.image(), std::move(simulated), options.seed);
  }
  m_audit = std::make_unique<AuditLog>(tree.resolve("Host\\audit.log"));
  m_webRoot = options.web;
  m_pictures.confineTo(tree.root());
  // The simulated machine writes every zone twice a second: a host that runs for weeks keeps
  // no write history, it only forwards each write.
  m_services.keepWrites(false);
  // The sessions come before the screens, which are given a reference to them.
  m_sessions = std::make_unique<Sessions>(Sessions::Parts{m_options, m_services, *m_module, m_loop, *this, m_users,
                                                          *m_audit, m_checks,
                                                          installationSecret(tree.resolve("Host\\secret"))});
  m_sessions->connectMachines(*m_io);
  m_screens = addScreenMessages({m_options, m_services, *m_sessions, m_users, *m_audit, m_checks, m_sim.get(), m_io.get()});

  m_users.load();
  // An empty user list would leave nobody able to log in. The password goes to the console alone,
  // flushed at once in case stdout is buffered; the audit entry holds just the name, the level and
  // the occasion.
  if (m_users.users().empty()) {
    std::string password = randomPassword();
    m_users.add("service", 5, password);
    std::printf(
        "tavrel-host: created the service user 'service' (access level 5) with the password\n\n"
        "    %s\n\n"
        "It is shown only this once. Manage users with: tavrel-host users add|remove|list\n",
        password.c_str());
    std::fflush(stdout);
    m_audit->record("user-created", {{"user", "service"}, {"level", 5}, {"by", "first start"}});
  }
}

// What brings in work stops first, then the objects it would reach go. The screens are destroyed
// before the sessions they refer to.
Host::~Host() {
  m_io->stop();  // no machine's message reaches the loop after this
  m_net.stop();
  m_checks.stop();
  m_screens.reset();
  m_sessions.reset();
}

// Returns 1 when TLS or the port cannot be set up; otherwise it blocks in the loop and returns 0
// once that ends. TLS has to be set before the network starts.
int Host::run() {
  std::string error;
  if (!m_options.tlsCert.empty() && !m_net.useTls({m_options.tlsCert, m_options.tlsKey}, error)) {
    log::line(error);
    return 1;
  }
  m_tls = m_net.tls();
  if (!m_net.start(m_options.bind, m_options.port, error)) {
    log::line(error);
    return 1;
  }
  m_port = m_net.port();
  // An IPv6 address needs brackets before the port: "::1" with port 8080 is printed as [::1]:8080.
  bool v6 = m_options.bind.find(':') != std::string::npos;
  std::printf("tavrel-host: serving the panel at %s://%s:%d/\n", m_tls ? "https" : "http",
              (v6 ? "[" + m_options.bind + "]" : m_options.bind).c_str(), m_port);
  std::fflush(stdout);

  m_checks.start();
  if (m_sim) {
    m_loop.addTimer(kSimPeriod, [this] {
      SessionScope scope(m_sessions->current(), nullptr);
      m_sim->advance(kSimPeriod.count());
    });
  }
  m_sessions->start();
  m_io->start();
  for (const auto& m : m_io->configuration())
    std::printf("tavrel-host: machine %s: %s\n", m.first.c_str(), m.second.describe().c_str());
  std::fflush(stdout);
  // From here on the loop must run: requests already accepted by the network have been posted to
  // it and wait for their answers.
  m_screens->start(m_loop);
  // Held by a shared pointer, so that the mark lasts from one firing to the next even if the
  // lambda is copied.
  m_loop.addTimer(kGiveBackPeriod, [freed = std::make_shared<FreedMemory>()] { freed->giveBack(); });
  m_loop.run();
  return 0;
}

// --- network thread ----------------------------------------------------------------------------

bool Host::sameOrigin(const HttpRequest& request) const {
  // m_port is filled in only after the network has started; until then the configured port is
  // compared.
  return originAllowed(request.origin, request.host, m_options.bind, m_port ? m_port : m_options.port, m_tls);
}

// A connection needs the exact path, an allowed origin and a cookie that belongs to a login. The
// origin matters because a browser may send the cookie along with a WebSocket opened by another
// site's page.
bool Host::acceptWebSocket(const HttpRequest& request) {
  auto q = request.target.find('?');
  if (request.target.substr(0, q) != "/ws") return false;
  if (!sameOrigin(request)) {
    log::line("refused a WebSocket from origin '" + request.origin + "'");
    return false;
  }
  return m_sessions->loginOfToken(cookieValue(request.cookie, Tokens::cookieName(m_tls))) != 0;
}

void Host::wsOpen(uint64_t connection, const HttpRequest& request) {
  // The cookie is read again, since acceptWebSocket keeps nothing of its check.
  m_sessions->opened(connection, cookieValue(request.cookie, Tokens::cookieName(m_tls)), tabOf(request.target));
}

void Host::wsMessage(uint64_t connection, std::string text) { m_sessions->received(connection, text); }

void Host::wsClosed(uint64_t connection) { m_sessions->closed(connection); }

void Host::serveStatic(const HttpRequest& request, HttpReply reply) {
  auto q = request.target.find('?');
  auto file = staticFile(m_webRoot, std::string_view(request.target).substr(0, q));
  std::error_code ec;
  // With the error code, a file system error counts as not found instead of throwing; a directory
  // gets 404 as well.
  if (!file || !std::filesystem::is_regular_file(*file, ec)) return reply(textResponse(404, "Not found"));
  HttpResponse r;
  r.contentType = contentType(*file);
  r.file = *file;
  r.fileRoot = m_webRoot;  // a link out of the client folder answers 404
  // Browsers enforce this on the client: inline scripts and styles, resources from other hosts and
  // embedding in a frame are refused, so new client code must come as files from this host.
  r.headers.push_back({"Content-Security-Policy",
                       "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; "
                       "connect-src 'self'; frame-ancestors 'none'"});
  reply(std::move(r));
}

// The posted tasks capture copies of the token, body and peer, because the request is gone by the
// time the loop runs them.
void Host::httpRequest(HttpRequest request, HttpReply reply) {
  std::string path = request.target.substr(0, request.target.find('?'));
  std::string token = cookieValue(request.cookie, Tokens::cookieName(m_tls));
  if (request.method == "POST") {
    // A page of another origin never gets to post here, cookie or not.
    if (!sameOrigin(request)) return reply(textResponse(403, "Forbidden"));
    if (path == "/api/session") {
      m_loop.post([this, token, peer = request.peer, answer = answerAsHttp(reply, m_tls)] {
        answer(m_sessions->open(token, peer));
      });
      return;
    }
    if (path == "/api/login") {
      m_loop.post([this, token, body = request.body, peer = request.peer, answer = answerAsHttp(reply, m_tls)] {
        m_sessions->login(token, body, answer, peer);
      });
      return;
    }
    if (path == "/api/logout") {
      m_loop.post([this, token, answer = answerAsHttp(reply, m_tls)] { m_sessions->logout(token, answer); });
      return;
    }
    return reply(textResponse(404, "Not found"));
  }
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = textResponse(405, "Method not allowed");
    r.headers.push_back({"Allow", "GET, POST"});
    return reply(std::move(r));
  }
  if (path.rfind("/pic/", 0) == 0) {
    // Decoded after the query was cut off, so an encoded question mark stays part of the name:
    // "/pic/a%3Fb" asks for "a?b".
    auto name = urlDecode(std::string_view(path).substr(5));
    if (!name) return reply(textResponse(404, "Not found"));
    m_loop.post([this, name = *name, reply] { m_pictures.serve(name, reply); });
    return;
  }
  serveStatic(request, std::move(reply));
}

}  // namespace tavrel::host
