// Runs the openssl program to make test certificates: P-256 keys (quick to make), two days of
// validity, the CA's own extensions from openssl's defaults.
#include "support/test_certificates.h"

#include <cstdlib>

#include "support/process.h"

namespace bramblewick::test {

TestCertificates::TestCertificates() {
  if (FindProgram("openssl").empty()) {
    failure_ = "openssl not found (install openssl)";
    return;
  }
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=Bramblewick test CA' -keyout '" +
      dir_.File("ca.key") + "' -out '" + CaFile() + "'");
}

std::string TestCertificates::Server(const std::string& name, const std::string& subjectAltName,
                                     bool selfSigned) {
  const std::string crt = dir_.File(name + ".crt");
  const std::string key = dir_.File(name + ".key");
  std::string signer =
      selfSigned ? "" : " -CA '" + CaFile() + "' -CAkey '" + dir_.File("ca.key") + "'";
  if (!Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
           " -subj '/CN=" +
           name + "' -addext 'subjectAltName=" + subjectAltName +
           "' -addext basicConstraints=critical,CA:FALSE" + signer + " -keyout '" + key +
           "' -out '" + crt + "'")) {
    return "";
  }
  const std::string pem = dir_.File(name + ".pem");
  if (!WriteFile(pem, ReadFile(crt) + ReadFile(key))) return "";
  return pem;
}

bool TestCertificates::Run(const std::string& command) {
  const std::string log = dir_.File("openssl.log");
  if (std::system((command + " >>'" + log + "' 2>&1").c_str()) == 0) return true;
  failure_ = "openssl failed: " + command + "\n" + ReadFile(log);
  return false;
}

}  // namespace bramblewick::test
