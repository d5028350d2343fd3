// Runs the litmus WebDAV conformance suites (Debian's litmus package) against a URL and collects
// each test's verdict, for tests that compare a server reached directly and through the host.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace bramblewick::test {

// Where Debian's litmus keeps its suite programs.
constexpr const char* kLitmusPrograms = "/usr/libexec/litmus";

// "suite NN.name" to "pass", "FAIL", "SKIPPED" or "WARNING", for one run of each suite against
// url (each at most 120 s), its output files in work; everything printed is appended to output.
std::map<std::string, std::string> RunLitmus(const std::vector<std::string>& suites,
                                             const std::string& url, const TempDir& work,
                                             std::string& output);

}  // namespace bramblewick::test
