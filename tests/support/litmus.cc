// Runs litmus suite programs one after another and reads their verdicts from the output.
#include "support/litmus.h"

#include <chrono>
#include <regex>
#include <sstream>

#include "support/process.h"

namespace bramblewick::test {

namespace {

// Runs each named suite as a child process of its own against the URL and reduces its log to one
// verdict per test, keyed by suite, number and test name. The raw output is appended to the
// caller's string, with a note for a suite that did not start or ran out of time. The time limit
// holds for each suite, not for the whole run.
constexpr const char* kLitmusHtdocs = "/usr/share/litmus/htdocs";
constexpr auto kSuiteLimit = std::chrono::seconds(120);

}  // namespace

std::map<std::string, std::string> RunLitmus(const std::vector<std::string>& suites,
                                             const std::string& url, const TempDir& work,
                                             std::string& output) {
  std::map<std::string, std::string> results;
  static const std::regex kResult(R"(([0-9]+)\. ([A-Za-z0-9_]+)\.* (pass|FAIL|SKIPPED|WARNING))");
  for (const std::string& suite : suites) {
    const std::string log = work.File("litmus-" + suite + ".out");
    ChildProcess litmus;
    if (!litmus.Start({std::string(kLitmusPrograms) + "/" + suite, "--htdocs", kLitmusHtdocs, url},
                      log, work.path())) {
      output += "could not start litmus " + suite + "\n";
      continue;
    }
    if (!WaitUntil([&] { return !litmus.Running(); }, kSuiteLimit)) {
      output += "litmus " + suite + " ran out of time\n";
    }
    // Comes before the log is read, so that after a time-out the program no longer writes to it;
    // verdicts reached by then still count.
    litmus.Stop();
    std::string text = ReadFile(log);
    output += text;
    // The output shows each test line twice without a terminal; the last verdict counts.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::string verdict, name;
      // For suite "basic", "3. put_get.... pass" gives the key "basic 3.put_get" with "pass".
      // Later matches on the line overwrite earlier ones.
      for (std::sregex_iterator it(line.begin(), line.end(), kResult), end; it != end; ++it) {
        name = suite + " " + (*it)[1].str() + "." + (*it)[2].str();
        verdict = (*it)[3].str();
      }
      if (!name.empty()) results[name] = verdict;
    }
  }
  return results;
}

}  // namespace bramblewick::test
