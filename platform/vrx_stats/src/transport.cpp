// Push gateway client (plain HTTP/1.1 over TCP) and atomic file writer.
#include "transport.h"

#include "vrx_stats.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrx_stats {
namespace {

// Owns one descriptor, with -1 standing for none, and closes it on destruction, so the early
// returns in the functions below leak nothing. Copying is deleted because two owners would close
// the same number twice, and by then another thread could have been given it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Gives up ownership without closing: the caller must close the returned descriptor or hand it
    // to another Fd.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Explicit ASCII ranges keep the answer independent of the locale. Spaces, CR and LF are refused,
// which matters because the accepted text goes unescaped into the Host header.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_v6_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// The limit of five digits keeps v at 99999 or less, so the sum cannot overflow before the range
// test. "00080" passes as 80, while "0", "65536" and "+80" are refused.
bool parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

// Rounds down to whole milliseconds, so 1.9 ms left gives 1. A passed deadline gives 0, never a
// negative number, which poll would take as a wait without limit; with 0 it looks once and
// returns.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline: 0, -ETIMEDOUT or -errno.
int wait_fd(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out again on each turn, so a wait interrupted by signals still ends
    // at the same deadline.
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        // An error or hang-up on the descriptor also counts as ready here; the caller's next
        // socket call then reports the actual errno.
        if (n > 0)
            return 0;
        if (n == 0)
            return -ETIMEDOUT;
        if (errno != EINTR)
            return -errno;
    }
}

// Tries a single address. The socket is non-blocking so that the deadline can bound the connect,
// and out is changed only on success, so a failed try leaves the caller's Fd as it was.
int connect_one(const addrinfo *ai, Clock::time_point deadline, Fd &out) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0)
        return -errno;
    // In the returns below, -errno is computed before fd's destructor runs, so the close cannot
    // disturb the reported error.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return -errno;
        if (int rc = wait_fd(fd.get(), POLLOUT, deadline))
            return rc;
        // Becoming writable only says that the pending connect has ended. SO_ERROR says how: 0 for
        // connected, or for example ECONNREFUSED, which is returned negated.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            return -errno;
        if (so_error != 0)
            return -so_error;
    }
    out.reset(fd.release());
    return 0;
}

int send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error;
        // without it SIGPIPE would by default end the whole process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // A send may take only part of the data; dropping that part lets the next turn go on
            // from the first unsent byte.
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return -errno;
        if (int rc = wait_fd(fd, POLLOUT, deadline))
            return rc;
    }
    return 0;
}

// Reads until the end of the response head, end of stream or the cap.
int read_head(int fd, std::string &head, Clock::time_point deadline) {
    // The cap is tested before each read, so the head can pass it by part of one buffer: 8191
    // bytes plus a read of 1024 makes 9215. The search covers the whole head each time, which
    // finds a blank line split between two reads.
    constexpr size_t cap = 8192;
    char buf[1024];
    while (head.size() < cap && head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            head.append(buf, static_cast<size_t>(n));
            continue;
        }
        // End of stream is no error here, even with an empty or partial head; http_post judges
        // what arrived.
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -errno;
        if (int rc = wait_fd(fd, POLLIN, deadline))
            return rc;
    }
    return 0;
}

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// A name lookup on a thread of its own: the C library's has no time limit.
// A lookup that outlives its caller's deadline finishes alone and frees what
// it found.
struct Lookup {
    // Guards done, rc and res, which the lookup thread writes and resolve reads.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo *res = nullptr;
    // Runs when the last of the two holders, resolve and its thread, lets go. The list is still
    // here only if resolve did not take it, as after a timeout.
    ~Lookup() {
        if (res)
            ::freeaddrinfo(res);
    }
};

