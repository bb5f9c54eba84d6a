#pragma once

// Starting this executable's firewall helper with administrator rights.
// Linux form: through pkexec (polkit), whose exit code 126 means that the
// user dismissed the authentication dialog.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace lumidock::shell {

struct HelperOutcome {
    enum class Kind { Done, Cancelled, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // Failed only
};

struct ElevatedRunFailure {
    enum class Kind { StartFailed, TimedOut };
    Kind kind = Kind::StartFailed;
    std::string text;
};

// Runs a program with raised rights and waits for its exit code. A program
// still running at the deadline is left running.
class ElevationApi {
public:
    virtual ~ElevationApi() = default;
    virtual std::expected<int, ElevatedRunFailure> run(const std::string& program, const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout) = 0;
};

// Runs `launcher` followed by the program and its arguments: {"pkexec"} on
// the desktop; tests run the helper directly ({}) or through a stand-in.
class LauncherElevation final : public ElevationApi {
public:
    explicit LauncherElevation(std::vector<std::string> launcher) : launcher_(std::move(launcher)) {}
    std::expected<int, ElevatedRunFailure> run(const std::string& program, const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout) override;

private:
    std::vector<std::string> launcher_;
};

// pkexec's own exit codes.
inline constexpr int kElevationDismissed = 126;
inline constexpr int kElevationNotAuthorized = 127;

// Starts `exe` with "--firewall-allow" and the server's port through
// `elevation`, waits at most 120 s and maps the outcome.
HelperOutcome run_firewall_helper_elevated(ElevationApi& elevation, const std::optional<std::string>& exe,
                                           std::uint16_t port);
// The same with pkexec and the running executable.
HelperOutcome run_firewall_helper_elevated(std::uint16_t port);

}  // namespace lumidock::shell
