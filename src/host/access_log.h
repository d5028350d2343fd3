// The host's access log: one line per request in Common Log Format, followed by the time the
// request took and the status text of a second response head that was not sent ("-" if none),
// and " cut" when the client was dropped before the whole response had left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace bramblewick {

struct AccessRecord {
  std::string peer;         // client address
  std::string requestLine;  // as received, or empty when it could not be read
  unsigned status = 0;
  uint64_t bodyBytes = 0;  // response body bytes sent
  std::chrono::steady_clock::duration duration{};
  std::string secondHead;  // status text of a second head that was not sent
  bool cut = false;        // the response did not leave whole
};

// Opens the access log: "-" is standard output, an empty name disables it, anything else is a
// file opened for appending. False with *error set ("open NAME: reason") when the file cannot
// be opened.
bool OpenAccessLog(const std::string& name, ErrorText* error);

// Asks for the access log file to be opened again by its name, for rename-style rotation: the
// lines buffered so far still go to the file open now, later ones to a file of that name (made
// when missing). The flush thread does it at once; when the name cannot be opened it says so on
// standard error and keeps the old file. No effect for "-" or no log. Thread-safe; not for a
// signal handler.
void ReopenAccessLog();

// Appends one line for record. Thread-safe; does nothing when disabled. Lines are buffered and
// written at least every 100 ms, and by CloseAccessLog.
void WriteAccessLog(const AccessRecord& record);

// Writes the lines still buffered and stops the periodic flush. Safe to call twice.
void CloseAccessLog();

// The first line of a raw head, without its line ending, at most 1024 bytes.
std::string FirstLine(std::string_view head);

}  // namespace bramblewick
