// Rendering of the counters as Prometheus text, the atomic file replacement and the writer
// thread.
#include "metrics/metrics.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "platform/directory.h"

namespace bramblewick {

namespace {

// Turns the shared atomic counters into Prometheus text and keeps a file of that text current.
// Request and replay code updates the counters without a lock. Each write runs the refresh
// callback, renders the counters into one string and puts that string in place through a temporary
// file and a rename. Start makes the first write on the caller's thread, the loop thread makes the
// periodic ones, and Stop makes the last after the thread has ended, so two writes by one writer
// never overlap.
constexpr const char* kReplayClassLabels[kReplayClassCount] = {"2xx", "3xx", "4xx", "5xx", "0"};

// A label value with backslash, double quote and line feed escaped as the format requires.
std::string EscapeLabel(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  // Going byte by byte is enough for UTF-8 names, because bytes of multibyte characters are never
  // equal to these three ASCII characters.
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Call this once per metric name, directly before its samples. The help text is copied unescaped,
// so it must hold no backslash or line feed.
void Header(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// name{labels} value\n; labels already formatted, or empty.
void Sample(std::string* out, const char* name, const std::string& labels,
            const std::string& value) {
  *out += name;
  // Without labels the braces are left out too, giving "name value".
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += ' ';
  *out += value;
  *out += '\n';
}

std::string MirrorLabel(const std::string& mirror) {
  return "mirror=\"" + EscapeLabel(mirror) + "\"";
}

// Integer arithmetic with a literal point keeps the result exact and independent of the locale.
// The remainder is padded to three digits: 1500 gives "1.500" and 5 gives "0.005".
std::string Seconds(int64_t milliseconds) {
  char text[32];
  int written = std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, milliseconds / 1000,
                              milliseconds % 1000);
  // snprintf returns the length it needed, or a negative number on error, so both a failure and a
  // truncated text end as "0".
  return written > 0 && static_cast<size_t>(written) < sizeof text ? text : "0";
}

}  // namespace

// Integer division drops the last two digits: 204 / 100 is 2, so k2xx. A 101 gives 1 and lands in
// kNoAnswer like 0, which makes CountReplay mark the mirror as down.
ReplayClass ClassifyReplayStatus(int status) {
  switch (status / 100) {
    case 2:
      return k2xx;
    case 3:
      return k3xx;
    case 4:
      return k4xx;
    case 5:
      return k5xx;
    default:
      return kNoAnswer;
  }
}

// The array is sized from the member mirrors, since mirrorNames has already been moved from. This
// relies on mirrors being declared before mirror in the struct.
MetricsCounters::MetricsCounters(std::vector<std::string> mirrorNames)
    : mirrors(std::move(mirrorNames)), mirror(new MirrorMetrics[mirrors.size()]) {}

void MetricsCounters::CountReplay(size_t index, int status) {
  if (index >= mirrors.size()) return;
  ReplayClass outcome = ClassifyReplayStatus(status);
  // Relaxed order still loses no increment. It only means that a render running at the same moment
  // may see the new count with the old up value.
  mirror[index].replays[outcome].fetch_add(1, std::memory_order_relaxed);
  mirror[index].up.store(outcome != kNoAnswer, std::memory_order_relaxed);
}

// Each value is loaded on its own, so the text is not a snapshot of one instant. The format wants
// all samples of a metric together under its header, which is why every metric has its own loop
// over the mirrors.
std::string RenderMetrics(const MetricsCounters& c) {
  auto value = [](const std::atomic<uint64_t>& counter) {
    return std::to_string(counter.load(std::memory_order_relaxed));
  };
  std::string out;
  Header(&out, "bramblewick_writes_captured_total", "counter",
         "Write requests captured for the mirrors.");
  Sample(&out, "bramblewick_writes_captured_total", "", value(c.writesCaptured));
  Header(&out, "bramblewick_writes_refused_total", "counter",
         "Write requests refused: with 500 the queue was full or the body could not be "
         "spooled; with 503 the journal could not be written.");
  Sample(&out, "bramblewick_writes_refused_total", "reason=\"queue_full\"",
         value(c.refusedQueueFull));
  Sample(&out, "bramblewick_writes_refused_total", "reason=\"spool\"", value(c.refusedSpool));
  Sample(&out, "bramblewick_writes_refused_total", "reason=\"journal\"", value(c.refusedJournal));
  Header(&out, "bramblewick_writes_not_replayed_total", "counter",
         "Write requests not replayed to the mirrors: the primary did not accept them, or the "
         "connection broke after the request went out, so whether it applied them is unknown.");
  Sample(&out, "bramblewick_writes_not_replayed_total", "reason=\"primary_status\"",
         value(c.notReplayedPrimaryStatus));
  Sample(&out, "bramblewick_writes_not_replayed_total", "reason=\"outcome_unknown\"",
         value(c.notReplayedOutcomeUnknown));
  Header(&out, "bramblewick_requests_refused_total", "counter",
         "Requests answered 507 before reaching the primary: the body could not be spooled.");
  Sample(&out, "bramblewick_requests_refused_total", "reason=\"spool_storage\"",
         value(c.refusedNoStorage));

  Header(&out, "bramblewick_mirror_pending_writes", "gauge", "Writes the mirror has not finished.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    Sample(&out, "bramblewick_mirror_pending_writes", MirrorLabel(c.mirrors[i]),
           value(c.mirror[i].pendingWrites));
  }
  Header(&out, "bramblewick_mirror_lag_seconds", "gauge",
         "Age of the oldest write the mirror has not finished; 0 when none.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    Sample(&out, "bramblewick_mirror_lag_seconds", MirrorLabel(c.mirrors[i]),
           Seconds(c.mirror[i].lagMs.load(std::memory_order_relaxed)));
  }
  Header(&out, "bramblewick_mirror_up", "gauge",
         "1 when the mirror answered its last replay (or none was tried yet), else 0.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    Sample(&out, "bramblewick_mirror_up", MirrorLabel(c.mirrors[i]),
           c.mirror[i].up.load(std::memory_order_relaxed) ? "1" : "0");
  }
  Header(&out, "bramblewick_mirror_replays_total", "counter",
         "Replay attempts to the mirror by the class of its answer; 0 when it gave none.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    // The index k selects both the counter and its label, so kReplayClassLabels must keep the
    // order of ReplayClass. Classes with a zero count are written too, so every series exists from
    // the first render.
    for (size_t k = 0; k < kReplayClassCount; ++k) {
      Sample(&out, "bramblewick_mirror_replays_total",
             MirrorLabel(c.mirrors[i]) + ",status=\"" + kReplayClassLabels[k] + "\"",
             value(c.mirror[i].replays[k]));
    }
  }
  Header(&out, "bramblewick_mirror_writes_lost_total", "counter",
         "Writes the mirror lacks because its backlog passed Journal MaxWrites and was released.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    Sample(&out, "bramblewick_mirror_writes_lost_total", MirrorLabel(c.mirrors[i]),
           value(c.mirror[i].writesLost));
  }
  Header(
      &out, "bramblewick_mirror_in_step", "gauge",
      "0 once the mirror's backlog was released (journal state waiting: it lacks writes), else 1.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    Sample(&out, "bramblewick_mirror_in_step", MirrorLabel(c.mirrors[i]),
           c.mirror[i].inStep.load(std::memory_order_relaxed) ? "1" : "0");
  }
  // With a single host the whole metric is left out, header included.
  if (c.severalHosts) {
    Header(&out, "bramblewick_mirror_worker_here", "gauge",
           "1 when this host replays the mirror (it holds the mirror's lease), else 0.");
    for (size_t i = 0; i < c.mirrors.size(); ++i) {
      Sample(&out, "bramblewick_mirror_worker_here", MirrorLabel(c.mirrors[i]),
             c.mirror[i].workerHere.load(std::memory_order_relaxed) ? "1" : "0");
    }
  }
  // Indexed by the value in state, so the order matters: 0 is "in step".
  static const char* const kStates[] = {"in step", "resyncing", "waiting"};
  Header(&out, "bramblewick_mirror_state", "gauge",
         "1 for the mirror's current state (journal mode), 0 for the others.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    // Loaded once per mirror, so a change during the inner loop cannot show two states as 1. A
    // state of 1 yields 0, 1, 0; a value outside 0 to 2 would yield three zeros.
    int state = c.mirror[i].state.load(std::memory_order_relaxed);
    for (int k = 0; k < 3; ++k) {
      Sample(&out, "bramblewick_mirror_state",
             MirrorLabel(c.mirrors[i]) + ",state=\"" + kStates[k] + "\"", state == k ? "1" : "0");
    }
  }
  // Must follow the order of ResyncReason. A reason added there without a label here would leave a
  // null pointer, which the string concatenation below cannot take.
  static const char* const kReasons[kResyncReasonCount] = {"start", "backlog", "requested",
                                                           "retry"};
  Header(&out, "bramblewick_mirror_resyncs_total", "counter",
         "Resyncs of the mirror begun, by why it was waiting.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    for (size_t k = 0; k < kResyncReasonCount; ++k) {
      Sample(&out, "bramblewick_mirror_resyncs_total",
             MirrorLabel(c.mirrors[i]) + ",reason=\"" + kReasons[k] + "\"",
             value(c.mirror[i].resyncs[k]));
    }
  }
  Header(&out, "bramblewick_mirror_resync_paths_copied_total", "counter",
         "Paths that resyncs and repairs made equal to the primary's on the mirror.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    Sample(&out, "bramblewick_mirror_resync_paths_copied_total", MirrorLabel(c.mirrors[i]),
           value(c.mirror[i].resyncPathsCopied));
  }
  Header(&out, "bramblewick_mirror_last_resync_timestamp_seconds", "gauge",
         "When the mirror's last resync finished, in seconds since 1970; 0 before any.");
  for (size_t i = 0; i < c.mirrors.size(); ++i) {
    Sample(&out, "bramblewick_mirror_last_resync_timestamp_seconds", MirrorLabel(c.mirrors[i]),
           Seconds(c.mirror[i].lastResyncMs.load(std::memory_order_relaxed)));
  }
  Header(&out, "bramblewick_writes_pending_outcome", "gauge",
         "Writes journaled ahead of the primary whose outcome has not come yet.");
  Sample(&out, "bramblewick_writes_pending_outcome", "", value(c.writesPendingOutcome));
  Header(&out, "bramblewick_log_lines_dropped_total", "counter",
         "Activity log lines dropped because the log queue was full.");
  Sample(&out, "bramblewick_log_lines_dropped_total", "", value(c.logLinesDropped));
  return out;
}

