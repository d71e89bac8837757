// vaultioctl run as a process: arguments, environment, standard input, and
// both outputs collected; a run can be watched and signalled mid-way.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vaultioctl_test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
    bool said(const std::string &text) const { return err.find(text) != std::string::npos; }
    bool printed(const std::string &text) const { return out.find(text) != std::string::npos; }
};

struct Options {
    fs::path cwd = fs::current_path();
    std::map<std::string, std::string> env;  // set in the child
    std::string input;                         // standard input (a pipe)
};

// The variables of the stand-ins a run may set; each run starts without them.
inline const char *const standin_env[] = {"CIRRO_STANDIN_ROOT", "CIRRO_STANDIN_FAULTS", "CIRRO_STANDIN_FEATURES"};

class Tool {
public:
    Tool(const std::vector<std::string> &args, const Options &o = {}) : input_(o.input)
    {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                close(fd);
            if (chdir(o.cwd.c_str()))
                _exit(126);
            for (const char *name : standin_env)
                unsetenv(name);
            setenv("TZ", "UTC", 1);
            for (const auto &[k, v] : o.env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(VAULTIOCTL_PATH)};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(VAULTIOCTL_PATH, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        fds_[0] = in[1];
        fds_[1] = out[0];
        fds_[2] = err[0];
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        if (input_.empty())
            close_input();
    }
    ~Tool()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }

    // Pumps input and outputs until standard output holds text (true), or
    // the time is up or the outputs end (false).
    bool wait_for_output(const std::string &text, int seconds = 60)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (r_.out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !pump(200))
                return r_.out.find(text) != std::string::npos;
        }
        return true;
    }

    void kill(int signo) { ::kill(pid_, signo); }

    Outcome finish()
    {
        while (pump(60000)) {
        }
        waitpid(pid_, &r_.status, 0);
        reaped_ = true;
        for (int i = 1; i < 3; ++i)
            if (fds_[i] >= 0)
                close(fds_[i]);
        return r_;
    }

private:
    void close_input()
    {
        if (fds_[0] >= 0)
            close(fds_[0]);
        fds_[0] = -1;
    }

    // One round of waiting (up to timeout_ms): false once both outputs have
    // ended.
    bool pump(int timeout_ms)
    {
        if (fds_[1] < 0 && fds_[2] < 0)
            return false;
        pollfd p[3] = {{fds_[0], POLLOUT, 0}, {fds_[1], POLLIN, 0}, {fds_[2], POLLIN, 0}};
        int ready = poll(p, 3, timeout_ms);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            return true;  // nothing yet
        if (fds_[0] >= 0 && p[0].revents) {
            ssize_t n = write(fds_[0], input_.data() + sent_, input_.size() - sent_);
            if (n > 0)
                sent_ += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN)
                close_input();
            if (sent_ == input_.size())
                close_input();
        }
        std::string *dst[3] = {nullptr, &r_.out, &r_.err};
        for (int i = 1; i < 3; ++i) {
            if (fds_[i] < 0 || !p[i].revents)
                continue;
            char buf[65536];
            ssize_t n = read(fds_[i], buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[3] = {-1, -1, -1};
    std::string input_;
    size_t sent_ = 0;
    Outcome r_;
    bool reaped_ = false;
};

inline Outcome run(const std::vector<std::string> &args, const Options &o = {})
{
    return Tool(args, o).finish();
}

class TempDir {
public:
    explicit TempDir(const std::string &under = "/tmp")
    {
        std::string tmpl = under + "/vaultioctl-test-XXXXXX";
        if (const char *made = mkdtemp(tmpl.data()))
            path_ = made;
    }
    ~TempDir()
    {
        if (!path_.empty())
            fs::remove_all(path_);
    }
    const fs::path &path() const { return path_; }
    fs::path operator/(const std::string &name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Bytes that differ from chunk to chunk and never form a zero block.
inline std::string pattern(size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((x >> 16) | 1);
    }
    return s;
}

// A sparse file of size bytes with the given pieces written at their
// offsets and holes everywhere else.
inline void write_sparse(const fs::path &path, uint64_t size, const std::vector<std::pair<uint64_t, std::string>> &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const auto &[at, bytes] : data)
        if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size()))
            break;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        size = 0;
    close(fd);
}

inline uint64_t allocated(const fs::path &path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

inline bool same_bytes(const fs::path &a, const fs::path &b)
{
    return fs::file_size(a) == fs::file_size(b) && read_file(a) == read_file(b);
}

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace vaultioctl_test
