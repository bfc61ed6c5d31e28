// Outputs that appear complete or not at all. A regular file (new or existing) is written to an
// unnamed file in its folder, which gets a name beside the target only when every output of the
// run is complete, and is then renamed over it: a run killed outright leaves nothing behind. Where
// the file system has no unnamed files, the temporary is named ".NAME.echocancel-XXXXXX" from the
// start and held locked while the run lives. Every run writing NAME first removes such names that
// no living run holds (left by a run killed outright, or by an older tool). A symbolic link is followed, so the file it
// points to is replaced and the link stays, unless it (or a link among the folders above the output) lies in a sticky
// world-writable folder and is owned neither by this user nor by the folder's owner (the kernel's rule for such links).
// FIFOs, devices and standard output cannot be replaced atomically and are written directly.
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
    bool Direct() const { return direct_; }
    bool Seekable() const;

    void Write(std::string_view bytes);
    // Closes the temporary, telling a write error the file system kept until now (a full disk).
    void Close();

private:
    friend void CommitOutputs(std::initializer_list<PendingOutput*> outputs);

    std::string path_;    // as named
    std::string target_;  // where it goes, links followed
    std::string temp_;      // the temporary's name, once it has one
    int fd_ = -1;           // where the bytes go
    int keepFd_ = -1;       // holds the temporary (and its lock) after fd_ is closed
    bool direct_ = false;
    bool ownsFd_ = false;
    bool committed_ = false;
};

// Puts the temporaries of all outputs in place together: either every target is replaced or, if a
// rename fails, those already renamed get their previous contents back. Null entries are skipped.
// Interrupts wait until the renames are done.
void CommitOutputs(std::initializer_list<PendingOutput*> outputs);

// A text file written the same way: complete under its name or not at all. "-" is standard output.
void WriteTextFile(const std::string& path, std::string_view text);

// Makes the missing folders above path; fails with CliError(Output) naming the folder.
void MakeParentFolders(const std::string& path);
