// Access log lines, written whole under one lock so that lines never interleave, into the
// file's buffer; a thread of its own flushes that buffer every 100 ms, so a request costs no
// write system call of its own. Texts from the client are escaped so a line stays one line.
#include "host/access_log.h"

#include <stdio.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bramblewick {

namespace {

constexpr auto kFlushPeriod = std::chrono::milliseconds(100);
constexpr size_t kFileBuffer = 64 * 1024;

std::mutex logLock;
FILE* logFile = nullptr;   // guarded by logLock; null when disabled
bool unflushed = false;    // guarded by logLock
bool stopFlusher = false;  // guarded by logLock
std::condition_variable flusherWake;
std::thread flusher;

void FlushPeriodically() {
  std::unique_lock<std::mutex> lock(logLock);
  while (!stopFlusher) {
    flusherWake.wait_for(lock, kFlushPeriod);
    if (unflushed && logFile != nullptr) fflush(logFile);
    unflushed = false;
  }
}

// Copies text with quote, backslash and non-printable bytes as \xHH.
std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char hex[5];
      int written = snprintf(hex, sizeof hex, "\\x%02X", c);
      if (written > 0 && static_cast<size_t>(written) < sizeof hex) out.append(hex);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

bool OpenAccessLog(const std::string& name, std::string& error) {
  std::lock_guard<std::mutex> guard(logLock);
  if (name.empty()) return true;
  if (name == "-") {
    logFile = stdout;
  } else {
    logFile = fopen(name.c_str(), "a");
    if (logFile == nullptr) {
      error = "cannot open access log " + name;
      return false;
    }
    setvbuf(logFile, nullptr, _IOFBF, kFileBuffer);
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
  if (logFile != nullptr) fflush(logFile);
}

void WriteAccessLog(const AccessRecord& record) {
  char when[64] = "-";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) {
    if (strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local) == 0) when[0] = '\0';
  }
  std::string bytes = record.bodyBytes == 0 ? "-" : std::to_string(record.bodyBytes);
  double seconds = std::chrono::duration<double>(record.duration).count();
  std::string request = record.requestLine.empty() ? "-" : Escaped(record.requestLine);
  char timing[32];
  int written = snprintf(timing, sizeof timing, "%.3f", seconds);
  if (written < 0 || static_cast<size_t>(written) >= sizeof timing) timing[0] = '\0';
  std::string line = Escaped(record.peer);
  line.append(" - - [").append(when).append("] \"").append(request).append("\" ");
  line.append(std::to_string(record.status)).append(" ").append(bytes).append(" ");
  line.append(timing).append(" ");
  if (record.secondHead.empty()) {
    line.append("-");
  } else {
    line.append("\"").append(Escaped(record.secondHead)).append("\"");
  }
  if (record.cut) line.append(" cut");
  line.append("\n");
  std::lock_guard<std::mutex> guard(logLock);
  if (logFile == nullptr) return;
  fwrite(line.data(), 1, line.size(), logFile);
  unflushed = true;
}

std::string FirstLine(std::string_view head) {
  size_t end = head.find_first_of("\r\n");
  if (end == std::string_view::npos) end = head.size();
  if (end > 1024) end = 1024;
  return std::string(head.substr(0, end));
}

}  // namespace bramblewick
