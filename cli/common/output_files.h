// Outputs that appear complete or not at all. A regular file (new or existing) is written to a
// temporary beside it and renamed over it when every output of the run is complete; a symbolic
// link is followed, so the file it points to is replaced and the link stays. FIFOs, devices and
// standard output cannot be replaced atomically and are written directly.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

class PendingOutput {
public:
    // "-" is standard output. Fails with CliError(Output) naming the file when it cannot be written.
    explicit PendingOutput(const std::string& path);
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    const std::string& Path() const { return path_; }
    // The name for messages: the path, or "standard output".
    std::string Name() const;
    int Fd() const { return fd_; }
    // Written as it goes (standard output, a FIFO, a device) rather than through a temporary.
    bool Direct() const { return temp_.empty(); }
    bool Seekable() const;

    void Write(std::string_view bytes);
    // Closes the temporary, telling a write error the file system kept until now (a full disk).
    void Close();

private:
    friend void CommitOutputs(std::initializer_list<PendingOutput*> outputs);

    std::string path_;    // as named
    std::string target_;  // where it goes, links followed
    std::string temp_;
    int fd_ = -1;
    bool ownsFd_ = false;
    bool committed_ = false;
};

// Puts the temporaries of all outputs in place together: either every target is replaced or, if a
// rename fails, those already renamed get their previous contents back. Null entries are skipped.
// Interrupts wait until the renames are done.
void CommitOutputs(std::initializer_list<PendingOutput*> outputs);

// A text file written the same way: complete under its name or not at all. "-" is standard output.
void WriteTextFile(const std::string& path, std::string_view text);
