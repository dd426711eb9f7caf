// Running a program and collecting what it prints: mkntfs for the image
// builder, and the programs the tests run.
#pragma once

#include <string>
#include <vector>

namespace ntfsvol {

// Runs a program with `args` (no shell), collecting its stdout and stderr in
// `output`. Returns its exit status, or -1 if it could not run or was killed.
int run(const std::vector<std::string> &args, std::string *output = nullptr);

} // namespace ntfsvol
