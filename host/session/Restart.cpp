// Stations that come back after a restart of the host: what a tab needs to find its place
// again (its page and machine) and a login that is still valid, kept in Host/stations.json.
// The file holds tokens and tab keys only as hashes (a stolen file opens nothing) and is
// replaced whole, so a crash leaves the old or the new one, never a torn one. Edits cannot be
// kept (the machine may have moved on): the tab is told which ones went.
#include <sodium.h>

#include <ctime>
#include <set>
#include <fstream>
#include <sstream>

#include "host/auth/Users.h"
#include "host/core/PanelView.h"
#include "host/log/Log.h"
#include "host/session/Sessions.h"
#include "platform/companions/Companions.h"

namespace tavrel::host {

namespace {

using json = nlohmann::json;

constexpr auto kAnonymousKept = std::chrono::minutes(2);  // as long as an unconnected anonymous login lingers

std::string hashed(const std::string& secret) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return hex;
}

int64_t wallNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

std::vector<std::string> Sessions::lostEdits(Session& s) {
  std::vector<std::string> lost;
  // Without an edit begun there is nothing to lose (an open keypad has begun one).
  if (!s.panel || s.panel->edits().empty()) return lost;
  SessionScope scope(m_current, &s);
  lost = pendingNames(s);
  if (auto* mask = findControl<BrenloEingabemaske::Eingabemaske>(*s.panel, "Eingabemaske"); mask && mask->Offen())
    for (int slot = 1; slot <= 36; ++slot)
      if (mask->Objekt() == findControl<VisiWinStudioLib::VWSVarIn>(*s.panel, "SollWert", slot)) {
        std::string name = setPointName(s, slot);
        bool named = false;
        for (const auto& n : lost) named = named || n.rfind(name, 0) == 0;
        if (!named) lost.push_back(name);
      }
  return lost;
}

// Each heartbeat looks at every login: its entry is written anew only when its places, its
// user or its expiry changed, and the file's text is made only when an entry changed, came or
// went, so that a host of watching stations makes no text at all.
std::optional<std::string> Sessions::stationsText() {
  const auto now = Clock::now();
  const auto idle = std::chrono::minutes(m_options.idleMinutes);
  const int64_t wallNowSeconds = wallNow();
  std::set<std::string> claimed;
  bool changed = false;
  std::vector<const std::string*> lines;
  lines.reserve(m_keptLines.size());
  ++m_keptGeneration;
  for (auto& [id, l] : m_registry.logins()) {
    if (l->token.empty() || l->sessions.empty()) continue;
    // A login is kept as long as it would be valid here: its idle time; an anonymous one its
    // linger, counted in whole minutes (of the loop's clock, steady from one save to the next).
    // A logged-in user's expiry is kept to the 10 s before it, so that every touch does not
    // rewrite the file.
    int64_t expires = 0;
    if (!l->user.empty()) {
      if (now - l->lastInput >= idle) continue;
      expires = m_wallOrigin + std::chrono::duration_cast<std::chrono::seconds>(l->lastInput + idle - m_steadyOrigin).count();
      expires -= expires % 10;
    } else {
      expires = ((wallNowSeconds + std::chrono::duration_cast<std::chrono::seconds>(kAnonymousKept).count()) / 60 + 1) * 60;
    }
    KeptLine& line = m_keptLines[id];
    line.generation = m_keptGeneration;
    bool same = !line.text.empty() && line.token == l->token && line.user == l->user && line.lang == l->lang &&
                line.expires == expires;
    if (line.token != l->token) {
      line.token = l->token;
      line.tokenHash = hashed(l->token);
    }
    // The places compared with those kept: an unchanged login is not written again.
    size_t n = 0;
    for (uint64_t sid : l->sessions) {
      Session* s = byId(sid);
      if (!s) continue;
      KeptLine::Place place{sid, facts(*s).page, s->machine, s->lang, lostEdits(*s)};
      if (n < line.places.size()) {
        if (!(line.places[n] == place)) same = false, line.places[n] = std::move(place);
      } else {
        same = false;
        line.places.push_back(std::move(place));
      }
      ++n;
    }
    if (n != line.places.size()) same = false, line.places.resize(n);
    if (!same) {
      changed = true;
      json tabs = json::array();
      for (const KeptLine::Place& p : line.places) {
        Session* s = byId(p.session);
        if (s->tabHashOf != s->tab) {
          s->tabHashOf = s->tab;
          s->tabHash = hashed(s->tab);
        }
        json tab = {{"tab", s->tabHash}, {"page", p.page}, {"machine", p.machine}, {"lang", p.lang}};
        if (!p.lost.empty()) tab["lost"] = p.lost;
        tabs.push_back(std::move(tab));
      }
      line.user = l->user;
      line.lang = l->lang;
      line.expires = expires;
      line.text = json{{"token", line.tokenHash}, {"user", l->user}, {"lang", l->lang}, {"expires", expires}, {"tabs", tabs}}.dump();
    }
    if (!m_kept.empty()) claimed.insert(line.tokenHash);
    lines.push_back(&line.text);
  }
  // Logins kept from before that have not come back yet are kept for the next restart too.
  std::vector<const nlohmann::json*> kept;
  for (const auto& [hash, k] : m_kept)
    if (k.raw.value("expires", int64_t{0}) > wallNowSeconds && !claimed.count(hash)) kept.push_back(&k.raw);
  // An entry that went, or a kept one that expired or came back, changes the file as well.
  changed = changed || lines.size() != m_keptLines.size() || kept.size() != m_savedKept;
  if (!changed) return std::nullopt;
  std::erase_if(m_keptLines, [&](const auto& e) { return e.second.generation != m_keptGeneration; });
  m_savedKept = kept.size();
  std::string text = "{\"logins\":[";
  bool first = true;
  auto add = [&](const std::string& entry) {
    if (!first) text += ",\n";
    first = false;
    text += entry;
  };
  for (const std::string* line : lines) add(*line);
  for (const nlohmann::json* k : kept) add(k->dump());
  text += "]}";
  return text;
}

void Sessions::saveStations() {
  if (m_stationsFile.empty()) return;
  std::optional<std::string> text = stationsText();
  if (!text || *text == m_stationsSaved) return;
  try {
    writePrivateFile(m_stationsFile, *text);
    m_stationsSaved = std::move(*text);
  } catch (const std::exception& e) {
    // Only the return after a restart suffers: the host goes on.
    log::line(std::string("the stations cannot be kept for a restart: ") + e.what());
    m_stationsSaved = std::move(*text);  // said once, not every heartbeat
  }
}

void Sessions::loadStations() {
  std::ifstream in(m_stationsFile);
  if (!in) return;
  std::stringstream all;
  all << in.rdbuf();
  json j = json::parse(all.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("logins") || !j["logins"].is_array()) {
    log::line("the stations kept for a restart cannot be read; every tab starts afresh");
    return;
  }
  const int64_t now = wallNow();
  for (const auto& l : j["logins"]) {
    if (!l.is_object() || !l.value("token", json()).is_string() || !l.value("expires", json()).is_number_integer())
      continue;
    int64_t left = l["expires"].get<int64_t>() - now;
    if (left <= 0) continue;
    Kept k;
    k.raw = l;
    k.user = l.value("user", json("")).is_string() ? l["user"].get<std::string>() : "";
    k.lang = l.value("lang", json("")).is_string() ? l["lang"].get<std::string>() : "";
    k.secondsLeft = left;
    for (const auto& t : l.value("tabs", json::array())) {
      if (!t.is_object() || !t.value("tab", json()).is_string()) continue;
      KeptTab tab;
      tab.page = t.value("page", json(1)).is_number_integer() ? t["page"].get<int>() : 1;
      tab.machine = t.value("machine", json(0)).is_number_integer() ? t["machine"].get<int>() : 0;
      tab.lang = t.value("lang", json("")).is_string() ? t["lang"].get<std::string>() : "";
      for (const auto& n : t.value("lost", json::array()))
        if (n.is_string()) tab.lost.push_back(n);
      k.tabs[t["tab"].get<std::string>()] = std::move(tab);
    }
    m_kept[l["token"].get<std::string>()] = std::move(k);
  }
  if (!m_kept.empty()) log::line(std::to_string(m_kept.size()) + " logins kept from before the restart");
}

Login* Sessions::comeBack(const std::string& token, const std::string& address) {
  if (m_kept.empty() || !validToken(token)) return nullptr;
  auto it = m_kept.find(hashed(token));
  if (it == m_kept.end()) return nullptr;
  Kept k = std::move(it->second);
  m_kept.erase(it);
  Login* l = m_registry.createLogin(address);
  if (!l) return nullptr;
  m_registry.adoptToken(*l, token);
  if (!k.lang.empty()) l->lang = k.lang;
  // Logged in again only as the user is now: removed users stay out, a changed level counts.
  if (!k.user.empty()) {
    applyUserChanges();
    if (auto user = m_users.find(k.user)) {
      l->user = user->name;
      l->level = user->level;
      auto idle = std::chrono::minutes(m_options.idleMinutes);
      l->lastInput = Clock::now() - (idle - std::chrono::seconds(k.secondsLeft));
      audit(l, "login", {{"level", l->level}, {"reason", "kept over a restart"}});
    }
  }
  for (auto& [tab, kept] : k.tabs) m_keptTabs[tab] = {l->id, std::move(kept)};
  return l;
}

void Sessions::takeKeptTab(Session& s, const std::string& tab) {
  if (tab.empty() || m_keptTabs.empty()) return;
  auto it = m_keptTabs.find(hashed(tab));
  if (it == m_keptTabs.end() || it->second.first != s.login->id) return;
  KeptTab kept = std::move(it->second.second);
  m_keptTabs.erase(it);
  m_registry.retab(s, tab);
  if (!kept.lang.empty()) s.lang = kept.lang;
  s.machine = kept.machine;
  s.keptPage = kept.page;
  s.keptLost = std::move(kept.lost);
}

// After the first display of a tab that came back: its page again.
void Sessions::restorePage(Session& s) {
  int page = s.keptPage;
  s.keptPage = 0;
  if (page <= 1 || !s.panel) return;
  uint64_t id = s.id;
  m_procedures.run(s, [this, id, page] {
    for (int p = 1; p < page; ++p) {
      Session* x = byId(id);
      if (!x || !x->panel || Sessions::facts(*x).page >= page) return;
      auto* f = findControl<BrenloFußzeile::Fußzeile>(*x->panel, "Fußzeile");
      if (!f || !f->Aktiv(6)) return;
      f->click(6);
    }
    if (Session* x = byId(id)) refreshNow(*x);
  });
}

}  // namespace tavrel::host
