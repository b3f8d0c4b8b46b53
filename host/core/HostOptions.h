// The host's command line, parsed once in main.
#pragma once

#include <string>

namespace tavrel::host {

struct HostOptions {
  std::string install;      // installation tree (--install); default: the built tree
  std::string web;          // browser client folder (--web); default: the source tree's web/
  std::string module;       // component module (--module); default: Tavrel.so beside the host
  std::string script;       // --script FILE or "-": run headless
  std::string bind = "127.0.0.1";
  int port = 8080;
  unsigned seed = 1;        // simulated machine's seed (--seed)
  bool simulate = true;     // --no-sim: no simulated machine
  int idleMinutes = 10;     // --idle-timeout MINUTES
  double faultRate = 2;     // --fault-rate N: random faults of the simulated machine an hour
  int retentionDays = 30;   // --retention-days N: how long the history database keeps samples
  int deviationDelay = 30;  // --deviation-delay S: seconds outside the band before an alarm
  std::string tlsCert, tlsKey;  // --tls-cert, --tls-key: serve HTTPS and WSS
  int perAddress = 32;      // --per-address N: open connections of one client address (0: any)
  int maxStations = 1500;   // --max-stations N: browsers, and tabs, the host serves at once
  // --colours panel|high-performance: the panel's own colours, or the muted scheme of plants
  // that standardise on high-performance displays (grey for normal, colour only for abnormal).
  std::string colours = "panel";
};

}  // namespace tavrel::host
