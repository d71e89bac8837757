/*
 * Exercises a registry's two exporters, the periodic push to an HTTP gateway and the periodic
 * rewrite of a file, against real sockets and real folders. The push tests start a Gateway thread
 * on loopback, let pushes arrive and read them back as snapshots taken under its mutex. The file
 * tests change links, folders or file kinds between the write made at the start and the last one
 * made by the stop, then compare what is left on disk. The recording file check keeps its answer
 * and its log in one global, which has to be reset between phases. Both exporters follow the same
 * order: start, stop, and only then a new start.
 */
#include "support/file_kinds.h"
#include "support/temp_dir.h"
#include "openmetrics.h"
#include "stats_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Request {
    std::string head;  // request line and headers
    std::string body;
};

// A push gateway on 127.0.0.1 with an OS-chosen port. It answers every
// request with `status`, or not at all when `silent`.
class Gateway {
public:
    // A failed socket setup is recorded as a test failure but does not throw, so the thread still
    // starts and the destructor can join it.
    Gateway() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // sin_port is still 0, so the kernel picks a free port; getsockname reads it back for
        // address().
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "listener: " << std::strerror(errno);
        port_ = ntohs(a.sin_port);
        // Started last, once the socket listens and port_ is known. A connection made before the
        // thread first polls waits in the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: serve() uses fd_ until it sees done_, so the descriptor may be closed
    // only after the join. An idle thread notices the flag within one 20 ms poll.
    ~Gateway() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Atomic because the test thread changes and reads these while serve() runs; mu_ guards only
    // requests_.
    std::atomic<int> status{200};
    std::atomic<bool> silent{false};
    std::atomic<int> accepted{0};

    // Waits until at least n requests arrived; returns all of them.
    std::vector<Request> wait_for(size_t n, std::chrono::milliseconds limit = 10s) {
        // Returns a copy, so the caller can look at it without the lock. When the limit passes it
        // returns what has arrived, which may be fewer than n, so callers check the size. With n =
        // 0 the condition holds at once and the call is a plain snapshot.
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
        return requests_;
    }

private:
    void serve() {
        std::vector<int> held;  // silent mode keeps connections open unanswered
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            // The short time-out is what lets the loop look at done_ again when nobody connects.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            accepted++;
            // A silent connection is counted in accepted but never read or recorded, so wait_for()
            // cannot see it. It stays open because a close would give the client an end of stream
            // instead of a time-out.
            if (silent) {
                held.push_back(c);
                continue;
            }
            // Recorded before the reply, so a push that returned is always seen.
            {
                // The lock is held while the request is read, so a snapshot taken meanwhile waits
                // for that request instead of missing it.
                std::lock_guard lk(mu_);
                requests_.push_back(read_request(c));
                cv_.notify_all();
            }
            // status is read after the request was recorded and waiters were woken, so a test that
            // changes it on waking may still alter the reply to that last request.
            std::string reply = "HTTP/1.1 " + std::to_string(status.load()) +
                                " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
        // Held connections are closed only when the gateway shuts down.
        for (int c : held)
            ::close(c);
    }

