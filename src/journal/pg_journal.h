// The journal shared by several hosts, in one PostgreSQL database: writes, their bodies (in
// pieces of at most 1 MiB), the mirrors' positions and states, and the lease that lets exactly
// one host replay each mirror. Every host naming the same database serves one group of servers;
// the code above the Journal interface does not know which store it talks to.
#pragma once

#include <memory>
#include <string>

#include "journal/journal.h"

namespace bramblewick {

class PgPool;

struct PgJournalOptions {
  std::string database;  // a libpq connection string
  // The host's connections, shared with its path locks; null: the journal makes its own.
  std::shared_ptr<PgPool> pool;
  // JournalOptions::directory is where this host keeps the local copies of bodies it replays;
  // sync is the pool's (PgPool's durableCommits).
  JournalOptions journal;
  int leaseSeconds = 8;  // a dead host's mirrors are taken over within this plus a renewal
};

// The schema version this build creates and reads.
constexpr int kPgSchemaVersion = 2;

// Opens the journal: connects, creates or migrates the schema under an advisory lock, adds the
// configured mirrors new to the database at its end, and starts the thread that takes and renews
// the leases of the mirrors. Null with *cause set ("journal database: ...") when the database
// cannot be reached or holds a newer schema.
std::unique_ptr<Journal> OpenPgJournal(const PgJournalOptions& options, ErrorText* cause);

}  // namespace bramblewick
