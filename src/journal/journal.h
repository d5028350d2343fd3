// The durable journal of captured writes. Each write is appended once (ahead of the primary, as
// pending, then marked with the primary's outcome) and handed to every mirror in capture order;
// a mirror's position is the last sequence it has finished, and no mirror passes a pending
// write. A write is forgotten, and its spool file deleted, once every mirror is past it. A mirror
// whose backlog would pass MaxWrites has it released and waits for a resync, so that a dead
// mirror never costs the others theirs. Journal is the seam where a log shared by several hosts
// will later take the place of the SQLite journal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "record/request_record.h"

namespace bramblewick {

// One journaled write: the captured request and when it was captured.
struct JournalWrite {
  uint64_t sequence = 0;      // from 1 in capture order, never reused; 0 before Append
  int64_t captureTimeMs = 0;  // wall-clock milliseconds since 1970-01-01 UTC
  RequestRecord request;      // method, url, version, raw headers, spool path ("" for no body)
  // Nobody knows whether the primary applied it (no answer came, or the host stopped before
  // one): its paths are to be repaired from the primary, not replayed. No spool path then.
  bool outcomeUnknown = false;
};

// What the primary made of a write appended as pending.
enum class WriteOutcome {
  kReplayable,  // a 2xx answer: replayed to every mirror
  kRetired,     // any other answer, or never sent: nothing to replay
  kUnknown,     // sent, and no answer: its paths are repaired instead (JournalWrite)
};

enum class JournalResult {
  kOk,     // done as asked
  kEmpty,  // Next: the mirror has finished every journaled write
  kError,  // the cause says why; nothing changed
};

// Whether a mirror has every write since it joined, as stored with its position.
enum class MirrorState {
  kInStep,     // "in step": it has been given every write journaled since it joined
  kResyncing,  // "resyncing": being made equal to the primary from a pinned position
  kWaiting,    // "waiting": it lacks writes (backlog released, new, or a resync was asked for)
};

// The stored and reported text of a state: "in step", "resyncing", "waiting".
const char* MirrorStateText(MirrorState state);

// How far behind one mirror is.
struct MirrorBacklog {
  uint64_t pending = 0;             // journaled writes the mirror has not finished
  int64_t oldestCaptureTimeMs = 0;  // capture time of the oldest of them; 0 when none
  MirrorState state = MirrorState::kInStep;
};

// One mirror whose backlog an Append released because it would have passed MaxWrites.
struct MirrorRelease {
  std::string mirror;       // as configured
  uint64_t writesLost = 0;  // its released backlog plus the write being appended
  // No release of this mirror since it last finished a write (or since the journal opened):
  // the start of an overflow episode, worth one report.
  bool firstOfEpisode = false;
  MirrorState previous = MirrorState::kInStep;  // its state before the release
};

// What one Append did.
struct AppendOutcome {
  uint64_t sequence = 0;                // the write's; 0 when nothing was stored
  std::vector<MirrorRelease> released;  // mirrors that do not get this write, in settings order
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
  uint64_t maxWrites = 1000000;      // most writes pending for one mirror; see Append
  JournalSync sync = JournalSync::kNormal;
  SpoolDeleter deleteSpool;    // empty: the file is unlinked (DeleteFile)
  DiagnosticSink diagnostics;  // hears a trouble that does not stop the journal
};

// The database file's name inside JournalOptions::directory.
constexpr const char* kJournalFileName = "journal.db";

// Every operation is thread-safe. Results other than kOk leave the journal as it was.
class Journal {
 public:
  virtual ~Journal() = default;

  // Stores a write captured at captureTimeMs for every mirror whose backlog has room, and fills
  // *outcome. A mirror that already has MaxWrites pending is released instead, in the same
  // commit: its position moves past this write (the rows no other mirror needs go, with their
  // spool files), it is stored as MirrorState::kWaiting and listed in outcome->released. On kOk
  // the write is committed: it survives a kill of the process (and a power cut with
  // JournalSync::kFull); from then on its spool file is the journal's, which may delete it at
  // once when every mirror was released past it. Concurrent appends may share one commit.
  // kError stores nothing and releases nothing; the spool file stays the caller's. With no
  // mirrors configured nothing is stored either: kOk with outcome->sequence 0.
  virtual JournalResult Append(const RequestRecord& request, int64_t captureTimeMs,
                               AppendOutcome* outcome, ErrorText* cause) = 0;

  // The same, but the write is stored as pending: no mirror is given it, nor any later write,
  // until MarkOutcome says what the primary made of it. Called before the request goes to the
  // primary; from then on the journal holds the spool path but the file stays the caller's
  // until a kReplayable mark. Concurrent appends share commits.
  virtual JournalResult AppendPending(const RequestRecord& request, int64_t captureTimeMs,
                                      AppendOutcome* outcome, ErrorText* cause) = 0;

