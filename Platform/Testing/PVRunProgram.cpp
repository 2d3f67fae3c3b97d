/*
 * Starts a program with posix_spawn, its standard input a temporary file and its standard output a
 * pipe, reads the pipe to its end and only then waits for the exit status. A program that prints
 * more than the pipe holds would otherwise block and never exit.
 */
#include "Platform/Testing/PVRunProgram.h"

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

bool pvtest::runProgram(const std::vector<std::string>& argv, std::string& output, const std::string& input) {
    output.clear();
    if (argv.empty())
        return false;
    // The input goes through an unlinked file, so a program that reads nothing never blocks the test.
    char inName[] = "/tmp/pvtest-input-XXXXXX";
    int in = mkstemp(inName);
    if (in < 0)
        return false;
    unlink(inName);
    // The child shares this descriptor's offset, so without the seek back it would start at the
    // end of the input.
    bool ok = write(in, input.data(), input.size()) == ssize_t(input.size()) && lseek(in, 0, SEEK_SET) == 0;
    int out[2];
    if (!ok || pipe(out) != 0) {
        close(in);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] has to be a path.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this copy of the write end is open, the read below never sees the end of the output.
    close(out[1]);
    close(in);
    char buffer[512];
    ssize_t n;
    while (rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