// Tries the host as a literal address first, on the calling thread, and starts a lookup thread
// only when that fails. On success out owns the address list; on failure error holds the message.
int resolve(const Gateway &gw, Clock::time_point deadline, AddrList &out, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo *res = nullptr;
    if (::getaddrinfo(gw.host.c_str(), gw.port.c_str(), &hints, &res) == 0) {
        out.reset(res);
        return 0;
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        // The thread gets its own copies of host and port and a share of the Lookup, because after
        // a timeout it runs on when gw and this stack frame may be gone.
        std::thread([lookup, host = gw.host, port = gw.port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo *found = nullptr;
            int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
            // Locked only after the lookup has returned. The waiter has to take this mutex again
            // to report its timeout, so holding it during getaddrinfo would defeat the deadline.
            std::lock_guard lk(lookup->mu);
            lookup->rc = rc;
            lookup->res = found;
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        error = "cannot resolve " + gw.host + ": no thread for the lookup";
        return -EAGAIN;
    }
    // Declared after lookup and therefore destroyed before it: the mutex is unlocked before this
    // function's share, possibly the last one, is dropped.
    std::unique_lock lk(lookup->mu);
    // Testing done covers both a spurious wake-up and a thread that finished before the wait
    // began.
    if (!lookup->cv.wait_until(lk, deadline, [&] { return lookup->done; })) {
        error = "cannot resolve " + gw.host + ": timed out";
        return -ETIMEDOUT;
    }
    if (lookup->rc != 0) {
        error = std::string("cannot resolve ") + gw.host + ": " + ::gai_strerror(lookup->rc);
        return -EHOSTUNREACH;
    }
    // Takes the list out and leaves null behind, so that ~Lookup does not free what out now owns.
    out.reset(std::exchange(lookup->res, nullptr));
    return 0;
}

// The gateway's status line, cut short and made printable for the log.
std::string printable_line(std::string_view s) {
    s = s.substr(0, s.find("\r\n"));
    s = s.substr(0, 120);
    std::string out;
    for (char c : s)
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

const char *kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
    }
}

// "not replacing <target> (where <path> leads): <why>".
std::string not_replacing(const std::string &target, const std::string &path, const std::string &why) {
    return "not replacing " + target + (target == path ? "" : " (where " + path + " leads)") + ": " + why;
}

// The kind rule on the file st describes: 0, or the refusal and why.
int kind_refusal(const struct stat &st, std::string &why) {
    // The exported rule is used here too, so a caller of that function and the writer reach the
    // same verdict. It gives -EMLINK only for regular files, hence the separate text with the link
    // count.
    const int rc = vrx_prometheus_file_kind_check(st.st_mode, st.st_nlink);
    if (rc != 0)
        why = rc == -EMLINK ? "a file with " + std::to_string(st.st_nlink) + " links" : kind_of(st.st_mode);
    return rc;
}

// The name the metrics file is renamed onto: `path`, or where its symbolic
// links lead, when that is a new name or a regular file of one link. A
// rename onto anything else would destroy it (a device, FIFO or socket
// turned into a regular file) or split it (a hard link broken).
int rename_target(const std::string &path, std::string &target, std::string &error) {
    constexpr int max_links = 40;
    target = path;
    auto refuse = [&](const std::string &why, int rc) {
        error = not_replacing(target, path, why);
        return rc;
    };
    // Up to 40 links are followed: a target that is still a link when links has reached 40 ends
    // the walk with -ELOOP, so a cycle cannot hold the loop.
    for (int links = 0;; ++links) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0) {
            // errno is saved first because building the message may change it.
            const int err = errno;
            if (err == ENOENT)
                return 0;  // a new name; a missing directory fails the create
            return refuse(std::strerror(err), -err);
        }
        if (!S_ISLNK(st.st_mode)) {
            std::string why;
            const int rc = kind_refusal(st, why);
            return rc == 0 ? 0 : refuse(why, rc);
        }
        if (links == max_links)
            return refuse(std::strerror(ELOOP), -ELOOP);
        char buf[4096];
        ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
        if (n < 0) {
            const int err = errno;
            return refuse(std::strerror(err), -err);
        }
        // readlink cuts a long result without saying so and adds no terminator. A completely
        // filled buffer may thus be a cut name and is refused, and the length comes from n.
        if (static_cast<size_t>(n) >= sizeof buf || n == 0)
            return refuse("an unusable symbolic link", -ENAMETOOLONG);
        std::string_view to(buf, static_cast<size_t>(n));
        // A relative link is relative to the directory that holds it.
        size_t slash = target.rfind('/');
        // With target "/var/m/cur", a link to "data/out" gives "/var/m/data/out", and one to
        // "/srv/out" replaces the whole name. Parts such as ".." are left for the kernel to
        // resolve.
        if (to.front() == '/' || slash == std::string::npos)
            target = to;
        else
            target = target.substr(0, slash + 1) + std::string(to);
    }
}

