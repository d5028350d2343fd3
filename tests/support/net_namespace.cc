// The namespace and its links through `ip`, each command run to its end.
#include "support/net_namespace.h"

#include <unistd.h>

#include <chrono>

#include "support/process.h"
#include "support/test_paths.h"

namespace bramblewick::test {

namespace {

// Runs one command to its end; false (its output in *why) when it fails.
bool Run(const std::vector<std::string>& argv, std::string* why) {
  TempDir dir;
  ChildProcess child;
  if (!child.Start(argv, dir.File("output"))) {
    if (why != nullptr) *why = argv[0] + " cannot be started";
    return false;
  }
  if (child.WaitForExit(std::chrono::seconds(10)) == 0) return true;
  if (why != nullptr) *why = argv[1] + " " + argv[2] + ": " + ReadFile(dir.File("output"));
  return false;
}

}  // namespace

NetNamespace::~NetNamespace() {
  if (name_.empty()) return;
  // Deleting one end of a veth link deletes both; the namespace goes with its last process.
  for (int link = 0; link < links_; ++link) {
    Run({"ip", "link", "del", name_ + "o" + std::to_string(link)}, nullptr);
  }
  Run({"ip", "netns", "del", name_}, nullptr);
}

bool NetNamespace::Create(int links, std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root";
    return false;
  }
  if (FindProgram("ip").empty()) {
    *why = "no ip program";
    return false;
  }
  // Per process, so that two test programs at once do not meet (interface names <= 15 bytes).
  const int pid = static_cast<int>(getpid());
  octet_ = 20 + pid % 200;
  const std::string name = "bw" + std::to_string(pid);
  if (!Run({"ip", "netns", "add", name}, why)) return false;
  name_ = name;
  if (!Run({"ip", "-n", name_, "link", "set", "lo", "up"}, why)) return false;
  for (int link = 0; link < links; ++link) {
    const std::string outside = name_ + "o" + std::to_string(link);
    const std::string inside = name_ + "i" + std::to_string(link);
    if (!Run({"ip", "link", "add", outside, "type", "veth", "peer", "name", inside}, why)) {
      return false;
    }
    links_ = link + 1;
    if (!Run({"ip", "link", "set", inside, "netns", name_}, why) ||
        !Run({"ip", "addr", "add", OutsideAddress(link) + "/30", "dev", outside}, why) ||
        !Run({"ip", "link", "set", outside, "up"}, why) ||
        !Run({"ip", "-n", name_, "addr", "add", InsideAddress(link) + "/30", "dev", inside}, why) ||
        !Run({"ip", "-n", name_, "link", "set", inside, "up"}, why)) {
      return false;
    }
  }
  return true;
}

std::string NetNamespace::OutsideAddress(int link) const {
  return "169.254." + std::to_string(octet_) + "." + std::to_string(link * 4 + 1);
}

std::string NetNamespace::InsideAddress(int link) const {
  return "169.254." + std::to_string(octet_) + "." + std::to_string(link * 4 + 2);
}

bool NetNamespace::SetLinkUp(int link, bool up) {
  return Run(
      {"ip", "-n", name_, "link", "set", name_ + "i" + std::to_string(link), up ? "up" : "down"},
      nullptr);
}

std::vector<std::string> NetNamespace::Launcher() const { return {"ip", "netns", "exec", name_}; }

}  // namespace bramblewick::test
