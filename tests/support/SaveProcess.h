// A save over a photograph in a program of its own (tests/stoppedsave), so
// that a threaded test program can stop or kill one part-way without
// forking itself: stopped at a chosen point of its writes, or killed by a
// file-size limit or at a byte of its writes into the file, then let go on
// or killed.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace VQ::Testing {

class SaveProcess {
public:
    enum class StopAt { Never, Evidence, Copy, Copied, Temporary };
    struct Options {
        bool rewrite = false;       // RewriteInPlace of the picture's bytes, not the whole writer
        bool recover = false;       // the next open's recovery of the file (the picture not read)
        StopAt stopAt = StopAt::Never;
        std::string evidence;       // where the rewrite's evidence appears (StopAt::Evidence)
        unsigned long long fileSizeLimit = 0;
        // Killed (SIGKILL) at this byte of the first write into the file
        // that reaches past it, the bytes before it written (0: never).
        unsigned long long killAt = 0;
        bool startTogether = false; // begins once Go() is called
        std::string reasonTo;       // where its reason for a failure goes (its standard error), when given
        // Once it has written into the file, its writes into the evidence
        // (evidence) past this byte fail (0: never).
        unsigned long long recordFailsPast = 0;
    };
    SaveProcess() = default;
    SaveProcess(const SaveProcess&) = delete;
    SaveProcess& operator=(const SaveProcess&) = delete;
    ~SaveProcess() { Kill(); }

    // Starts the save of picture over file; false when the program cannot be
    // started.
    bool Start(const std::string& picture, const std::string& file, const Options& options);
    // Lets a save started with startTogether begin.
    void Go();
    // Waits until the save has stopped itself (true), or has ended (false).
    bool WaitStopped();
    // Waits for its end: the wait status (waitpid's).
    int WaitEnded();
    // Lets a stopped save go on to its end; true when it saved the file.
    bool Resume();
    // Sends SIGCONT without waiting.
    void Continue();
    // Kills it (SIGKILL) and waits for it, when it runs.
    void Kill();
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

} // namespace VQ::Testing
