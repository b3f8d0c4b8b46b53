// tavrel-host: the browser server by default, the headless driver with --script,
// user management with "users ...".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/ComponentModule.h"
#include "host/core/HostOptions.h"
#include "host/log/Log.h"
#include "host/script/ScriptDriver.h"
#include "host/server/NetServer.h"
#include "host/server/Server.h"

namespace {

// The text is a printf format with a single %s, filled by the compiled-in installation path; a
// further percent sign in it would have to be doubled. The caller picks the stream: stdout when
// help was asked for, stderr after an unknown option.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: tavrel-host [options]              serve the panel to browsers\n"
               "       tavrel-host --script FILE|- [options] run a JSON Lines script headless\n"
               "       tavrel-host users add NAME LEVEL|remove NAME|list [options]\n"
               "                                          manage the installation's users\n"
               "options:\n"
               "  --install DIR        installation tree (default: %s)\n"
               "  --module FILE        component module (default: Tavrel.so beside tavrel-host)\n"
               "  --web DIR            browser client folder\n"
               "  --bind ADDRESS       address to listen on (default 127.0.0.1)\n"
               "  --port N             port (default 8080)\n"
               "  --seed N             seed of the simulated machine (default 1)\n"
               "  --no-sim             no simulated machine\n"
               "  --idle-timeout MIN   minutes until an idle session logs out (default 10)\n"
               "  --fault-rate N       random faults of the simulated machine per hour (default 2, 0: none)\n"
               "  --retention-days N   days the history keeps trends and closed alarms (default 30)\n"
               "  --deviation-delay S  seconds outside its band before a zone alarms (default 30)\n"
               "  --tls-cert FILE      certificate chain (PEM): serve HTTPS and WSS\n"
               "  --tls-key FILE       its private key (PEM)\n"
               "  --per-address N      open connections of one client address (default 32, 0: any)\n"
               "  --max-stations N     browsers, and tabs, served at once (default 1500)\n"
               "  --colours SCHEME     panel (the panel's own colours, default) or high-performance\n",
               TAVREL_DEFAULT_INSTALL);
}

// Takes the whole text as one decimal number or refuses it, leaving out untouched. errno is
// cleared first because strtol sets it on overflow but never resets it. "80" passes, while "80x"
// stops at the x, and "" has no digits, so end still equals text.
bool parseNumber(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using tavrel::host::HostOptions;
  HostOptions options;
  // The defaults go in before the options are read, so an option given on the command line simply
  // overwrites them.
  options.install = TAVREL_DEFAULT_INSTALL;
  options.web = TAVREL_DEFAULT_WEB;
  options.module = tavrel::host::ComponentModule::defaultPath();

  // "users" and its own words may stand anywhere among the options:
  // users add NAME LEVEL --install DIR and --install DIR users add NAME LEVEL alike.
  bool users = false;
  std::vector<char*> usersArgs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument whatever it looks like, so "--script -" works, and moves the loop's
    // own i past it so that it is not read again as an option. With nothing left it ends the
    // process with status 2.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        tavrel::host::log::line(std::string(name) + " needs a value");
        std::exit(2);
      }
      return argv[++i];
    };
    // Builds on value() and also exits with 2 on bad input, naming the range: "--port 70000" is
    // answered with "wants a number from 0 to 65535, not '70000'". A caller therefore only sees
    // numbers within its bounds, which keeps the narrowing casts below harmless.
    auto number = [&](const char* name, long lo, long hi) -> long {
      const char* text = value(name);
      long v = 0;
      if (!parseNumber(text, lo, hi, v)) {
        tavrel::host::log::line(std::string(name) + " wants a number from " + std::to_string(lo) + " to " +
                                std::to_string(hi) + ", not '" + text + "'");
        std::exit(2);
      }
      return v;
    };
    if (!users && arg == "users") {
      users = true;
    } else if (users && (arg.empty() || arg[0] != '-')) {
      // Words without a leading dash are collected in order once "users" was seen. In "users
      // --install DIR add NAME 3" value() has already consumed DIR, so the list is add, NAME, 3. A
      // second "users" lands here too and can be a user's name.
      usersArgs.push_back(argv[i]);
    } else if (arg == "--install") {
      options.install = value("--install");
    } else if (arg == "--module") {
      options.module = value("--module");
    } else if (arg == "--web") {
      options.web = value("--web");
    } else if (arg == "--script") {
      options.script = value("--script");
    } else if (arg == "--bind") {
      options.bind = value("--bind");
    } else if (arg == "--port") {
      options.port = static_cast<int>(number("--port", 0, 65535));
    } else if (arg == "--seed") {
      // The range ends at the largest 32-bit unsigned value, so the cast loses nothing.
      options.seed = static_cast<unsigned>(number("--seed", 0, 4294967295L));
    } else if (arg == "--no-sim") {
      options.simulate = false;
    } else if (arg == "--idle-timeout") {
      options.idleMinutes = static_cast<int>(number("--idle-timeout", 1, 24 * 60));
    } else if (arg == "--fault-rate") {
      // Only whole numbers are taken: "0.5" fails in parseNumber() at the point.
      options.faultRate = static_cast<double>(number("--fault-rate", 0, 3600));
    } else if (arg == "--retention-days") {
      options.retentionDays = static_cast<int>(number("--retention-days", 1, 3650));
    } else if (arg == "--deviation-delay") {
      options.deviationDelay = static_cast<int>(number("--deviation-delay", 0, 3600));
    } else if (arg == "--tls-cert") {
      options.tlsCert = value("--tls-cert");
    } else if (arg == "--tls-key") {
      options.tlsKey = value("--tls-key");
    } else if (arg == "--max-stations") {
      options.maxStations = static_cast<int>(number("--max-stations", 1, 100000));
    } else if (arg == "--colours") {
      options.colours = value("--colours");
      // Checked while parsing, so a misspelled scheme ends the run before anything starts.
      if (options.colours != "panel" && options.colours != "high-performance") {
        tavrel::host::log::line("--colours is panel or high-performance, not '" + options.colours + "'");
        return 2;
      }
    } else if (arg == "--per-address") {
      options.perAddress = static_cast<int>(number("--per-address", 0, 100000));
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else {
      tavrel::host::log::line(std::string("unknown option '") + argv[i] + "'");
      usage(stderr);
      return 2;
    }
  }

  // The order decides the mode: "users" wins over --script, and both return before the TLS checks,
  // which matter only to the server.
  if (users) return tavrel::host::runUsers(options, static_cast<int>(usersArgs.size()), usersArgs.data());
  if (!options.script.empty()) return tavrel::host::runScript(options);
  // True when exactly one of the two is given; both or neither pass.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    tavrel::host::log::line("--tls-cert and --tls-key go together");
    return 2;
  }
  // Testing the certificate alone is enough here, since the check above has made sure that the key
  // goes with it. This only warns; the server starts all the same.
  if (options.tlsCert.empty() && !tavrel::host::loopbackAddress(options.bind))
    tavrel::host::log::line("warning: serving " + options.bind +
                            " without TLS: passwords and session cookies cross the network in clear; give "
                            "--tls-cert and --tls-key");
  return tavrel::host::runServer(options);
}
