// A WebDAV tree as the sync code sees it: each path below a root with its kind, size and dead
// properties, read by PROPFIND with Depth 1 per collection (many servers refuse Depth
// infinity). Live DAV: properties (ETags, dates) are each server's own and are not kept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sync/dav_client.h"

namespace bramblewick {

// One path of a tree.
struct DavEntry {
  bool collection = false;
  uint64_t size = 0;  // getcontentlength; 0 for a collection
  // Dead properties by "{namespace}name", each value as self-contained XML (every element
  // declares its own namespace), so equal values compare equal whatever prefixes a server used.
  std::map<std::string, std::string> properties;
};

// Paths relative to the root, decoded ("/a b/ü.txt"; "/" is the root itself), without a
// trailing slash; sorted, so a collection comes before what it holds.
using DavTree = std::map<std::string, DavEntry>;

// Parses a 207 multistatus body. Each response's href (a path or an absolute URL,
// percent-encoded) is decoded and made relative to rootPath (the decoded path the walk started
// at, e.g. "/" or "/data"); hrefs outside it are dropped. Only propstats with a 2xx status are
// read. Returns false, with *error set, when the body is not XML or has no multistatus element.
bool ParseMultistatus(std::string_view body, std::string_view rootPath, DavTree* entries,
                      std::string* error);

// Called with each collection walked and the number of paths seen so far (progress lines).
using WalkProgress = std::function<void(const std::string& path, size_t seen)>;

// Reads the tree below rootPath ("/" for the whole server) into *tree, one PROPFIND Depth 1
// (allprop) per collection. Returns false, with *error naming the server, the path and the
// cause (e.g. "127.0.0.1:8081 PROPFIND /: 405 Method Not Allowed"), when a request fails.
bool WalkTree(DavServer& server, const std::string& rootPath, DavTree* tree, std::string* error,
              const WalkProgress& progress = nullptr);

// Reads one path alone (PROPFIND Depth 0). Returns 1 when found (into *entry), 0 when the
// server answers 404, -1 on failure (*error set).
int StatPath(DavServer& server, const std::string& rootPath, const std::string& path,
             DavEntry* entry, std::string* error);

// The request target of path below rootPath, percent-encoded; a collection's ends in '/'.
std::string TargetOf(const std::string& rootPath, const std::string& path, bool collection);

}  // namespace bramblewick
