#pragma once

#include <cstdio>
#include <string>

namespace lumidock::testing {

struct CommandResult {
    std::string output;  // standard output; error output goes to the test log
    int status = -1;     // as pclose reports it: 0 for success
};

// Runs a shell command and collects its standard output.
inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"popen failed", -1};
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    result.status = ::pclose(pipe);
    return result;
}

}  // namespace lumidock::testing