    // Reads until the head and the announced body are complete, or until the peer closes, an error
    // occurs or one recv waits five seconds. What has arrived by then is returned as it is.
    static Request read_request(int c) {
        std::string data;
        char buf[4096];
        // npos means that the length is still unknown and keeps the loop going until the head is
        // complete.
        size_t need = std::string::npos;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (data.size() < need) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            data.append(buf, static_cast<size_t>(n));
            size_t end = data.find("\r\n\r\n");
            // Done once, when the blank line first shows up. With the blank line at offset 100 and
            // a Content-Length of 30, need becomes 100 + 4 + 30 = 134 bytes.
            if (need == std::string::npos && end != std::string::npos) {
                size_t cl = data.find("Content-Length: ");
                // The header name with its colon and space is 16 characters long, and stoul stops
                // at the carriage return. A match past the blank line belongs to the body, and
                // npos is never below end, so both count as length 0.
                size_t len = cl < end ? std::stoul(data.substr(cl + 16)) : 0;
                need = end + 4 + len;
            }
        }
        size_t end = data.find("\r\n\r\n");
        // Without a blank line, all that was read is handed back as the head, with an empty body.
        if (end == std::string::npos)
            return {data, {}};
        // The head keeps the line end of its last header, so a search for "\r\nHost: ...\r\n"
        // succeeds even when that header comes last.
        return {data.substr(0, end + 2), data.substr(end + 4)};
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
uint16_t closed_port() {
    // The kernel assigns a free port, getsockname tells which one, and closing the socket leaves
    // no listener there, so a connect is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

using vault_test::TempDir;

std::string slurp(const fs::path &p) {
    // A file that cannot be opened gives an empty string, which parse_openmetrics rejects, so
    // polling loops can call this before the file exists.
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(VrxStatsPush, DeliversOpenMetricsToTheJobPath) {
    Gateway gw;
    Registry reg = make_registry();
    vrx_stats_metric *c = vrx_stats_counter_new(reg.get(), "vault_items", "Items.", nullptr, 0);
    vrx_stats_enable_builtin(reg.get());
    const std::string addr = gw.address();
    // The job name holds a space and a slash, both of which have to be percent-encoded to stay one
    // path segment: "vault ctl/1" becomes "vault%20ctl%2F1". The period is 20 ms.
    const vrx_prometheus_push params{addr.c_str(), "vault ctl/1", 20};
    ASSERT_EQ(vrx_prometheus_start_push(reg.get(), &params), 0);

    // A second request proves that pushes repeat; the first alone could be the one made at the
    // start.
    std::vector<Request> got = gw.wait_for(2);
    ASSERT_GE(got.size(), 2u) << "periodic pushes";
    const Request &r = got[0];
    EXPECT_TRUE(r.head.starts_with("POST /metrics/job/vault%20ctl%2F1 HTTP/1.1\r\n")) << r.head;
    EXPECT_NE(r.head.find("\r\nHost: " + addr + "\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("\r\nContent-Type: application/openmetrics-text; version=1.0.0"), std::string::npos);
    OpenMetrics om = parse_openmetrics(r.body);
    ASSERT_TRUE(om.ok) << om.error << "\n" << r.body;
    EXPECT_EQ(om.samples.count("vault_items_total"), 1u);
    EXPECT_EQ(om.samples.count("process_open_fds"), 1u);

    // The new value must be in the last request whether or not a periodic push carried it first.
    vrx_stats_counter_add(c, 42);
    vrx_prometheus_stop(reg.get());
    // No waiting is needed: stop returns after the final push, and the gateway records a request
    // before it replies.
    got = gw.wait_for(0);
    const size_t after_stop = got.size();
    EXPECT_EQ(parse_openmetrics(got.back().body).samples["vault_items_total"], 42) << "final push on stop";
    // Three periods of 20 ms, enough for a push that was still scheduled to show up.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(gw.wait_for(0).size(), after_stop) << "no push after stop";
}

// A run of failures is logged at its first failure, and the first success after it is logged once.
// The sequence 500, 200, 503 therefore gives two "failed" messages and one "works again".
TEST(VrxStatsPush, FailureStreakIsLoggedOnceAndRetried) {
    Gateway gw;
    // Set before the start, so that the very first push is refused as well.
    gw.status = 500;
    Registry reg = make_registry();
    const std::string addr = gw.address();
    const vrx_prometheus_push params{addr.c_str(), "vaultctl", 20};
    testing::internal::CaptureStderr();
    ASSERT_EQ(vrx_prometheus_start_push(reg.get(), &params), 0) << "a refusing gateway is no start failure";
    // Several refusals in a row, so that logging each one would break the counts below.
    gw.wait_for(3);
    gw.status = 200;
    // Counted after the status change, so request n + 1 is sure to get the new status. The gateway
    // serves one connection at a time, so once request n + 2 is recorded, the reply to n + 1 has
    // been sent.
    size_t n = gw.wait_for(0).size();
    gw.wait_for(n + 2);
    gw.status = 503;
    n = gw.wait_for(0).size();
    gw.wait_for(n + 2);
    // The final push is refused with 503 too. It belongs to the running streak and must add no
    // message, which is why the capture ends only after the stop.
    vrx_prometheus_stop(reg.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "failed"), 2u) << err;
    EXPECT_EQ(count(err, "gateway answered 500"), 1u) << err;
    EXPECT_EQ(count(err, "gateway answered 503"), 1u) << err;
    EXPECT_EQ(count(err, "works again"), 1u) << err;
}

TEST(VrxStatsPush, UnreachableOrSilentGatewayIsNotFatal) {
    // Nothing listening: refused at once.
    {
        Registry reg = make_registry();
        const std::string addr = "127.0.0.1:" + std::to_string(closed_port());
        const vrx_prometheus_push params{addr.c_str(), "vaultctl", 10};
        testing::internal::CaptureStderr();
        ASSERT_EQ(vrx_prometheus_start_push(reg.get(), &params), 0);
        // Room for several pushes at a period of 10 ms, all refused, of which only the first may
        // be logged.
        std::this_thread::sleep_for(50ms);
        vrx_prometheus_stop(reg.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(err, "failed"), 1u) << err;
        EXPECT_NE(err.find("cannot connect"), std::string::npos) << err;
    }
    // Accepts but never answers: stop comes while a push waits for its
    // answer, and the push time-out (one second at this period) bounds the
    // wait for it and the final push together.
    {
        Gateway gw;
        // Set before the start, so that no push is ever answered.
        gw.silent = true;
        Registry reg = make_registry();
        const std::string addr = gw.address();
        const vrx_prometheus_push params{addr.c_str(), "vaultctl", 0};
        testing::internal::CaptureStderr();
        ASSERT_EQ(vrx_prometheus_start_push(reg.get(), &params), 0);
        // Waits up to five seconds (500 times 10 ms) for a connection. It watches accepted because
        // silent connections never reach requests_.
        for (int i = 0; i < 500 && gw.accepted == 0; i++)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(gw.accepted.load(), 0);
        const auto t0 = std::chrono::steady_clock::now();
        vrx_prometheus_stop(reg.get());
        const auto took = std::chrono::steady_clock::now() - t0;
        const std::string err = testing::internal::GetCapturedStderr();
        // One shared time-out of a second plus 600 ms of slack. Two time-outs in a row, one for
        // the waiting push and one for the final push, would take about two seconds and fail here.
        EXPECT_LT(took, 1600ms);
        EXPECT_NE(err.find("timed out"), std::string::npos) << err;
    }
}

TEST(VrxStatsPush, BadParametersFail) {
    Registry reg = make_registry();
    const char *bad[] = {"",          "host",        "host:",      ":9091",        "host:0",
                         "host:65536", "host:91x",   "host:+91",   "host:9091:1",  "a b:9091",
                         "http://h:1", "[::1",       "[::1]9091",  "[]:9091",      "[zz::1]:9091",
                         "[127.0.0.1]:1", "h/x:1"};
    for (const char *g : bad) {
        const vrx_prometheus_push params{g, "vaultctl", 0};
        EXPECT_NE(vrx_prometheus_start_push(reg.get(), &params), 0) << g;
    }
    // The other members are valid in each of these, so only the missing gateway, the missing job
    // or the empty job can cause the refusal.
    const vrx_prometheus_push no_gateway{nullptr, "vaultctl", 0};
    const vrx_prometheus_push no_job{"127.0.0.1:1", nullptr, 0};
    const vrx_prometheus_push empty_job{"127.0.0.1:1", "", 0};
    for (const auto *p : {&no_gateway, &no_job, &empty_job})
        EXPECT_NE(vrx_prometheus_start_push(reg.get(), p), 0);
    EXPECT_NE(vrx_prometheus_start_push(reg.get(), nullptr), 0);
    EXPECT_NE(vrx_prometheus_start_push(nullptr, &no_job), 0);

    // Well-formed addresses start (nothing listens there; the failure is only logged).
    const std::string port = std::to_string(closed_port());
    // The capture only keeps the expected connection failures out of the test output; the text is
    // thrown away below.
    testing::internal::CaptureStderr();
    for (const std::string &g : {"127.0.0.1:" + port, "[::1]:" + port, "localhost:" + port}) {
        const vrx_prometheus_push params{g.c_str(), "vaultctl", 0};
        // Success here also shows that none of the refused starts above left an exporter running,
        // since that would give -EBUSY.
        EXPECT_EQ(vrx_prometheus_start_push(reg.get(), &params), 0) << g;
        // Needed in every round: the same registry refuses a new start while the last one still
        // runs.
        vrx_prometheus_stop(reg.get());
    }
    testing::internal::GetCapturedStderr();
}

TEST(VrxStatsPush, StartStopLifecycle) {
    // Declared before the registry, so it is destroyed after it and still answers the final push
    // if an assertion ends the test early.
    Gateway gw;
    const std::string addr = gw.address();
    const vrx_prometheus_push params{addr.c_str(), "vaultctl", 10};
    Registry reg = make_registry();
    vrx_prometheus_stop(reg.get());  // nothing running
    vrx_prometheus_stop(nullptr);
    ASSERT_EQ(vrx_prometheus_start_push(reg.get(), &params), 0);
    // A registry runs one exporter at a time, of either kind: with a push running, a second push
    // and a metrics file are both refused.
    EXPECT_EQ(vrx_prometheus_start_push(reg.get(), &params), -EBUSY);
    TempDir dir;
    EXPECT_EQ(vrx_prometheus_start_logging(reg.get(), (dir.path() / "m").c_str(), 10), -EBUSY);
    vrx_prometheus_stop(reg.get());
    vrx_prometheus_stop(reg.get());
    // Taken after the stop, when no push is running, so any request beyond n comes from the
    // restarted exporter.
    const size_t n = gw.wait_for(0).size();
    ASSERT_EQ(vrx_prometheus_start_push(reg.get(), &params), 0) << "restart after stop";
    reg.reset();  // free without stop: joins after a final push
    EXPECT_GT(gw.wait_for(n + 1).size(), n);
    vrx_prometheus_free(nullptr);
}

TEST(VrxStatsFile, RewritesAnOpenMetricsFileAtomically) {
    TempDir dir;
    const fs::path file = dir.path() / "metrics.prom";
    Registry reg = make_registry();
    vrx_stats_metric *g = vrx_stats_gauge_new(reg.get(), "vault_queue", "Queue depth.", nullptr, 0);
    vrx_stats_enable_builtin(reg.get());
    vrx_stats_gauge_set(g, 7);
    // A period of 10 ms, so the rewrite awaited below comes soon.
    ASSERT_EQ(vrx_prometheus_start_logging(reg.get(), file.c_str(), 10), 0);

    OpenMetrics om = parse_openmetrics(slurp(file));  // written before start returns
    ASSERT_TRUE(om.ok) << om.error;
    EXPECT_EQ(om.samples["vault_queue"], 7);
    EXPECT_EQ(om.types["process_cpu_seconds"], "counter");

    vrx_stats_gauge_set(g, 8);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // Polls until a periodic write brings the 8, for at most ten seconds; the checks below then
    // report the failure if it never came.
    while (parse_openmetrics(slurp(file)).samples["vault_queue"] != 8 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    om = parse_openmetrics(slurp(file));
    ASSERT_TRUE(om.ok) << om.error;  // every read sees a whole file
    EXPECT_EQ(om.samples["vault_queue"], 8) << "rewritten every period";

    // The 9 has to be in the file once stop returns, even if no period ended in between.
    vrx_stats_gauge_set(g, 9);
    vrx_prometheus_stop(reg.get());
    EXPECT_EQ(parse_openmetrics(slurp(file)).samples["vault_queue"], 9) << "final write on stop";
    std::vector<fs::path> left;
    // The folder was empty at first, so any name besides the metrics file would be a leftover.
    for (const auto &e : fs::directory_iterator(dir.path()))
        left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{file}) << "no temporary files left behind";
}

// What the file check is handed and what its answer does: it runs before
// every write (the first, each period's, the last) on the file in the
// folder where the links then lead, held open; a refusal fails the start
// with nothing made, and later leaves the file as it is, saying why.
struct CheckSeen {
    std::mutex mu;
    int refuse = 0;          // the answer, 0 to let the write go on
    std::string why;         // the refusal's text
    std::vector<std::string> seen;  // "<folder's inode> <name> <path>"
    std::function<void()> before_answer;  // run inside the check
};
// The check function takes no user pointer, so what it answers and records has to live in a
// global.
CheckSeen check_seen;

int recording_check(int dirfd, const char *name, const char *path, char *why, size_t why_size) {
    std::lock_guard lk(check_seen.mu);
    // The inode identifies the open folder itself, whatever its path leads to by now, and can be
    // compared with inode_of().
    struct stat st{};
    ::fstat(dirfd, &st);
    check_seen.seen.push_back(std::to_string(st.st_ino) + " " + name + " " + path);
    // Runs with mu held, so the hook must not call reset_check() or lock mu again: the mutex is
    // not recursive.
    if (check_seen.before_answer)
        check_seen.before_answer();
    // Cut to why_size if needed. The text is written even when the answer is 0.
    std::snprintf(why, why_size, "%s", check_seen.why.c_str());
    return check_seen.refuse;
}

// Starts a new phase: sets the next answer and forgets earlier calls, so that seen lists only the
// calls made from here on. It also drops the hook, which may refer to locals of the test that set
// it.
void reset_check(int refuse = 0, std::string why = {}) {
    std::lock_guard lk(check_seen.mu);
    check_seen.refuse = refuse;
    check_seen.why = std::move(why);
    check_seen.seen.clear();
    check_seen.before_answer = nullptr;
}

std::string inode_of(const fs::path &p) {
    // stat follows symbolic links, so this gives the inode of the folder or file a path leads to.
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::to_string(st.st_ino);
}

TEST(VrxStatsFile, EveryWritePassesTheFileCheckInTheFolderTheLinksLeadTo) {
    TempDir dir;
    fs::create_directory(dir / "d");
    fs::create_directory(dir / "e");
    const fs::path file = dir / "m.prom";
    // The target is relative to the link's own folder and does not exist yet; a successful first
    // write creates it.
    fs::create_symlink("d/first", file);
    Registry reg = make_registry();
    vrx_prometheus_set_file_check(reg.get(), recording_check);
    reset_check(-EINVAL, "it is volume 1 of the archive itself");
    // A period of one hour leaves only the write at the start and the one at the stop, so the list
    // of recorded calls is exact.
    EXPECT_EQ(vrx_prometheus_start_logging(reg.get(), file.c_str(), 3600000), -EINVAL);
    EXPECT_FALSE(fs::exists(dir / "d/first"));
    // The check gets the folder the link leads to, the last name in it and the resolved path, not
    // the name the caller gave.
    EXPECT_EQ(check_seen.seen, std::vector<std::string>{inode_of(dir / "d") + " first " + (dir / "d/first").string()});

    reset_check();
    ASSERT_EQ(vrx_prometheus_start_logging(reg.get(), file.c_str(), 3600000), 0);
    EXPECT_TRUE(parse_openmetrics(slurp(dir / "d/first")).ok);
    // The link moved to another file, in another folder: judged there.
    fs::remove(file);
    fs::create_symlink("e/second", file);
    // This content has to survive the stop, whose write is refused.
    std::ofstream(dir / "e/second") << "a volume now";
    reset_check(-EINVAL, "it is volume 1 of the archive itself");
    ::testing::internal::CaptureStderr();
    // stop has no result to report the refusal with, so the captured message is the evidence.
    vrx_prometheus_stop(reg.get());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(dir / "e/second"), "a volume now");
    EXPECT_EQ(check_seen.seen, std::vector<std::string>{inode_of(dir / "e") + " second " + (dir / "e/second").string()});
    EXPECT_NE(err.find("not replacing " + (dir / "e/second").string() + " (where " + file.string() +
                       " leads): it is volume 1 of the archive itself"),
              std::string::npos)
        << err;
    std::vector<std::string> left;
    // Walks the whole tree, as a temporary file could be left in either folder. The names are
    // sorted because directory order is unspecified.
    for (const auto &e : fs::recursive_directory_iterator(dir.path()))
        left.push_back(e.path().lexically_relative(dir.path()).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"d", "d/first", "e", "e/second", "m.prom"})) << "no temporary file left";
    reset_check();
}

// The rename is made in the folder that was judged: a folder swapped while
// the check runs (here by the check itself, just before the rename) cannot
// send it elsewhere.  The new file gets the mode a new file gets.
TEST(VrxStatsFile, AFolderSwappedBeforeTheRenameCannotRedirectIt) {
    TempDir dir;
    fs::create_directory(dir / "d");
    fs::create_directory(dir / "kept");
    // The decoy: a rename that followed the path again after the swap would replace this file.
    std::ofstream(dir / "kept/m.prom") << "an archive's volume";
    const fs::path file = dir / "d/m.prom";
    Registry reg = make_registry();
    vrx_prometheus_set_file_check(reg.get(), recording_check);
    reset_check();
    // A new file's 0666 under mask 027 becomes 0640. The mask is restored right after the start,
    // so the mode expected below must also hold for the final write, made under the old mask.
    const mode_t old_mask = ::umask(027);
    ASSERT_EQ(vrx_prometheus_start_logging(reg.get(), file.c_str(), 3600000), 0);
    ::umask(old_mask);
    {
        std::lock_guard lk(check_seen.mu);
        // From here the path d/m.prom leads to kept/m.prom, while the folder handed to the check
        // is the one now called d.old.
        check_seen.before_answer = [&] {
            fs::rename(dir / "d", dir / "d.old");
            fs::create_directory_symlink("kept", dir / "d");
        };
    }
    // The final write calls the check, and with it the swap.
    vrx_prometheus_stop(reg.get());
    reset_check();
    EXPECT_EQ(slurp(dir / "kept/m.prom"), "an archive's volume");
    EXPECT_TRUE(parse_openmetrics(slurp(dir / "d.old/m.prom")).ok);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "d.old/m.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Exactly one entry, the metrics file: the temporary file is gone from the moved folder too.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "d.old"), fs::directory_iterator{}), 1);
}

TEST(VrxStatsFile, UnwritablePathFails) {
    TempDir dir;
    Registry reg = make_registry();
    const fs::path missing = dir.path() / "no" / "such" / "m.prom";
    EXPECT_EQ(vrx_prometheus_start_logging(reg.get(), missing.c_str(), 0), -ENOENT);
    fs::create_directory(dir.path() / "d");
    EXPECT_NE(vrx_prometheus_start_logging(reg.get(), (dir.path() / "d").c_str(), 0), 0) << "a directory";
    EXPECT_EQ(vrx_prometheus_start_logging(reg.get(), "", 0), -EINVAL);
    EXPECT_EQ(vrx_prometheus_start_logging(reg.get(), nullptr, 0), -EINVAL);
    EXPECT_EQ(vrx_prometheus_start_logging(nullptr, "x", 0), -EINVAL);
    EXPECT_TRUE(fs::is_directory(dir.path() / "d"));
    // Listed before the good start below, which adds a file of its own.
    std::vector<fs::path> left;
    for (const auto &e : fs::directory_iterator(dir.path()))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"d"}) << "failed starts leave no files";
    // After failures a good start still works.
    EXPECT_EQ(vrx_prometheus_start_logging(reg.get(), (dir.path() / "ok").c_str(), 0), 0);
}