  // Marks a pending write with the primary's outcome. kReplayable: the spool file becomes the
  // journal's. kRetired and kUnknown: the row forgets its spool path (the caller deletes the
  // file). kError for a write that is not pending; nothing changed then. A journal may store
  // the mark with a later commit instead of waiting for one (the SQLite journal does): until
  // then the write still holds every mirror back, and a mark lost to a kill leaves the write
  // pending, which the next start repairs like any other. A write appended after the mark
  // returned is never stored without it.
  virtual JournalResult MarkOutcome(uint64_t sequence, WriteOutcome outcome, ErrorText* cause) = 0;

  // Writes appended as pending and not yet marked. Never blocks.
  virtual uint64_t PendingOutcomes() const = 0;

  // False for a journal that takes writes only once the primary has answered them (Append), not
  // ahead of it: AppendPending and MarkOutcome are then not used.
  virtual bool WritesAhead() const { return true; }

  // Whether `mirror`'s writes are replayed by this process right now. A journal shared by several
  // hosts lets one replay each mirror at a time; the others leave it alone (no replay, no state
  // change, no resync) until it comes to them. Never blocks.
  virtual bool ReplaysHere(const std::string& /*mirror*/) const { return true; }

  // The oldest write that `mirror` has not finished, into *write: kOk, or kEmpty when none is
  // pending or the next is still waiting for the primary's outcome. Retired writes are passed
  // over. The same write again until Done moves the mirror past it (or a release does).
  virtual JournalResult Next(const std::string& mirror, JournalWrite* write, ErrorText* cause) = 0;

  // Marks `sequence`, which must be the write Next gives for `mirror`, finished for it. The
  // writes every mirror has now finished are removed from the journal, then their spool files
  // are deleted. kOk without a change for a write a release has already moved a waiting mirror
  // past (its replay was under way). kError for an unknown mirror or a sequence out of order.
  virtual JournalResult Done(const std::string& mirror, uint64_t sequence, ErrorText* cause) = 0;

  // How far behind `mirror` is, and its state: kOk, or kError for an unknown mirror.
  virtual JournalResult Backlog(const std::string& mirror, MirrorBacklog* backlog,
                                ErrorText* cause) = 0;

  // Sets a mirror's state, stored. kWaiting releases its backlog (position to the newest write
  // with a known outcome: it needs no write it lacks, it is resynced). kResyncing pins the
  // position there and puts it into *pin (may be null): the writes after the pin are what the
  // mirror replays once the walk is done. kInStep keeps the position. kError for an unknown
  // mirror; nothing changed then.
  virtual JournalResult SetMirrorState(const std::string& mirror, MirrorState state, uint64_t* pin,
                                       ErrorText* cause) = 0;

  // A waiting mirror's position moves on to the newest write with a known outcome, so that it
  // holds no rows while it is down. No change for a mirror in another state.
  virtual JournalResult SkipWaiting(const std::string& mirror, ErrorText* cause) = 0;

  // Takes a resync request for `mirror` recorded by RecordResyncRequest (from any process):
  // *requested true when there was one, which is then gone.
  virtual JournalResult TakeResyncRequest(const std::string& mirror, bool* requested,
                                          ErrorText* cause) = 0;
  // How often a worker asks TakeResyncRequest, in milliseconds: often where asking costs
  // next to nothing.
  virtual int64_t ResyncRequestPollMs() const { return 1000; }

  // The most writes pending for any one mirror (what MaxWrites bounds). Never blocks on a commit.
  virtual uint64_t MaxPending() const = 0;
  // The writes held in the journal: those some mirror has not finished. Never blocks.
  virtual uint64_t TotalPending() const = 0;

  // Appends the spool path of every held write that has a body (start-up: orphan detection).
  virtual JournalResult SpoolPaths(std::vector<std::string>* paths, ErrorText* cause) = 0;
};

// Opens or creates the SQLite journal in options.directory, in WAL mode. A mirror new to the
// journal starts at its end, waiting (it is resynced, then gets the writes appended from then
// on); a known mirror keeps its position and state (a resync cut short: waiting again); a write
// left pending by a stop becomes one whose outcome is unknown; the position of a mirror no longer
// configured is dropped, and the writes every remaining mirror has finished are removed, their
// spool files deleted. Returns null with *cause set, e.g. "journal /x/journal.db: file is not a
// database", when the file cannot be opened, created or read, or a mirror is named twice.
std::unique_ptr<Journal> OpenSqliteJournal(const JournalOptions& options, ErrorText* cause);

// Records in the SQLite journal in `directory` that `mirror` is to be resynced; a running host
// takes the request up within seconds, a stopped one at its next start. kError, with *cause,
// when the journal cannot be opened or does not know the mirror.
JournalResult RecordResyncRequest(const std::string& directory, const std::string& mirror,
                                  ErrorText* cause);

// The same for the journal a settings file names: the PostgreSQL one when `database` (a libpq
// connection string) is set, else the SQLite one in `directory`.
JournalResult RecordResyncRequest(const std::string& directory, const std::string& database,
                                  const std::string& mirror, ErrorText* cause);

}  // namespace bramblewick
