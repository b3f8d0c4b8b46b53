// The benchmarks' installation: a copy of the built tree in a temporary folder with a preset
// database of four machines (144 set-points each), and the platform's services over it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/system/Services.h"

namespace tavrel::bench {

class BenchInstallation {
 public:
  // Copies the tree, makes the database and installs the services; throws with a reason.
  BenchInstallation();
  ~BenchInstallation();

  const std::string& root() const { return m_root; }
  ProcessImage& image() { return *m_image; }
  const std::vector<std::string>& machines() const { return m_machines; }
  // Messages and reports since the start: a benchmark that makes any measured a failure path.
  long messages() const;
  long reports() const;
  // A text file of `lines` ini lines below the tree; returns its relative name.
  std::string writeIniFile(int lines);

 private:
  std::string m_root;
  std::shared_ptr<ProcessImage> m_image;
  std::vector<std::string> m_machines;
};

}  // namespace tavrel::bench
