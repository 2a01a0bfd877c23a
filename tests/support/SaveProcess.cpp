/*
 * Runs the save program as a child process and steers it with signals and a pipe. Start turns the
 * options into command-line flags and spawns the child; WaitStopped, Continue and WaitEnded then
 * follow it, and Resume chains the last two. A pid_ above zero is a child not yet reaped, and a
 * go_ of zero or more is a pipe end still to be closed.
 */
#include "support/SaveProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace VQ::Testing {

bool SaveProcess::Start(const std::string& picture, const std::string& file, const Options& options)
{
    // An object holds one child at a time, so an earlier one is killed and reaped before pid_ and
    // go_ are overwritten.
    Kill();
    std::vector<std::string> args{VELURA_STOPPED_SAVE,
                                  options.recover ? "recover" : options.rewrite ? "rewrite" : "save", picture, file};
    if (options.stopAt != StopAt::Never)
        args.push_back(std::string("--stop-at=") + (options.stopAt == StopAt::Evidence ? "evidence"
                                                    : options.stopAt == StopAt::Copy   ? "copy"
                                                    : options.stopAt == StopAt::Copied ? "copied"
                                                                                       : "temporary"));
    if (!options.evidence.empty())
        args.push_back("--evidence=" + options.evidence);
    if (options.fileSizeLimit)
        args.push_back("--file-size-limit=" + std::to_string(options.fileSizeLimit));
    if (options.killAt)
        args.push_back("--kill-at=" + std::to_string(options.killAt));
    if (options.startTogether)
        args.push_back("--start-on-eof");
    if (options.recordFailsPast)
        args.push_back("--record-fails-past=" + std::to_string(options.recordFailsPast));
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The go pipe's read end is the save's standard input; its write end
    // stays here (close on exec), and closing it lets the save begin.
    int go[2] = {-1, -1};
    if (options.startTogether && ::pipe2(go, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 0 survives the exec. Were the write end to survive too, the child
    // would hold its own pipe open and never read end of file.
    if (options.startTogether)
        posix_spawn_file_actions_adddup2(&actions, go[0], 0);
    if (!options.reasonTo.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.reasonTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (go[0] >= 0)
        ::close(go[0]);
    go_ = go[1];
    if (e != 0) {
        pid_ = -1;
        Go();
        return false;
    }
    return true;
}

void SaveProcess::Go()
{
    if (go_ >= 0)
        ::close(go_);
    go_ = -1;
}

bool SaveProcess::WaitStopped()
{
    int status = 0;
    // WUNTRACED makes waitpid return for a stop as well as for an end. An ended child is reaped
    // here, so a later WaitEnded has no status left and answers -1.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WUNTRACED) != pid_)
        return false;
    if (WIFSTOPPED(status))
        return true;
    pid_ = -1;
    return false;
}

// A save started with startTogether needs Go() first, since the pipe is closed here only after the
// wait.
int SaveProcess::WaitEnded()
{
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_)
        pid_ = -1;
    Go();
    return status;
}

bool SaveProcess::Resume()
{
    Continue();
    const int status = WaitEnded();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SaveProcess::Continue()
{
    if (pid_ > 0)
        ::kill(pid_, SIGCONT);
}

void SaveProcess::Kill()
{
    // SIGKILL ends a stopped process too, so no SIGCONT is needed before the wait.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    Go();
}

} // namespace VQ::Testing
