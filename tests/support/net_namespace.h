// A network namespace for one test host, made with `ip` (root only): two veth links to the
// test's own namespace, each a /30 of link-local addresses that exist only on this machine, so
// that one link can be taken down while the other stays up. Removed, links and all, by the
// destructor.
#pragma once

#include <string>
#include <vector>

namespace bramblewick::test {

class NetNamespace {
 public:
  NetNamespace() = default;
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Makes the namespace with `links` veth links (loopback up inside). False, with *why, when it
  // cannot be made: not root, no `ip`, no namespaces in this sandbox.
  bool Create(int links, std::string* why);
  // Link `link`'s address on the test's side (reachable from inside the namespace) and inside.
  std::string OutsideAddress(int link) const;
  std::string InsideAddress(int link) const;
  // Takes link `link` down (inside: its routes go) or up again. False when `ip` failed.
  bool SetLinkUp(int link, bool up);
  // The command that runs a program inside: `ip netns exec NAME`.
  std::vector<std::string> Launcher() const;

 private:
  std::string name_;  // empty until Create succeeded
  int octet_ = 0;     // the third octet of this namespace's 169.254.x.0/24
  int links_ = 0;
};

}  // namespace bramblewick::test
