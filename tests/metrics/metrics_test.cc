// The metrics: the exact text for a small fixture (label escaping included), status classes,
// the atomic replacement of the file, and the writer thread's periodic and final writes.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "journal/journal.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::TempDir;

// Expects the whole text at once, so the order of the families, the HELP wording and the samples
// still at zero are all pinned. The two mirrors get different values, which shows that each sample
// is taken from its own mirror. A metric added to the output, or one that moves, has to be changed
// in the expected string too.
TEST(MetricsTest, RendersTheExpositionFormat) {
  // The second name holds a backslash, two quotes and a line feed, the characters a label value
  // must escape. In the output the backslash becomes two, each quote gains a backslash, and the
  // line feed becomes a backslash and the letter n, so a sample stays on one line.
  MetricsCounters counters({"mirror-1:8080", "odd\\\"name\"\n"});
  counters.writesCaptured = 42;
  counters.refusedQueueFull = 3;
  counters.refusedSpool = 1;
  counters.notReplayedPrimaryStatus = 2;
  counters.notReplayedOutcomeUnknown = 4;
  counters.logLinesDropped = 7;
  counters.mirror[0].pendingWrites = 5;
  // Lag is kept in milliseconds and rendered in seconds with three decimals: 12345 gives 12.345.
  counters.mirror[0].lagMs = 12345;
  // Replays are counted by class, not by code: 201 and 204 together give 2xx a count of 2, and 412
  // gives 4xx a count of 1. The mirror still renders as up, because even a refusal is an answer.
  counters.CountReplay(0, 201);
  counters.CountReplay(0, 204);
  counters.CountReplay(0, 412);
  counters.CountReplay(1, 503);
  // Status 0 stands for no answer and goes to the series labelled "0". As it is this mirror's last
  // replay, its up gauge is expected to be 0, though nothing here sets that gauge directly.
  counters.CountReplay(1, 0);
  // A value below one second shows the zero padding: 7 ms must render as 0.007, not 0.7.
  counters.mirror[1].lagMs = 7;
  counters.mirror[1].writesLost = 1001;
  counters.mirror[1].inStep = false;
  counters.refusedJournal = 6;
  // The state is one number here but three samples in the output, with 1 on the current state and
  // 0 on the other two. The first mirror is left untouched and so shows the default, in step.
  counters.mirror[1].state = static_cast<int>(MirrorState::kResyncing);
  // Counted per reason; the other three reasons are still written, with 0, so every series exists
  // from the start.
  counters.mirror[1].resyncs[kResyncRequested] = 2;
  counters.mirror[1].resyncPathsCopied = 17;
  // Milliseconds since 1970, rendered as 1700000000.123. The value needs more than 32 bits, and
  // all ten digits before the point must survive the formatting. A mirror without a finished
  // resync shows 0.000.
  counters.mirror[1].lastResyncMs = 1700000000123;
  counters.writesPendingOutcome = 3;

  EXPECT_EQ(
      RenderMetrics(counters),
      "# HELP bramblewick_writes_captured_total Write requests captured for the mirrors.\n"
      "# TYPE bramblewick_writes_captured_total counter\n"
      "bramblewick_writes_captured_total 42\n"
      "# HELP bramblewick_writes_refused_total Write requests refused: with 500 the queue "
      "was full or the body could not be spooled; with 503 the journal could not be "
      "written.\n"
      "# TYPE bramblewick_writes_refused_total counter\n"
      "bramblewick_writes_refused_total{reason=\"queue_full\"} 3\n"
      "bramblewick_writes_refused_total{reason=\"spool\"} 1\n"
      "bramblewick_writes_refused_total{reason=\"journal\"} 6\n"
      "# HELP bramblewick_writes_not_replayed_total Write requests not replayed to the "
      "mirrors: the primary did not accept them, or the connection broke after the request "
      "went out, so whether it applied them is unknown.\n"
      "# TYPE bramblewick_writes_not_replayed_total counter\n"
      "bramblewick_writes_not_replayed_total{reason=\"primary_status\"} 2\n"
      "bramblewick_writes_not_replayed_total{reason=\"outcome_unknown\"} 4\n"
      "# HELP bramblewick_requests_refused_total Requests answered 507 before reaching the "
      "primary: the body could not be spooled.\n"
      "# TYPE bramblewick_requests_refused_total counter\n"
      "bramblewick_requests_refused_total{reason=\"spool_storage\"} 0\n"
      "# HELP bramblewick_mirror_pending_writes Writes the mirror has not finished.\n"
      "# TYPE bramblewick_mirror_pending_writes gauge\n"
      "bramblewick_mirror_pending_writes{mirror=\"mirror-1:8080\"} 5\n"
      "bramblewick_mirror_pending_writes{mirror=\"odd\\\\\\\"name\\\"\\n\"} 0\n"
      "# HELP bramblewick_mirror_lag_seconds Age of the oldest write the mirror has not "
      "finished; 0 when none.\n"
      "# TYPE bramblewick_mirror_lag_seconds gauge\n"
      "bramblewick_mirror_lag_seconds{mirror=\"mirror-1:8080\"} 12.345\n"
      "bramblewick_mirror_lag_seconds{mirror=\"odd\\\\\\\"name\\\"\\n\"} 0.007\n"
      "# HELP bramblewick_mirror_up 1 when the mirror answered its last replay (or none "
      "was tried yet), else 0.\n"
      "# TYPE bramblewick_mirror_up gauge\n"
      "bramblewick_mirror_up{mirror=\"mirror-1:8080\"} 1\n"
      "bramblewick_mirror_up{mirror=\"odd\\\\\\\"name\\\"\\n\"} 0\n"
      "# HELP bramblewick_mirror_replays_total Replay attempts to the mirror by the class "
      "of its answer; 0 when it gave none.\n"
      "# TYPE bramblewick_mirror_replays_total counter\n"
      "bramblewick_mirror_replays_total{mirror=\"mirror-1:8080\",status=\"2xx\"} 2\n"
      "bramblewick_mirror_replays_total{mirror=\"mirror-1:8080\",status=\"3xx\"} 0\n"
      "bramblewick_mirror_replays_total{mirror=\"mirror-1:8080\",status=\"4xx\"} 1\n"
      "bramblewick_mirror_replays_total{mirror=\"mirror-1:8080\",status=\"5xx\"} 0\n"
      "bramblewick_mirror_replays_total{mirror=\"mirror-1:8080\",status=\"0\"} 0\n"
      "bramblewick_mirror_replays_total{mirror=\"odd\\\\\\\"name\\\"\\n\",status=\"2xx\"} 0\n"
      "bramblewick_mirror_replays_total{mirror=\"odd\\\\\\\"name\\\"\\n\",status=\"3xx\"} 0\n"
      "bramblewick_mirror_replays_total{mirror=\"odd\\\\\\\"name\\\"\\n\",status=\"4xx\"} 0\n"
      "bramblewick_mirror_replays_total{mirror=\"odd\\\\\\\"name\\\"\\n\",status=\"5xx\"} 1\n"
      "bramblewick_mirror_replays_total{mirror=\"odd\\\\\\\"name\\\"\\n\",status=\"0\"} 1\n"
      "# HELP bramblewick_mirror_writes_lost_total Writes the mirror lacks because its "
      "backlog passed Journal MaxWrites and was released.\n"
      "# TYPE bramblewick_mirror_writes_lost_total counter\n"
      "bramblewick_mirror_writes_lost_total{mirror=\"mirror-1:8080\"} 0\n"
      "bramblewick_mirror_writes_lost_total{mirror=\"odd\\\\\\\"name\\\"\\n\"} 1001\n"
      "# HELP bramblewick_mirror_in_step 0 once the mirror's backlog was released (journal "
      "state waiting: it lacks writes), else 1.\n"
      "# TYPE bramblewick_mirror_in_step gauge\n"
      "bramblewick_mirror_in_step{mirror=\"mirror-1:8080\"} 1\n"
      "bramblewick_mirror_in_step{mirror=\"odd\\\\\\\"name\\\"\\n\"} 0\n"
      "# HELP bramblewick_mirror_state 1 for the mirror's current state (journal mode), 0 "
      "for the others.\n"
      "# TYPE bramblewick_mirror_state gauge\n"
      "bramblewick_mirror_state{mirror=\"mirror-1:8080\",state=\"in step\"} 1\n"
      "bramblewick_mirror_state{mirror=\"mirror-1:8080\",state=\"resyncing\"} 0\n"
      "bramblewick_mirror_state{mirror=\"mirror-1:8080\",state=\"waiting\"} 0\n"
      "bramblewick_mirror_state{mirror=\"odd\\\\\\\"name\\\"\\n\",state=\"in step\"} 0\n"
      "bramblewick_mirror_state{mirror=\"odd\\\\\\\"name\\\"\\n\",state=\"resyncing\"} 1\n"
      "bramblewick_mirror_state{mirror=\"odd\\\\\\\"name\\\"\\n\",state=\"waiting\"} 0\n"
      "# HELP bramblewick_mirror_resyncs_total Resyncs of the mirror begun, by why it was "
      "waiting.\n"
      "# TYPE bramblewick_mirror_resyncs_total counter\n"
      "bramblewick_mirror_resyncs_total{mirror=\"mirror-1:8080\",reason=\"start\"} 0\n"
      "bramblewick_mirror_resyncs_total{mirror=\"mirror-1:8080\",reason=\"backlog\"} 0\n"
      "bramblewick_mirror_resyncs_total{mirror=\"mirror-1:8080\",reason=\"requested\"} 0\n"
      "bramblewick_mirror_resyncs_total{mirror=\"mirror-1:8080\",reason=\"retry\"} 0\n"
      "bramblewick_mirror_resyncs_total{mirror=\"odd\\\\\\\"name\\\"\\n\",reason=\"start\"} 0\n"
      "bramblewick_mirror_resyncs_total{mirror=\"odd\\\\\\\"name\\\"\\n\",reason=\"backlog\"} 0\n"
      "bramblewick_mirror_resyncs_total{mirror=\"odd\\\\\\\"name\\\"\\n\",reason=\"requested\"} 2\n"
      "bramblewick_mirror_resyncs_total{mirror=\"odd\\\\\\\"name\\\"\\n\",reason=\"retry\"} 0\n"
      "# HELP bramblewick_mirror_resync_paths_copied_total Paths that resyncs and repairs "
      "made equal to the primary's on the mirror.\n"
      "# TYPE bramblewick_mirror_resync_paths_copied_total counter\n"
      "bramblewick_mirror_resync_paths_copied_total{mirror=\"mirror-1:8080\"} 0\n"
      "bramblewick_mirror_resync_paths_copied_total{mirror=\"odd\\\\\\\"name\\\"\\n\"} 17\n"
      "# HELP bramblewick_mirror_last_resync_timestamp_seconds When the mirror's last "
      "resync finished, in seconds since 1970; 0 before any.\n"
      "# TYPE bramblewick_mirror_last_resync_timestamp_seconds gauge\n"
      "bramblewick_mirror_last_resync_timestamp_seconds{mirror=\"mirror-1:8080\"} 0.000\n"
      "bramblewick_mirror_last_resync_timestamp_seconds{mirror=\"odd\\\\\\\"name\\\"\\n\"} "
      "1700000000.123\n"
      "# HELP bramblewick_writes_pending_outcome Writes journaled ahead of the primary whose "
      "outcome has not come yet.\n"
      "# TYPE bramblewick_writes_pending_outcome gauge\n"
      "bramblewick_writes_pending_outcome 3\n"
      "# HELP bramblewick_log_lines_dropped_total Activity log lines dropped because the "
      "log queue was full.\n"
      "# TYPE bramblewick_log_lines_dropped_total counter\n"
      "bramblewick_log_lines_dropped_total 7\n");
}

