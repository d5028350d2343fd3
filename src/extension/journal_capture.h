// Capture in journal mode: a write the primary accepted is committed to the journal before the
// client gets the first byte of the primary's answer, so that nothing a client has seen answered
// is lost when the process dies. The outcome head's status texts of the module.
#pragma once

#include <cstdint>

#include "extension/module_context.h"
#include "replication/replication_queue.h"

namespace bramblewick {

// The status texts of the outcome head that follows a write's answer.
constexpr char kQueued[] = "200 OK(Bramblewick)";  // journaled for every mirror
// Journaled, but some mirror's backlog was released (MaxWrites) and that mirror lacks the write.
constexpr char kBacklogReleased[] = "200 Mirror backlog released(Bramblewick)";
constexpr char kNotReplayed[] = "200 Not replayed(Bramblewick)";  // the primary gave no 2xx
constexpr char kQueueFull[] = "500 Queue is full(Bramblewick)";
constexpr char kCaptureFailed[] = "500 Internal Server Error(Bramblewick)";

// Journals one captured write. Call once the primary's answer head is complete (primaryStatus
// its status) or known to be missing (0), before anything of it goes to the client. Only a 2xx
// is journaled; a body that was not spooled whole, or a request whose variables were not read,
// is refused (spool). On success the spool file belongs to the journal and spoolPath is emptied.
// A mirror whose backlog the append released is counted, and reported once per overflow episode.
// Returns the outcome head's status text and feeds the counters.
const char* CommitJournalWrite(ModuleContext* context, const RequestRecord& request,
                               int32_t primaryStatus, bool variablesRead, bool bodyComplete,
                               char (&spoolPath)[kPathCapacity]);

}  // namespace bramblewick
