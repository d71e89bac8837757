// Starting a measured program with its standard output, and the standard
// error its bench names, redirected: the benches differ only in what they
// keep of the run.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

extern char **environ;

namespace bench {

// Starts args[0] (searched on PATH) with standard output to /dev/null and
// standard error to err_path; its pid, or -1.
inline pid_t spawn_quiet(const std::vector<std::string> &args, const char *err_path = "/dev/null")
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Runs args with both outputs dropped: the seconds it took, or -1 when it
// could not start or did not exit with status 0.
inline double timed(const std::vector<std::string> &args)
{
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = spawn_quiet(args);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) < 0)
        status = -1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// timed, a failure ending the bench with the command line on standard error.
inline double timed_or_exit(const std::vector<std::string> &args)
{
    const double t = timed(args);
    if (t < 0) {
        std::string line;
        for (const std::string &a : args)
            line += " " + a;
        std::fprintf(stderr, "failed:%s\n", line.c_str());
        std::exit(1);
    }
    return t;
}

}  // namespace bench
