// A session test whose stations are made as browsers make them (a cookie, a login with its
// password, tabs that reconnect), on the harness of Stations.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/session/Stations.h"

namespace tavrel::testing {

class HostTest : public ::testing::Test {
 protected:
  // Users (password "<name>-secret") are added before the first login; pictures named in
  // `missing` are removed from the installation.
  void start(const std::vector<std::pair<std::string, int>>& users, const std::vector<std::string>& missing = {}) {
    st = std::make_unique<Stations>(TAVREL_TEST_TREE, TAVREL_TEST_MODULE);
    st->options.idleMinutes = idleMinutes;
    for (const auto& [name, level] : users) st->addUser(name, level);
    for (const auto& m : missing) std::filesystem::remove(st->copy.root / m);
  }
  static json shown(const Seen& s, const std::string& control, const std::string& prop) {
    return Stations::shown(s, control, prop);
  }

  int idleMinutes = host::HostOptions{}.idleMinutes;
  std::unique_ptr<Stations> st;
};

}  // namespace tavrel::testing