bool WriteMetricsFile(const std::string& directory, const std::string& text, ErrorText* cause) {
  const std::string path = JoinPath(directory, kMetricsFileName);
  // The textfile collector reads only *.prom, so it never sees the temporary file.
  const std::string temporary = path + ".tmp";
  // Reads errno, so call it straight after the failing call and before any cleanup that could
  // change errno.
  auto failed = [cause](const char* call, const std::string& name) {
    SetSystemError(cause, (std::string(call) + " " + name).c_str(), errno);
    return false;
  };
  // Mode "wb" truncates a temporary file left by an interrupted run.
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return failed("fopen", temporary);
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved because the fclose below may overwrite errno.
  int writeError = errno;
  // fclose stands first so that the file is closed even after a short write. Its result counts as
  // well: buffered data may reach the disk only here, so a full disk can show up first at this
  // point.
  if (std::fclose(file) != 0 || !written) {
    if (!written) errno = writeError;
    failed("write", temporary);
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    failed("rename", path);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

MetricsWriter::MetricsWriter(MetricsCounters& counters, std::string directory, Refresh refresh,
                             FailureReport onFailure, int periodMs)
    : counters_(counters),
      directory_(std::move(directory)),
      refresh_(std::move(refresh)),
      onFailure_(std::move(onFailure)),
      periodMs_(periodMs) {}

MetricsWriter::~MetricsWriter() { Stop(); }

// Reports only the change from good to failing: the results good, bad, bad, good, bad call
// onFailure_ twice. The cause must not be null, as its text is handed to the callback.
bool MetricsWriter::WriteOnce(ErrorText* cause) {
  if (refresh_) refresh_(counters_);
  bool written = WriteMetricsFile(directory_, RenderMetrics(counters_), cause);
  if (!written && !failing_ && onFailure_) onFailure_(cause->text);
  failing_ = !written;
  return written;
}

// A failed write does not end the loop; the next period tries again, and WriteOnce has already
// done any reporting.
void MetricsWriter::Run(StopSignal& stop) {
  ErrorText cause;
  while (stop.SleepFor(periodMs_)) WriteOnce(&cause);
}

bool MetricsWriter::Start(ErrorText* cause) {
  if (thread_.Owned()) return true;
  // Writing before the thread exists gives the caller an unusable directory as a direct error.
  if (!WriteOnce(cause)) return false;
  return thread_.Start([this](StopSignal& stop) { Run(stop); }, cause);
}

void MetricsWriter::Stop() {
  if (!thread_.Owned()) return;
  // The thread must be finished before the write below, because failing_ and the temporary file
  // have no lock.
  thread_.Stop();
  ErrorText cause;
  // This picks up counts made since the last periodic write. Its result is dropped, so a failure
  // is heard only through onFailure_.
  WriteOnce(&cause);
}

}  // namespace bramblewick
