// Basic and Digest logins for the upstream client. Challenges are parsed by hand (a field may
// hold several challenges, each a scheme and comma-separated parameters); hashes and base64 come
// from OpenSSL.
#include "upstream/http_auth.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/guid.h"
#include "platform/text.h"

namespace bramblewick {

namespace {

// One challenge as ParseChallenges reads it. Parameters stay in the order received, duplicates
// included, and Get returns the first match.
struct Parsed {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> parameters;
  // An absent parameter and an empty one both give "", so Challenge skips a Digest with an empty
  // nonce and takes an empty qop as none offered.
  std::string Get(const char* name) const {
    for (const auto& [key, value] : parameters)
      if (EqualsIgnoringCase(key, name)) return value;
    return "";
  }
};

// The range test comes first because strchr would also match the terminating NUL. '=' is excluded,
// so a token stops there and ParseChallenges can tell a parameter from a scheme.
bool IsTokenChar(char c) {
  return c > ' ' && c < 127 && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Appends the challenges of one WWW-Authenticate value: `scheme param=value, param="v", ...`,
// another scheme starting wherever a token is not followed by '='.
void ParseChallenges(std::string_view value, std::vector<Parsed>* challenges) {
  size_t at = 0;
  auto skip = [&] {
    while (at < value.size() && (IsBlank(value[at]) || value[at] == ',')) ++at;
  };
  auto token = [&] {
    size_t start = at;
    while (at < value.size() && IsTokenChar(value[at])) ++at;
    return std::string(value.substr(start, at - start));
  };
  // Each pass reads one word and looks past blanks for '='. `Digest realm="a", nonce="b", Basic
  // realm="c"` gives Digest with two parameters, then Basic with one.
  for (skip(); at < value.size(); skip()) {
    std::string word = token();
    if (word.empty()) return;  // not a token: the rest cannot be read
    size_t after = at;
    while (after < value.size() && IsBlank(value[after])) ++after;
    // back() below needs a challenge to exist. A leading `a=b` therefore makes "a" a scheme, and
    // the '=' ends the parse on the next pass.
    if (after < value.size() && value[after] == '=' && !challenges->empty()) {
      at = after + 1;
      while (at < value.size() && IsBlank(value[at])) ++at;
      std::string parameter;
      if (at < value.size() && value[at] == '"') {
        for (++at; at < value.size() && value[at] != '"'; ++at) {
          // Drops the backslash and keeps the byte after it, so an escaped quote does not end the
          // value.
          if (value[at] == '\\' && at + 1 < value.size()) ++at;
          parameter += value[at];
        }
        // Steps over the closing quote. If the quote was never closed, at ends one past the size,
        // which the bounds tests here accept as the end.
        ++at;
      } else {
        parameter = token();
        while (at < value.size() && value[at] == '=') parameter += value[at++];  // token68
      }
      challenges->back().parameters.emplace_back(word, parameter);
    } else {
      challenges->push_back(Parsed{word, {}});
    }
  }
}

// The result is lowercase hex text, 32 digits for MD5 and 64 for SHA-256. Header feeds this text,
// not the raw bytes, into the next hash.
std::string HexDigest(bool sha256, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, sha256 ? EVP_sha256() : EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// A quoted-string for a Digest field: quotes and backslashes escaped.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 8 + 1. The resize then drops the NUL.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  encoded.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return encoded;
}

// Members change only once a challenge has been chosen, so a failed call leaves the earlier login
// state usable. Challenges from repeated fields are gathered into one list before choosing.
bool ServerAuth::Challenge(const char* headerBlock, std::string* why) {
  if (!HasLogin()) {
    if (why != nullptr) *why = "the server asks for a login and the Credentials file has none";
    return false;
  }
  std::vector<Parsed> challenges;
  std::string_view block(headerBlock);
  for (size_t start = 0; start < block.size();) {
    size_t end = block.find("\r\n", start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    start = end + 2;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualsIgnoringCase(TrimBlanks(line.substr(0, colon)), "WWW-Authenticate")) {
      ParseChallenges(line.substr(colon + 1), &challenges);
    }
  }
  // Points into challenges, which must not grow from here on.
  const Parsed* digest = nullptr;
  for (const Parsed& challenge : challenges) {
    // Basic wins wherever it stands in the list, even after a usable Digest, and leaves the Digest
    // members as they were.
    if (EqualsIgnoringCase(challenge.scheme, "Basic")) {
      scheme_ = Scheme::kBasic;
      return true;
    }
    if (!EqualsIgnoringCase(challenge.scheme, "Digest") || challenge.Get("nonce").empty()) continue;
    std::string algorithm = challenge.Get("algorithm");
    bool known = algorithm.empty() || EqualsIgnoringCase(algorithm, "MD5") ||
                 EqualsIgnoringCase(algorithm, "MD5-sess") ||
                 EqualsIgnoringCase(algorithm, "SHA-256") ||
                 EqualsIgnoringCase(algorithm, "SHA-256-sess");
    std::string qop = challenge.Get("qop");
    bool qopUsable = qop.empty();
    // Tries the comma-separated pieces in turn: for "auth-int, auth" the first, at 0, fails and
    // the second, at 9, matches once trimmed. After the last piece at is size + 1, which ends the
    // loop.
    for (size_t at = 0; at <= qop.size() && !qopUsable;) {
      size_t end = qop.find(',', at);
      if (end == std::string::npos) end = qop.size();
      qopUsable =
          EqualsIgnoringCase(TrimBlanks(std::string_view(qop).substr(at, end - at)), "auth");
      at = end + 1;
    }
    // The first usable one, except that SHA-256 is taken over an MD5 offered before it.
    if (known && qopUsable &&
        (digest == nullptr || (EqualsIgnoringCase(digest->Get("algorithm"), "MD5") &&
                               algorithm.rfind("SHA-256", 0) == 0))) {
      digest = &challenge;
    }
  }
  if (digest == nullptr) {
    if (why != nullptr) {
      *why = challenges.empty() ? "the server's 401 offers no login scheme"
                                : "the server offers no login scheme besides " +
                                      challenges.front().scheme + " that can be answered";
    }
    return false;
  }
  scheme_ = Scheme::kDigest;
  realm_ = digest->Get("realm");
  std::string nonce = digest->Get("nonce");
  // The count belongs to one nonce, so it restarts only when the nonce differs. This comparison
  // has to come before nonce_ is overwritten.
  if (nonce != nonce_) nonceCount_ = 0;
  nonce_ = nonce;
  opaque_ = digest->Get("opaque");
  algorithm_ = digest->Get("algorithm");
  sha256_ = algorithm_.size() >= 7 && EqualsIgnoringCase(algorithm_.substr(0, 7), "SHA-256");
  session_ = algorithm_.size() > 5 &&
             EqualsIgnoringCase(algorithm_.substr(algorithm_.size() - 5), "-sess");
  // A non-empty qop is enough here, because the loop above accepted the challenge only if its list
  // contains "auth".
  qopAuth_ = !digest->Get("qop").empty();
  return true;
}

// Basic gives the same field for each request; Digest changes nonceCount_ and binds the answer to
// this method and uri, so a field must not be reused for another request.
std::string ServerAuth::Header(std::string_view method, std::string_view uri,
                               std::string_view clientNonce) {
  if (scheme_ == Scheme::kBasic) {
    return "Authorization: Basic " + Base64(user_ + ":" + password_) + "\r\n";
  }
  if (scheme_ != Scheme::kDigest) return "";
  std::string cnonce(clientNonce);
  if (cnonce.empty()) {
    Guid guid{};
    CreateGuid(&guid);
    char hex[3];
    for (uint8_t byte : guid.bytes) {
      std::snprintf(hex, sizeof hex, "%02x", byte);
      cnonce += hex;
    }
  }
  char count[9];
  // Counts before formatting, so the first use of a nonce sends 00000001. The same eight digits go
  // into the hash and the nc parameter, which must agree.
  std::snprintf(count, sizeof count, "%08x", ++nonceCount_);
  std::string first = HexDigest(sha256_, user_ + ":" + realm_ + ":" + password_);
  // For a -sess algorithm the login hash is hashed again with both nonces.
  if (session_) first = HexDigest(sha256_, first + ":" + nonce_ + ":" + cnonce);
  std::string second = HexDigest(sha256_, std::string(method) + ":" + std::string(uri));
  std::string response = qopAuth_ ? HexDigest(sha256_, first + ":" + nonce_ + ":" + count + ":" +
                                                           cnonce + ":auth:" + second)
                                  : HexDigest(sha256_, first + ":" + nonce_ + ":" + second);
  // Hashes cover the plain user, realm and nonce, while the field carries them quoted; escaping
  // before hashing would change the response.
  std::string header = "Authorization: Digest username=" + Quote(user_) +
                       ", realm=" + Quote(realm_) + ", nonce=" + Quote(nonce_) +
                       ", uri=" + Quote(uri) + ", response=\"" + response + "\"";
  if (!algorithm_.empty()) header += ", algorithm=" + algorithm_;
  if (!opaque_.empty()) header += ", opaque=" + Quote(opaque_);
  if (qopAuth_) header += ", qop=auth, nc=" + std::string(count) + ", cnonce=" + Quote(cnonce);
  return header + "\r\n";
}

// Kept lines are copied with their CR LF, in order. Existing Authorization fields go even when
// authorization is empty, so a client's own login is not passed on.
std::string ReplaceAuthorization(std::string_view rawHeaders, std::string_view authorization) {
  std::string result;
  for (size_t start = 0; start < rawHeaders.size();) {
    size_t end = rawHeaders.find("\r\n", start);
    end = end == std::string_view::npos ? rawHeaders.size() : end + 2;
    std::string_view line = rawHeaders.substr(start, end - start);
    start = end;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualsIgnoringCase(TrimBlanks(line.substr(0, colon)), "Authorization")) {
      continue;
    }
    result.append(line);
  }
  result.append(authorization);
  return result;
}

}  // namespace bramblewick