// Checks both ends of the 2xx range and the upper end of 5xx. What lies outside 200 to 599, such
// as 100, 600 or -1, counts as no answer rather than as a class of its own.
TEST(MetricsTest, ClassifiesReplayStatuses) {
  struct Case {
    int status;
    ReplayClass expected;
  } cases[] = {{0, kNoAnswer}, {100, kNoAnswer}, {200, k2xx}, {299, k2xx},      {301, k3xx},
               {404, k4xx},    {500, k5xx},      {599, k5xx}, {600, kNoAnswer}, {-1, kNoAnswer}};
  // The status is streamed into the message because all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(ClassifyReplayStatus(c.status), c.expected) << c.status;
}

TEST(MetricsTest, FileIsReplacedWhole_WithNoTemporaryLeft) {
  TempDir dir;
  const std::string file = dir.File(kMetricsFileName);
  ErrorText cause;
  // The directory is given without a trailing slash here and with one below; both calls must reach
  // the same file, and the second must replace the first text rather than append to it.
  ASSERT_TRUE(WriteMetricsFile(dir.path(), "a 1\n", &cause)) << cause.text;
  EXPECT_EQ(test::ReadFile(file), "a 1\n");
  ASSERT_TRUE(WriteMetricsFile(dir.path() + "/", "b 2\n", &cause)) << cause.text;
  EXPECT_EQ(test::ReadFile(file), "b 2\n");
  EXPECT_FALSE(test::FileExists(file + ".tmp"));

  // A reader never sees a part: every read while rewriting gives one whole version.
  const std::string big1(200000, '1');
  // The two versions differ in both length and digit, so a truncated file or a mix of the two
  // equals neither.
  const std::string big2(300000, '2');
  std::atomic<bool> done{false};
  // Even rounds write the twos and odd rounds the ones, so each write changes the whole content
  // while the main thread reads.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // The thread has its own error text, so it doesn't share the outer one with the main thread.
      ErrorText ignored;
      WriteMetricsFile(dir.path(), i % 2 ? big1 : big2, &ignored);
    }
    done = true;
  });
  // Reads until the writer has finished; the count only bounds the loop.
  for (int reads = 0; !done && reads < 100000; ++reads) {
    std::string seen = test::ReadFile(file);
    // The earlier small text is allowed too, since a read may come before the first rewrite is in
    // place. On a failure the size is printed instead of up to 300000 characters.
    ASSERT_TRUE(seen == big1 || seen == big2 || seen == "b 2\n") << seen.size();
  }
  writer.join();

  // A missing directory is not created. The cause names the call, the path and the system's
  // message, and the path shows that the temporary file is opened in the target directory itself.
  EXPECT_FALSE(WriteMetricsFile(dir.File("missing"), "x\n", &cause));
  EXPECT_EQ(std::string(cause.text),
            "fopen " + dir.File("missing") + "/bramblewick.prom.tmp: No such file or directory");
}

