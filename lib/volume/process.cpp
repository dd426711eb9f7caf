/*
 * Spawns a program with both output streams on one pipe, reads that to its end, then reaps the
 * child.
 */
#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char **environ;

namespace ntfsvol {

int run(const std::vector<std::string> &args, std::string *output) {
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC)) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read would never see the end of the
    // pipe.
    close(pipefd[1]);
    char chunk[512];
    // Reads on even without `output`, since a full pipe would block the child and waitpid would
    // never return.
    for (ssize_t n; (n = read(pipefd[0], chunk, sizeof chunk)) > 0;)
        if (output) output->append(chunk, static_cast<std::size_t>(n));
    close(pipefd[0]);
    if (err) {
        if (output) *output += args[0] + ": " + std::strerror(err);
        return -1;
    }
    int status;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace ntfsvol