// Whether the file is still to be replaced, just before the rename: path
// leads to target still, the folder there is the one held open (dirfd),
// the file named leaf in it passes the kind rule, and check passes it.
int still_replaceable(const std::string &path, const std::string &target, const std::string &dir, int dirfd,
                      const std::string &leaf, vrx_prometheus_file_check check, std::string &error) {
    // -EAGAIN is the code on which write_file_atomic starts over with a fresh walk of the links.
    auto moved = [&] {
        error = "not replacing " + path + ": it leads elsewhere since the write began";
        return -EAGAIN;
    };
    std::string again;
    if (int rc = rename_target(path, again, error))
        return rc;
    struct stat held, now;
    // Equal names are not enough, since a folder can be renamed and another put in its place.
    // Device and inode number together show whether dir still names the folder held in dirfd.
    if (again != target || ::fstat(dirfd, &held) != 0 || ::stat(dir.c_str(), &now) != 0 || held.st_dev != now.st_dev ||
        held.st_ino != now.st_ino)
        return moved();
    std::string why;
    int rc = 0;
    // A missing leaf leaves rc at 0, as a new name may be created. The link itself is looked at,
    // not what it leads to, because the rename would replace the link.
    if (::fstatat(dirfd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            rc = -errno;
            why = std::strerror(-rc);
        }
    } else if (S_ISLNK(now.st_mode)) {
        return moved();
    } else {
        rc = kind_refusal(now, why);
    }
    // The caller's check comes last, after the kind rule has passed, and is also called when leaf
    // does not exist yet.
    if (rc == 0 && check) {
        char text[512] = "";
        if ((rc = check(dirfd, leaf.c_str(), target.c_str(), text, sizeof text)) != 0) {
            // A check that writes no text is reported as "refused", and a positive result becomes
            // -EINVAL, so this function returns only 0 or a negative value.
            why = text[0] ? text : "refused";
            rc = rc < 0 ? rc : -EINVAL;
        }
    }
    if (rc != 0)
        error = not_replacing(target, path, why);
    return rc;
}

}  // namespace

// Fills gw only after both parts have passed, so a refused text leaves it unchanged. "[::1]:9091"
// gives host "::1", port "9091" and the authority with its brackets.
bool parse_gateway(std::string_view text, Gateway &gw) {
    std::string_view host, port;
    if (text.starts_with('[')) {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.empty() || host.find(':') == std::string_view::npos)
            return false;
        for (char c : host)
            if (!is_v6_char(c))
                return false;
    } else {
        size_t colon = text.find(':');
        // A second colon is refused because in an address such as "::1:9091" the port could not be
        // told from the address; IPv6 needs the brackets.
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.empty())
            return false;
        for (char c : host)
            if (!is_host_char(c))
                return false;
    }
    if (!parse_port(port))
        return false;
    gw.host = host;
    gw.port = port;
    gw.authority = text;
    return true;
}

std::string push_path(std::string_view job) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "/metrics/job/";
    for (char c : job) {
        // Made unsigned so that the shift below gives an index from 0 to 15 even for bytes above
        // 0x7f. A slash (0x2F) becomes "%2F", which keeps the job a single path segment: "a b/c"
        // ends as "a%20b%2Fc".
        auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// Resolves, connects, sends and reads the response head under one shared deadline, each step
// returning its own error. The response body is not interpreted.
int http_post(const Gateway &gw, const std::string &path, std::string_view body, Clock::time_point deadline,
              std::string &error) {
    AddrList list(nullptr, ::freeaddrinfo);
    if (int rc = resolve(gw, deadline, list, error))
        return rc;

    Fd fd;
    // Stays in force only if the address list is empty.
    int rc = -EHOSTUNREACH;
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        rc = connect_one(ai, deadline, fd);
        // A refused or unreachable address leads on to the next one. A timeout ends the loop,
        // since the deadline is shared and no time is left for the others.
        if (rc == 0 || rc == -ETIMEDOUT)
            break;
    }
    if (rc != 0) {
        error = std::string("cannot connect: ") + std::strerror(-rc);
        return rc;
    }

    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + gw.authority +
                          "\r\nUser-Agent: vrx_stats/11"
                          "\r\nContent-Type: application/openmetrics-text; version=1.0.0; charset=utf-8"
                          "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    request += body;
    std::string head;
    if ((rc = send_all(fd.get(), request, deadline)) != 0 || (rc = read_head(fd.get(), head, deadline)) != 0) {
        error = std::string("exchange failed: ") + std::strerror(-rc);
        return rc;
    }
    // "HTTP/1.x NNN ..."
    if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') {
        // The shortest accepted head is 12 characters, as in "HTTP/1.1 200", which is what makes
        // the indexes 8 to 11 used here and below valid.
        error = head.empty() ? "connection closed without a response" : "bad response: " + printable_line(head);
        return -EPROTO;
    }
    // Wants a 2 and two more digits: "204" passes, "301" fails, so redirects are reported and not
    // followed.
    if (head[9] != '2' || head[10] < '0' || head[10] > '9' || head[11] < '0' || head[11] > '9') {
        error = "gateway answered " + printable_line(head.substr(9));
        return -EREMOTEIO;
    }
    return 0;
}