// The refresh callback stores its own call number in a gauge, so the file tells which refresh it
// was written after. If the fourth call is the last, the file must show 4 for the mirror.
TEST(MetricsTest, WriterRefreshesAndWritesPeriodically_AndOnceMoreAtStop) {
  TempDir dir;
  MetricsCounters counters({"m"});
  // Atomic because the callback also runs on the writer's thread while this thread polls the
  // count.
  std::atomic<int> refreshes{0};
  MetricsWriter writer(
      counters, dir.path(),
      [&](MetricsCounters& c) { c.mirror[0].pendingWrites = static_cast<uint64_t>(++refreshes); },
      nullptr, 20);
  ErrorText cause;
  ASSERT_TRUE(writer.Start(&cause)) << cause.text;
  EXPECT_GE(refreshes.load(), 1);  // written before Start returns
  // Waits for two more refreshes after the one made by Start, for at most 500 sleeps of 10 ms,
  // about five seconds. Polling lets a slow machine pass without making a fast one wait.
  for (int i = 0; i < 500 && refreshes.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(refreshes.load(), 3);
  // Set after the periodic writes were seen and just before Stop, so finding 9 in the file depends
  // on a write that comes later. Stop has to make that write itself, whatever the timer does.
  counters.writesCaptured = 9;
  writer.Stop();
  // Read only after Stop has returned, when the count no longer moves; read earlier, it could miss
  // the final refresh.
  const int atStop = refreshes.load();
  std::string text = test::ReadFile(dir.File(kMetricsFileName));
  EXPECT_NE(text.find("bramblewick_writes_captured_total 9\n"), std::string::npos);
  // The gauge must equal the last call number, which proves that the final write refreshes the
  // counters first instead of writing older values.
  EXPECT_NE(
      text.find("bramblewick_mirror_pending_writes{mirror=\"m\"} " + std::to_string(atStop) + "\n"),
      std::string::npos)
      << text;
  // A second Stop is allowed and does nothing more: the refresh count stays as it was.
  writer.Stop();
  EXPECT_EQ(refreshes.load(), atStop);
}

// The directory does not exist, so the very first write fails. Start must return false, and the
// same cause must reach both the caller and the report callback. There is no mirror and no refresh
// callback, and both are accepted.
TEST(MetricsTest, WriterReportsAFirstFailure_AndStartFails) {
  TempDir dir;
  MetricsCounters counters({});
  std::string reported;
  // The callback copies the text into a string, so the comparison below doesn't depend on how long
  // the passed pointer stays valid.
  MetricsWriter writer(counters, dir.File("missing"), nullptr,
                       [&](const char* cause) { reported = cause; });
  ErrorText cause;
  EXPECT_FALSE(writer.Start(&cause));
  EXPECT_EQ(reported, cause.text);
  EXPECT_NE(std::string(cause.text).find("No such file or directory"), std::string::npos)
      << cause.text;
}

}  // namespace
}  // namespace bramblewick
