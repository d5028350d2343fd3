// Logging in to an upstream server that answers 401: the server's WWW-Authenticate challenges
// are read, and every later request carries an Authorization field for the chosen scheme: Basic
// when the server offers it, else Digest (RFC 7616: MD5, MD5-sess, SHA-256, SHA-256-sess; qop
// "auth" or none). Also the rewrite of a request's header block to carry such a field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bramblewick {

// One server's login and what it has learnt from the server's last challenge. Not thread-safe:
// one per thread and server (a Digest nonce count is its own).
class ServerAuth {
 public:
  ServerAuth() = default;
  ServerAuth(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}

  // True when there is a login to offer.
  bool HasLogin() const { return !user_.empty(); }
  // True once a challenge has chosen a scheme: Header then gives a login field.
  bool HasScheme() const { return scheme_ != Scheme::kNone; }

  // Reads the WWW-Authenticate fields of a 401's header block (as RelayHead::headerBlock holds
  // it) and chooses a scheme. Returns false, with the scheme unchanged, when there is no login
  // or no challenge this code can answer; *why (when non-null) then says which.
  bool Challenge(const char* headerBlock, std::string* why = nullptr);

  // "Authorization: ...\r\n" for a request of method to uri (the request target as sent), or
  // empty while no scheme has been chosen. Each Digest answer counts one more use of the nonce;
  // its client nonce is random unless one is given (tests).
  std::string Header(std::string_view method, std::string_view uri,
                     std::string_view clientNonce = {});

 private:
  enum class Scheme { kNone, kBasic, kDigest };
  std::string user_, password_;
  Scheme scheme_ = Scheme::kNone;
  std::string realm_, nonce_, opaque_, algorithm_;
  bool qopAuth_ = false;  // the server offered qop "auth"
  bool session_ = false;  // a -sess algorithm: the first hash also covers the nonces
  bool sha256_ = false;   // SHA-256 in place of MD5
  uint32_t nonceCount_ = 0;
};

// rawHeaders (field lines, each ending in CR LF) without its Authorization fields, followed by
// authorization (a whole field line with its CR LF, or empty).
std::string ReplaceAuthorization(std::string_view rawHeaders, std::string_view authorization);

// RFC 4648 base64 of bytes, padded.
std::string Base64(std::string_view bytes);

}  // namespace bramblewick
