// The compare of two walked trees, path by path in sorted order, and the re-check of one
// difference. Hashes are taken only where sizes agree: a size difference already says enough.
#include "sync/compare.h"

#include <openssl/evp.h>

#include <memory>

namespace bramblewick {

// Merges two walked trees into a list of differences. CompareTrees pairs up the sorted entries and
// hands each path to ComparePath, which appends its findings to the caller's vector and goes to
// the servers, through HashPath, only when bytes must be compared. RecheckPath reads fresh entries
// with StatPath and passes them to the same ComparePath, so both routes judge a path alike. A
// false return means a request or hash failed, not that the sides differ; differences of earlier
// paths then stay in the vector.
const char* DifferenceName(DifferenceKind kind) {
  switch (kind) {
    case DifferenceKind::kMissing:
      return "missing";
    case DifferenceKind::kExtra:
      return "extra";
    case DifferenceKind::kSize:
      return "size";
    case DifferenceKind::kBytes:
      return "bytes";
    case DifferenceKind::kProperties:
      return "properties";
  }
  return "?";
}

bool HashPath(DavServer& server, const std::string& rootPath, const std::string& path,
              std::string* digest, std::string* error) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    *error = "SHA-256 cannot be set up";
    return false;
  }
  DavAnswer answer = DavRequest(server, "GET", TargetOf(rootPath, path, false), "", nullptr, 0,
                                [&context](const uint8_t* bytes, size_t count) {
                                  return EVP_DigestUpdate(context.get(), bytes, count) == 1;
                                });
  // A 200 whose body was cut short must fail here, or the digest of a partial body would pass for
  // the file's and show up as a kBytes difference.
  if (answer.status != 200 || !answer.complete) {
    *error = DescribeAnswer(server, "GET", path, answer);
    return false;
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), bytes, &length);
  static const char kHex[] = "0123456789abcdef";
  digest->clear();
  // Each byte gives two digits, high half first: 0x3f becomes "3f", so the 32 bytes of a SHA-256
  // make 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    *digest += kHex[bytes[i] >> 4];
    *digest += kHex[bytes[i] & 15];
  }
  return true;
}

bool ComparePath(DavServer& primary, DavServer& mirror, const CompareOptions& options,
                 const std::string& path, const DavEntry* primaryEntry, const DavEntry* mirrorEntry,
                 std::vector<Difference>* differences, std::string* error) {
  if (primaryEntry == nullptr && mirrorEntry == nullptr) return true;
  // With a file on the primary and a collection on the mirror, this records kExtra with collection
  // true, then treats the mirror as empty, so kMissing with collection false follows.
  // RepairDifferences groups neighbouring entries of one path, so the two must stay adjacent.
  if (mirrorEntry != nullptr &&
      (primaryEntry == nullptr || primaryEntry->collection != mirrorEntry->collection)) {
    differences->push_back({DifferenceKind::kExtra, path, mirrorEntry->collection});
    mirrorEntry = nullptr;
  }
  if (primaryEntry == nullptr) return true;
  if (mirrorEntry == nullptr) {
    differences->push_back({DifferenceKind::kMissing, path, primaryEntry->collection});
    return true;
  }
  if (!primaryEntry->collection) {
    if (primaryEntry->size != mirrorEntry->size) {
      differences->push_back({DifferenceKind::kSize, path, false});
    } else if (options.content) {
      if (options.progress) options.progress(path, 0);
      std::string primaryDigest, mirrorDigest;
      if (!HashPath(primary, options.rootPath, path, &primaryDigest, error) ||
          !HashPath(mirror, options.rootPath, path, &mirrorDigest, error)) {
        return false;
      }
      if (primaryDigest != mirrorDigest) {
        differences->push_back({DifferenceKind::kBytes, path, false});
      }
    }
  }
  // Reached by collections too, and after a size or bytes difference, so one file can yield both
  // kSize and kProperties.
  if (primaryEntry->properties != mirrorEntry->properties) {
    differences->push_back({DifferenceKind::kProperties, path, primaryEntry->collection});
  }
  return true;
}

bool CompareTrees(DavServer& primary, const DavTree& primaryTree, DavServer& mirror,
                  const DavTree& mirrorTree, const CompareOptions& options,
                  std::vector<Difference>* differences, std::string* error) {
  auto p = primaryTree.begin();
  auto m = mirrorTree.begin();
  while (p != primaryTree.end() || m != mirrorTree.end()) {
    // With the primary at "/a" and the mirror at "/b" only the primary's entry is taken; equal
    // paths take both. The end tests come first so that no end iterator is read, and at least one
    // flag is true, so each round advances.
    bool takePrimary = m == mirrorTree.end() || (p != primaryTree.end() && p->first <= m->first);
    bool takeMirror = p == primaryTree.end() || (m != mirrorTree.end() && m->first <= p->first);
    const std::string& path = takePrimary ? p->first : m->first;
    if (!ComparePath(primary, mirror, options, path, takePrimary ? &p->second : nullptr,
                     takeMirror ? &m->second : nullptr, differences, error)) {
      return false;
    }
    if (takePrimary) ++p;
    if (takeMirror) ++m;
  }
  return true;
}

bool RecheckPath(DavServer& primary, DavServer& mirror, const CompareOptions& options,
                 const std::string& path, std::vector<Difference>* still, std::string* error) {
  DavEntry primaryEntry, mirrorEntry;
  int onPrimary = StatPath(primary, options.rootPath, path, &primaryEntry, error);
  if (onPrimary < 0) return false;
  int onMirror = StatPath(mirror, options.rootPath, path, &mirrorEntry, error);
  if (onMirror < 0) return false;
  // Cleared only once both reads succeeded. A hash failure after this leaves *still empty, so the
  // return value must be checked before empty is taken as equal.
  still->clear();
  return ComparePath(primary, mirror, options, path, onPrimary ? &primaryEntry : nullptr,
                     onMirror ? &mirrorEntry : nullptr, still, error);
}

}  // namespace bramblewick