mode_t new_file_mode() {
    // The umask read without setting it: umask() would, for every thread.
    mode_t mask = 022;
    // If the file cannot be opened or has no such line, the mask stays 022 and the result is 0644.
    // The "e" keeps the descriptor from passing to an executed program.
    if (std::FILE *f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "Umask:", 6) == 0) {
                // The value is octal: a umask of 0027 gives 0666 & ~0027, that is 0640.
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
                break;
            }
        std::fclose(f);
    }
    return 0666 & ~mask;
}

namespace {

// One full attempt: find the target, hold its folder open, write a temporary file there, judge the
// target again and rename. Once the temporary file exists, a failure return removes it first.
int write_once(const std::string &path, std::string_view text, vrx_prometheus_file_check check, mode_t mode,
               std::string &error) {
    // Shared by the threads of the process, so that two concurrent writes do not choose the same
    // temporary name.
    static std::atomic<unsigned> seq{0};
    std::string target;
    if (int rc = rename_target(path, target, error))
        return rc;
    const size_t slash = target.rfind('/');
    // "out.prom" gives ".", "/out.prom" gives "/" and "a/out.prom" gives "a".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    // The leaf is empty when the target ends in a slash. None of these three can name a file to
    // rename onto.
    if (leaf.empty() || leaf == "." || leaf == "..") {
        error = "cannot write " + target + ": " + std::strerror(EISDIR);
        return -EISDIR;
    }
    // O_PATH gives a handle that serves only to anchor the *at calls below, and opening it needs
    // no read permission on the folder.
    Fd dirfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0) {
        const int err = errno;
        error = "cannot write " + target + ": " + std::strerror(err);
        return -err;
    }
    const std::string in_dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string tmp;
    Fd fd;
    // O_EXCL never follows or reuses a stale name; a leftover of a crashed
    // process with the same pid only moves us to the next number.  Private
    // while it is written.
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        tmp = leaf + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(seq++);
        fd.reset(::openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a taken name is worth another number; other errors end the loop with errno intact
        // for the message below.
        if (fd.get() < 0 && errno != EEXIST)
            break;
    }
    if (fd.get() < 0) {
        int err = errno;
        error = "cannot create " + in_dir + tmp + ": " + std::strerror(err);
        return -err;
    }
    int rc = 0;
    while (!text.empty()) {
        ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = n < 0 ? -errno : -EIO;
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    // Set explicitly because the file was created as 0600, and before the rename, so the file
    // never appears under its final name with the wrong mode. fchmod does not apply the umask;
    // mode has to allow for it already.
    if (rc == 0 && ::fchmod(fd.get(), mode) != 0)
        rc = -errno;
    // close can report a write error held back until then, so it is checked before the rename.
    // release() comes first, so the destructor does not close the number again.
    if (rc == 0 && ::close(fd.release()) != 0)
        rc = -errno;
    if (rc != 0) {
        error = "cannot write " + in_dir + tmp + ": " + std::strerror(-rc);
        ::unlinkat(dirfd.get(), tmp.c_str(), 0);
        return rc;
    }
    // Judged just before the rename: the file may have been replaced while
    // the tool ran, and since the write above.
    rc = still_replaceable(path, target, dir, dirfd.get(), leaf, check, error);
    if (rc == 0 && ::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), leaf.c_str()) != 0) {
        rc = -errno;
        error = "cannot write " + target + ": " + std::strerror(-rc);
    }
    if (rc != 0)
        ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    return rc;
}

}  // namespace

// Success is told by the return value alone: error may still hold the message of an earlier
// attempt that was retried.
int write_file_atomic(const std::string &path, std::string_view text, vrx_prometheus_file_check check, mode_t mode,
                      std::string &error) {
    if (path.empty()) {
        error = "empty file name";
        return -EINVAL;
    }
    // A name that led elsewhere while it was written is followed afresh:
    // a link or folder changed meanwhile costs no period's write.
    int rc = -EAGAIN;
    // rc starts as -EAGAIN to enter the loop. Other results, success included, end it at once, and
    // after three attempts -EAGAIN itself is returned.
    for (int attempt = 0; attempt < 3 && rc == -EAGAIN; ++attempt)
        rc = write_once(path, text, check, mode, error);
    return rc;
}

}  // namespace vrx_stats

// Takes the mode and link count of the name itself, as lstat gives them: a symbolic link falls to
// the default and is refused, so callers must deal with links first.
extern "C" int vrx_prometheus_file_kind_check(mode_t mode, nlink_t nlink)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return nlink == 1 ? 0 : -EMLINK;
    case S_IFDIR: return -EISDIR;
    default: return -EINVAL;
    }
}
