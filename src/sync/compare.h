// Comparing a mirror's tree with the primary's: which paths are missing or extra, which files
// differ in size or (with content) in bytes, and which paths' dead properties differ. Bytes
// are compared by streaming both sides through SHA-256. ETags and dates are never compared:
// each server makes its own.
#pragma once

#include <string>
#include <vector>

#include "sync/tree.h"

namespace bramblewick {

enum class DifferenceKind { kMissing, kExtra, kSize, kBytes, kProperties };
constexpr int kDifferenceKinds = 5;

// "missing", "extra", "size", "bytes", "properties".
const char* DifferenceName(DifferenceKind kind);

struct Difference {
  DifferenceKind kind;
  std::string path;  // relative to the root, as in DavTree
  bool collection;   // the path is a collection (on the side that has it)
};

struct CompareOptions {
  std::string rootPath = "/";  // where both walks start
  bool content = false;        // compare the bytes of files of equal size too
  WalkProgress progress;       // called before each file's bytes are compared; may be empty
};

// SHA-256 of the path's body as the server sends it, as lowercase hex, streamed: memory stays
// flat at any size. False, with *error set, when the GET fails or is cut short.
bool HashPath(DavServer& server, const std::string& rootPath, const std::string& path,
              std::string* digest, std::string* error);

// The differences of one path between the primary's entry and the mirror's (either may be
// null: absent). A path whose kind differs (file on one side, collection on the other) is
// extra, then missing. Bytes are hashed only when options.content is set and both are files of
// one size. False, with *error set, when a hash could not be had.
bool ComparePath(DavServer& primary, DavServer& mirror, const CompareOptions& options,
                 const std::string& path, const DavEntry* primaryEntry, const DavEntry* mirrorEntry,
                 std::vector<Difference>* differences, std::string* error);

// Every difference between two walked trees, in path order (the root's own properties
// included). False, with *error set, when a hash could not be had.
bool CompareTrees(DavServer& primary, const DavTree& primaryTree, DavServer& mirror,
                  const DavTree& mirrorTree, const CompareOptions& options,
                  std::vector<Difference>* differences, std::string* error);

// Reads path again on both servers (PROPFIND Depth 0; with options.content the bytes too, where
// sizes agree) and puts its differences as they are now into *still (empty: it has become
// equal). For differences seen while writes continue. False, with *error set, on failure.
bool RecheckPath(DavServer& primary, DavServer& mirror, const CompareOptions& options,
                 const std::string& path, std::vector<Difference>* still, std::string* error);

}  // namespace bramblewick
