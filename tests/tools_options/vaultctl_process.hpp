// vaultctl run as a child process: its outputs, its end, and a temporary
// directory to work in.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vaultctl_test {

namespace fs = std::filesystem;

// Holds the raw word from waitpid, so exit_code() and term_signal() must decode it: a child that
// exited with 3 gives 3 and 0, one killed by SIGKILL gives -1 and 9.
struct Outcome {
    int status = -1;
    std::string out, err;
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    int term_signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// The constructor is not explicit, so a bare directory path can stand where Options is expected.
struct Options {
    Options(fs::path dir = fs::current_path()) : cwd(std::move(dir)) {}
    fs::path cwd;
    // Applied after unset_env, so a name in both lists ends up set.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset_env;
    bool stdin_pipe = false;  // else standard input is /dev/null
};

// Owns the process and its pipe ends, hence no copies. Output gathers in seen_ across calls, so
// finish() also returns what wait_for_err() read earlier.
class Child {
public:
    explicit Child(const std::vector<std::string> &args, const Options &o = {})
    {
        int out[2], err[2], in[2] = {-1, -1};
        if (pipe(out) || pipe(err) || (o.stdin_pipe && pipe(in)))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            if (o.stdin_pipe) {
                dup2(in[0], 0);
                // Were this copy of the write end left open, the child would never see the end of
                // its own standard input.
                close(in[1]);
            } else if (int null = open("/dev/null", O_RDONLY); null >= 0) {
                dup2(null, 0);
            }
            // 126 marks a failed chdir and 127 a failed execv. _exit skips the exit handlers and
            // stdio buffers inherited from the test process.
            if (chdir(o.cwd.c_str()))
                _exit(126);
            for (const std::string &k : o.unset_env)
                unsetenv(k.c_str());
            for (const auto &[k, v] : o.env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(VAULTCTL_PATH)};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(VAULTCTL_PATH, argv.data());
            _exit(127);
        }
        // The parent must drop its write ends, or the reads in pump() would never report the end
        // of output.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (o.stdin_pipe) {
            close(in[0]);
            in_ = in[1];
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            finish();
        }
    }
    pid_t pid() const { return pid_; }

    // Writes to the child's standard input; close_stdin ends it.
    void write_stdin(const std::string &text) { (void)!write(in_, text.data(), text.size()); }
    void close_stdin()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }

    // Reads standard error until it holds text (true) or the time is up.
    bool wait_for_err(const std::string &text, int timeout_ms = 20000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Searches everything gathered so far, so text split between two reads, or read by an
        // earlier call, is still found.
        while (seen_.err.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

    // Collects both outputs until the end and waits for the process.
    Outcome finish()
    {
        // A child that reads its input to the end can only finish once this is closed.
        close_stdin();
        // Reading comes before waitpid because a child blocked on a full pipe would never exit.
        // The 30 seconds start anew each round, so they limit silence and not the whole run.
        while (pump(30000)) {
        }
        waitpid(pid_, &seen_.status, 0);
        reaped_ = true;
        return seen_;
    }

    // As finish, but a child still running after limit_ms is killed: the
    // outcome then shows SIGKILL.
    Outcome finish_within(int limit_ms)
    {
        close_stdin();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        auto left = [&] {
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    .count());
        };
        while (left() > 0 && pump(left())) {
        }
        // Both outputs can end while the process still runs, so its exit is polled every 10 ms
        // within the same limit.
        while (waitpid(pid_, &seen_.status, WNOHANG) == 0) {
            if (left() <= 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &seen_.status, 0);
                break;
            }
            usleep(10000);
        }
        reaped_ = true;
        return seen_;
    }

private:
    // One round of reading; false once both outputs have ended (or nothing
    // came in time).
    bool pump(int timeout_ms)
    {
        // poll skips negative descriptors and clears their revents, so a stream that has ended
        // drops out of later rounds.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0)
            return false;
        if (poll(fds, 2, timeout_ms) <= 0)
            return false;
        int *fd[2] = {&out_, &err_};
        std::string *dst[2] = {&seen_.out, &seen_.err};
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, since a closed pipe may report only POLLHUP. Each round takes
            // at most 4096 bytes per stream: 10000 bytes need at least three.
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                *fd[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1, in_ = -1;
    // Keeps the destructor from signalling a pid already waited for, which the system may have
    // reused.
    bool reaped_ = false;
    Outcome seen_;
};

inline Outcome run(const std::vector<std::string> &args, const Options &o = {})
{
    return Child(args, o).finish();
}

class TempDir {
public:
    TempDir()
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/vaultctl-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path &path() const { return path_; }
    fs::path operator/(const std::string &name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, just like an empty one.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the end of the statement, so a child started next sees the
    // text.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace vaultctl_test
