// Runs a program as a child process with captured output, for tests of
// command-line tools.
#ifndef KEL_PROCESS_H
#define KEL_PROCESS_H

#include <string>
#include <utility>
#include <vector>

namespace keltest {

struct ProcessResult {
  int status = -1;       // exit status; -1 when killed by a signal or not started
  int signal = 0;        // the signal that ended it, 0 otherwise
  std::string out, err;  // standard output and standard error
};

// Runs argv[0] (searched in PATH when it has no '/') with the given standard
// input and extra environment settings ("NAME=value"), in the directory cwd
// when it is not empty.
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input = "",
                          const std::vector<std::string> &env = {}, const std::string &cwd = "");

// True when a sanitizer reported a fault in the output.
bool sanitizer_report(const ProcessResult &r);

}  // namespace keltest

#endif
