// The durable journal of captured writes. Each write is appended once and handed to every
// mirror in capture order; a mirror's position is the last sequence it has finished. A write is
// forgotten, and its spool file deleted, once every mirror has finished it. Journal is the seam
// where a log shared by several hosts will later take the place of the SQLite journal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "record/request_record.h"

namespace bramblewick {

// One journaled write: the captured request and when it was captured.
struct JournalWrite {
  uint64_t sequence = 0;      // from 1 in capture order, never reused; 0 before Append
  int64_t captureTimeMs = 0;  // wall-clock milliseconds since 1970-01-01 UTC
  RequestRecord request;      // method, url, version, raw headers, spool path ("" for no body)
};

enum class JournalResult {
  kOk,     // done as asked
  kEmpty,  // Next: the mirror has finished every journaled write
  kFull,   // Append: MaxWrites writes are already pending for some mirror; nothing stored
  kError,  // the cause says why; nothing changed
};

// How far behind one mirror is.
struct MirrorBacklog {
  uint64_t pending = 0;             // journaled writes the mirror has not finished
  int64_t oldestCaptureTimeMs = 0;  // capture time of the oldest of them; 0 when none
};

// When a commit reaches the disk. Both survive a kill of the process at any moment.
enum class JournalSync {
  kNormal,  // WAL, synchronous=NORMAL: a power cut may take the last commits before a checkpoint
  kFull,    // WAL, synchronous=FULL: every commit is on the disk before it returns
};

// Deletes one spool file; called only after the rows naming it are gone from the journal.
using SpoolDeleter = std::function<void(const std::string& path)>;

struct JournalOptions {
  std::string directory;             // holds the database file; must exist and be writable
  std::vector<std::string> mirrors;  // the mirrors as configured, each named once
  uint64_t maxWrites = 1000000;      // Append refuses when this many are pending for a mirror
  JournalSync sync = JournalSync::kNormal;
  SpoolDeleter deleteSpool;  // empty: the file is unlinked (DeleteFile)
};

// The database file's name inside JournalOptions::directory.
constexpr const char* kJournalFileName = "journal.db";

// Every operation is thread-safe. Results other than kOk leave the journal as it was.
class Journal {
 public:
  virtual ~Journal() = default;

  // Stores a write captured at captureTimeMs and sets *sequence. On kOk the write is committed:
  // it survives a kill of the process (and a power cut with JournalSync::kFull). Concurrent
  // appends may share one commit. kFull and kError store nothing; the spool file stays the
  // caller's. With no mirrors configured nothing is stored either: kOk with *sequence 0.
  virtual JournalResult Append(const RequestRecord& request, int64_t captureTimeMs,
                               uint64_t* sequence, std::string* cause) = 0;

  // The oldest write that `mirror` has not finished, into *write: kOk, or kEmpty when none is
  // pending. The same write again until Done moves the mirror past it.
  virtual JournalResult Next(const std::string& mirror, JournalWrite* write,
                             std::string* cause) = 0;

  // Marks `sequence`, which must be the write Next gives for `mirror`, finished for it. The
  // writes every mirror has now finished are removed from the journal, then their spool files
  // are deleted. kError for an unknown mirror or a sequence out of order.
  virtual JournalResult Done(const std::string& mirror, uint64_t sequence, std::string* cause) = 0;

  // How far behind `mirror` is: kOk, or kError for an unknown mirror.
  virtual JournalResult Backlog(const std::string& mirror, MirrorBacklog* backlog,
                                std::string* cause) = 0;

  // The most writes pending for any one mirror (what MaxWrites limits). Never blocks on a commit.
  virtual uint64_t MaxPending() const = 0;
  // The writes held in the journal: those some mirror has not finished. Never blocks.
  virtual uint64_t TotalPending() const = 0;

  // Appends the spool path of every held write that has a body (start-up: orphan detection).
  virtual JournalResult SpoolPaths(std::vector<std::string>* paths, std::string* cause) = 0;
};

// Opens or creates the SQLite journal in options.directory, in WAL mode. A mirror new to the
// journal starts at its end (it gets only writes appended from now on); the position of a mirror
// no longer configured is dropped, and the writes every remaining mirror has finished are
// removed, their spool files deleted. Returns null with *cause set, e.g.
// "journal /x/journal.db: file is not a database", when the file cannot be opened, created or
// read, or a mirror is named twice.
std::unique_ptr<Journal> OpenSqliteJournal(const JournalOptions& options, std::string* cause);

}  // namespace bramblewick
