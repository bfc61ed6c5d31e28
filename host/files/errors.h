// Failures of the tool: each carries the exit status documented in --help and a one-line message.
#pragma once
#include <csignal>
#include <stdexcept>
#include <string>

enum class ExitCode : int {
    Ok = 0,
    Failure = 1,      // the canceller or the machine failed
    Usage = 2,        // bad command line
    Input = 3,        // an input file is missing, unreadable, unsupported or unusable
    Output = 4,       // the output cannot be written
    NoEcho = 5,       // delay: no echo of the far end found in the microphone
    Interrupted = 130, // stopped by a signal; no output file was replaced
    ReaderGone = 141   // the reader of standard output went away: ended quietly, as by SIGPIPE
};

class CliError : public std::runtime_error {
public:
    CliError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ExitCode Code() const { return code_; }

private:
    ExitCode code_;
};

[[noreturn]] inline void Fail(ExitCode code, const std::string& message) { throw CliError(code, message); }

// Temporary output files that a terminating signal must remove. The handler may only touch
// fixed storage, so the names live in a small static table.
void RegisterTemporary(const std::string& path);
void UnregisterTemporary(const std::string& path);
// For the signal handler: removes every registered temporary file (async-signal-safe).
void RemoveTemporaries();
// In a forked worker: the parent's temporaries are the parent's to remove.
void ForgetTemporaries();

// Set by the signal handler installed in main; long loops poll it and fail with Interrupted.
inline volatile std::sig_atomic_t gInterruptSignal = 0;
// While set (the default), the handler removes the temporary files and ends the process itself, so
// that a signal is honoured at every stage, a blocking read or open included. The batch command
// clears it while it supervises its workers, which it stops and accounts for itself.
inline volatile std::sig_atomic_t gExitOnSignal = 1;
// Set once the outputs are in place, so that a later signal does not claim nothing was written.
inline volatile std::sig_atomic_t gOutputsInPlace = 0;