// The metrics file is renamed only onto a new name or a regular file of one
// link, named as such or where symbolic links lead (the links stay); any
// other file is refused at the start and keeps its type, links and bytes.
// A block device is judged by its kind alone: no test makes one.
TEST(VrxStatsFile, ReplacesOnlyNewNamesAndRegularFilesOfOneLink) {
    using vault_test::FileKind;
    // The type is judged before the link count: a directory with two links gives -EISDIR, not
    // -EMLINK. A type of 0, which is no known kind, is refused.
    const struct {
        mode_t type;
        nlink_t links;
        int rc;
    } kinds[] = {
        {S_IFREG, 1, 0},         {S_IFREG, 2, -EMLINK},  {S_IFDIR, 2, -EISDIR}, {S_IFIFO, 1, -EINVAL},
        {S_IFSOCK, 1, -EINVAL},  {S_IFCHR, 1, -EINVAL},  {S_IFBLK, 1, -EINVAL}, {0, 1, -EINVAL},
    };
    for (const auto &k : kinds)
        EXPECT_EQ(vrx_prometheus_file_kind_check(k.type | 0644, k.links), k.rc) << std::oct << k.type << " " << k.links;
    const struct {
        FileKind kind;
        int rc;
    } rows[] = {
        {FileKind::new_name, 0},        {FileKind::regular, 0},   {FileKind::symbolic_link, 0},
        {FileKind::hard_link, -EMLINK}, {FileKind::fifo, -EINVAL}, {FileKind::socket, -EINVAL},
        {FileKind::char_device, -EINVAL},
    };
    // Each kind is tried under the given name and again behind a symbolic link, and the result
    // must be the same.
    for (const auto &row : rows)
        for (const bool through_link : {false, true}) {
            SCOPED_TRACE(std::string(vault_test::kind_name(row.kind)) + (through_link ? " behind a symbolic link" : ""));
            TempDir dir;
            const fs::path file = dir / "m.prom";
            if (!vault_test::make_file_of_kind(row.kind, through_link ? dir / "dest" : file)) {
                // Creating a device node takes root, so that row is skipped without it; any other
                // kind that cannot be made fails the test.
                ASSERT_EQ(row.kind, FileKind::char_device) << "only a device node needs root";
                continue;
            }
            if (through_link)
                fs::create_symlink("dest", file);
            const auto before = vault_test::tree_state(dir.path());
            // Resolved before the start, so it names the file that the library is expected to
            // write.
            const fs::path written = vault_test::link_end(file);  // where the links lead
            Registry reg = make_registry();
            vrx_stats_enable_builtin(reg.get());
            EXPECT_EQ(vrx_prometheus_start_logging(reg.get(), file.c_str(), 0), row.rc);
            // Freeing the registry ends the exporter after its last write, so the tree no longer
            // changes when it is read.
            reg.reset();
            auto after = vault_test::tree_state(dir.path());
            if (row.rc != 0) {
                EXPECT_EQ(after, before);
                continue;
            }
            EXPECT_TRUE(parse_openmetrics(slurp(written)).ok) << written;
            struct stat st {};
            // lstat does not follow links, so a symbolic link in place of the written file would
            // show.
            ASSERT_EQ(::lstat(written.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
            // Everything else, the links among it, as it was; no temporary file left.
            auto kept = before;
            // Only the written file may differ, so it is taken out of both states. For a new name
            // it is missing from the earlier one, and the erase does nothing.
            kept.erase(written.filename().string());
            after.erase(written.filename().string());
            EXPECT_EQ(after, kept);
        }
}

// The file can change while the tool runs: every rename looks again, and a
// file that is no longer a regular file of one link is left as it is.
TEST(VrxStatsFile, EveryRenameLooksAgain) {
    using vault_test::FileKind;
    for (const FileKind now : {FileKind::fifo, FileKind::hard_link, FileKind::socket}) {
        SCOPED_TRACE(vault_test::kind_name(now));
        TempDir dir;
        const fs::path file = dir / "m.prom";
        Registry reg = make_registry();
        // With a period of one hour, no periodic write can come between the swap of the file and
        // the stop.
        ASSERT_EQ(vrx_prometheus_start_logging(reg.get(), file.c_str(), 3600 * 1000), 0);
        fs::remove(file);
        ASSERT_TRUE(vault_test::make_file_of_kind(now, file));
        // Taken after the swap, so the comparison below shows that the final write left the new
        // file alone.
        const auto before = vault_test::tree_state(dir.path());
        ::testing::internal::CaptureStderr();
        vrx_prometheus_stop(reg.get());  // the final write
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(vault_test::tree_state(dir.path()), before);
        EXPECT_NE(err.find("not replacing " + file.string() + ": a "), std::string::npos) << err;
    }
}

}  // namespace
