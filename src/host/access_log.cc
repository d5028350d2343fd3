// Access log lines, appended whole under one lock to a buffer in memory, so lines never
// interleave and a request costs no system call of its own: a thread of its own takes the
// buffer every 100 ms (sooner when it grows large) and writes it outside the lock. The same
// thread reopens the file when asked, so the descriptor changes only between its writes. Texts
// from the client are escaped so a line stays one line.
#include "host/access_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bramblewick {

namespace {

constexpr auto kFlushPeriod = std::chrono::milliseconds(100);
// A buffer this large is written at once rather than at the next period.
constexpr size_t kEarlyFlush = 256 * 1024;

std::mutex logLock;
int logFd = -1;             // guarded by logLock; -1 when disabled
std::string logName;        // guarded by logLock: the file's name; empty for standard output
std::string buffered;       // guarded by logLock: lines not yet written
bool stopFlusher = false;   // guarded by logLock
bool reopenWanted = false;  // guarded by logLock
std::condition_variable flusherWake;
std::thread flusher;

// Called only by the flusher, and by CloseAccessLog once the flusher has stopped, so lines
// leave in order without a lock of their own.
void WriteOut(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int OpenLogFile(const std::string& name) {
  return open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Opens logName again and puts it in place of logFd, closing the old one. Called by the flusher
// with logLock held; the open runs without it.
void Reopen(std::unique_lock<std::mutex>& lock) {
  if (logName.empty() || logFd < 0) return;
  std::string name = logName;
  lock.unlock();
  int fd = OpenLogFile(name);
  ErrorText error;
  if (fd < 0) SetSystemError(&error, ("open " + name).c_str(), errno);
  lock.lock();
  if (fd < 0) {
    fprintf(stderr, "bramblewick-host: %s; the access log stays in the old file\n", error.text);
    return;
  }
  close(logFd);
  logFd = fd;
}

void FlushPeriodically() {
  std::string taken;
  std::unique_lock<std::mutex> lock(logLock);
  while (!stopFlusher) {
    flusherWake.wait_for(lock, kFlushPeriod);
    bool reopen = reopenWanted;
    reopenWanted = false;
    // Lines logged before the request to reopen belong to the old file.
    if (!buffered.empty() && logFd >= 0) {
      taken.swap(buffered);
      int fd = logFd;
      lock.unlock();
      WriteOut(fd, taken);
      taken.clear();
      lock.lock();
    }
    if (reopen) Reopen(lock);
  }
}

// The local time as the log shows it, formatted once a second per thread: localtime_r takes a
// process-wide lock.
const char* LogTime() {
  thread_local time_t formattedAt = -1;
  thread_local char when[64] = "-";
  time_t now = time(nullptr);
  if (now != formattedAt) {
    formattedAt = now;
    struct tm local;
    if (localtime_r(&now, &local) == nullptr ||
        strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local) == 0) {
      strcpy(when, "-");
    }
  }
  return when;
}

// Appends text with quote, backslash and non-printable bytes as \xHH.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void AppendNumber(std::string& out, uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

bool OpenAccessLog(const std::string& name, ErrorText* error) {
  std::lock_guard<std::mutex> guard(logLock);
  if (name.empty()) return true;
  if (name == "-") {
    logFd = STDOUT_FILENO;
    logName.clear();
  } else {
    logFd = OpenLogFile(name);
    if (logFd < 0) {
      SetSystemError(error, ("open " + name).c_str(), errno);
      return false;
    }
    logName = name;
  }
  stopFlusher = false;
  flusher = std::thread(FlushPeriodically);
  return true;
}

void CloseAccessLog() {
  {
    std::lock_guard<std::mutex> guard(logLock);
    stopFlusher = true;
  }
  flusherWake.notify_all();
  if (flusher.joinable()) flusher.join();
  std::lock_guard<std::mutex> guard(logLock);
  if (logFd >= 0 && !buffered.empty()) WriteOut(logFd, buffered);
  buffered.clear();
}

void ReopenAccessLog() {
  {
    std::lock_guard<std::mutex> guard(logLock);
    if (logName.empty()) return;
    reopenWanted = true;
  }
  flusherWake.notify_all();
}

void WriteAccessLog(const AccessRecord& record) {
  // Each thread formats into its own buffer, which keeps its room from line to line.
  thread_local std::string line;
  line.clear();
  AppendEscaped(line, record.peer);
  line.append(" - - [").append(LogTime()).append("] \"");
  if (record.requestLine.empty()) {
    line.append("-");
  } else {
    AppendEscaped(line, record.requestLine);
  }
  line.append("\" ");
  AppendNumber(line, static_cast<uint64_t>(record.status));
  line.append(" ");
  if (record.bodyBytes == 0) {
    line.append("-");
  } else {
    AppendNumber(line, record.bodyBytes);
  }
  line.append(" ");
  char timing[32];
  double seconds = std::chrono::duration<double>(record.duration).count();
  auto [timingEnd, ec] =
      std::to_chars(timing, timing + sizeof timing, seconds, std::chars_format::fixed, 3);
  if (ec == std::errc()) line.append(timing, timingEnd);
  line.append(" ");
  if (record.secondHead.empty()) {
    line.append("-");
  } else {
    line.append("\"");
    AppendEscaped(line, record.secondHead);
    line.append("\"");
  }
  if (record.cut) line.append(" cut");
  line.append("\n");
  bool early = false;
  {
    std::lock_guard<std::mutex> guard(logLock);
    if (logFd < 0) return;
    early = buffered.size() < kEarlyFlush && buffered.size() + line.size() >= kEarlyFlush;
    buffered.append(line);
  }
  if (early) flusherWake.notify_one();
}

std::string FirstLine(std::string_view head) {
  size_t end = head.find_first_of("\r\n");
  if (end == std::string_view::npos) end = head.size();
  if (end > 1024) end = 1024;
  return std::string(head.substr(0, end));
}

}  // namespace bramblewick
