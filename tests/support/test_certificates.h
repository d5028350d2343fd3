// Certificates for TLS tests, made with the openssl program into a temp dir of their own: a test
// CA, server certificates it signs (for 127.0.0.1 and localhost, or for another name), and a
// self-signed one. Each server PEM holds the certificate then its key, as lighttpd wants them.
#pragma once

#include <string>

#include "support/test_paths.h"

namespace bramblewick::test {

class TestCertificates {
 public:
  // Makes the CA. ok() is false (with the reason in failure()) when openssl is missing or fails.
  TestCertificates();
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // The CA certificate (PEM), what a client is told to trust.
  std::string CaFile() const { return dir_.File("ca.pem"); }
  // A file among the certificates, e.g. "host.key".
  std::string Path(const std::string& name) const { return dir_.File(name); }

  // A server certificate for subjectAltName (e.g. "IP:127.0.0.1,DNS:localhost"), signed by the
  // CA, or self-signed when selfSigned. Returns the path of "<name>.pem" (certificate, then key);
  // "<name>.crt" and "<name>.key" hold the two parts. Empty when openssl failed.
  std::string Server(const std::string& name, const std::string& subjectAltName,
                     bool selfSigned = false);

 private:
  bool Run(const std::string& command);
  TempDir dir_;
  std::string failure_;
};

}  // namespace bramblewick::test
