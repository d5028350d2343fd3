// The copy engine: makes a mirror's tree equal the primary's. Collections are created and
// deleted, files whose size or bytes differ are copied (GET from the primary into the PUT to
// the mirror, through memory, a channel or a spool file: memory stays flat at any size), dead
// properties are set and removed with PROPPATCH, and what the primary does not have is
// deleted. Each path is repaired inside a hook the caller supplies, so that client writes to
// that path can be held off while it is copied.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/compare.h"

namespace bramblewick {

// Held while one path is repaired; whatever the hook returns is released afterwards.
using PathGuard = std::shared_ptr<void>;
using PathLockHook = std::function<PathGuard(const std::string& path)>;

struct CopyOptions {
  std::string rootPath = "/";  // where both trees start
  bool content = true;         // compare bytes of files of one size (else sizes only)
  PathLockHook lockPath;       // called around each path's repair; may be empty
  std::string spoolDirectory;  // where copied bodies wait; empty: the temporary directory
  WalkProgress progress;       // called per collection walked; may be empty
};

struct CopyReport {
  uint64_t collectionsCreated = 0;
  uint64_t filesCopied = 0;
  uint64_t bytesCopied = 0;
  uint64_t pathsDeleted = 0;
  uint64_t propertiesUpdated = 0;     // paths given a PROPPATCH
  std::vector<std::string> failures;  // one line per path that could not be repaired
};

enum class FileCopyResult { kCopied, kGone, kFailed };

// Copies the bytes of the file at path (below rootPath) from the primary to the mirror with a
// GET and a PUT; size is its length when the primary was last read. Files up to 1 MiB pass
// through memory; larger ones stream from the GET into the PUT, which a second thread sends,
// so nothing is spooled; when the mirror logs in (a login may need the body twice) they are
// spooled into spoolDirectory (empty: the temporary directory) first. A GET that fails, is cut
// short or brings other than size bytes cuts the streamed PUT's connection: the mirror never
// takes a partial body. kCopied sets *copied to the bytes copied; kGone: the primary answers
// 404 (the mirror unchanged); kFailed sets *failure.
FileCopyResult CopyFileBytes(DavServer& primary, DavServer& mirror, const std::string& rootPath,
                             const std::string& path, uint64_t size,
                             const std::string& spoolDirectory, uint64_t* copied,
                             std::string* failure);

// Repairs the given differences (as CompareTrees found them between primaryTree and
// mirrorTree), in path order. Under the hook, each path is read again on the primary (Depth 0)
// and the mirror is made to match what the primary holds now: a path the primary no longer has
// is deleted. Paths below a deleted collection are passed over. A path that cannot be repaired
// adds a line to report->failures and the rest go on. True when nothing failed.
bool RepairDifferences(DavServer& primary, DavServer& mirror, const DavTree& mirrorTree,
                       const std::vector<Difference>& differences, const CopyOptions& options,
                       CopyReport* report);

// Walks both servers (side by side; progress is told of the primary's walk only), compares them
// and repairs every difference. False, with *error set, when
// a walk or the compare failed (nothing repaired), or when a path could not be repaired (see
// report->failures).
bool MakeMirrorEqual(DavServer& primary, DavServer& mirror, const CopyOptions& options,
                     CopyReport* report, std::string* error);

}  // namespace bramblewick
