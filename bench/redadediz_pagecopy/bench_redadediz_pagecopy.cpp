// Page copy between two volumes of a RedadEdiz store: the pages of volume 1
// (written first through the backend) cloned on the server to the end of
// volume 0 (the backend's copy job, one
// parent, runs of kRun bytes), next to the copy the archive library makes
// without the hooks (each run read and appended through the file slots), and
// next to raw TCP over 127.0.0.1 moving the same bytes.  The test server
// program runs on cores of its own (it inherits them at its start); its
// SIGUSR1 totals show what data each copy sent.
//
//   bench_redadediz_pagecopy [MiB] [--server-cores LIST] [--client-cores LIST]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_io_redadediz.h"
#include "archive_io_redadediz_pagecopy.h"
#include "support/test_server_program.h"

namespace {

// Both copies and the raw TCP buffers use this size, so the three figures rest on equal pieces. It
// also fits an int, which the comparisons with returned byte counts need.
constexpr uint32_t kRun = 1u << 20;  // bytes per page run
constexpr const char *kUser = "vault-bench", *kStore = "bench";

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "bench_redadediz_pagecopy: %s\n", what.c_str());
    std::exit(1);
}

// Reads a comma-separated list of cores and ranges into set: "2-5,7" gives 2, 3, 4, 5 and 7. The
// set is emptied first, so a list replaces a default and does not add to it. On false the set may
// be partly filled.
bool parse_cores(const char *text, cpu_set_t &set)
{
    CPU_ZERO(&set);
    for (const char *p = text; *p;) {
        char *end = nullptr;
        long a = std::strtol(p, &end, 10), b = a;
        // No digits leave end at p. The upper bound keeps CPU_SET inside the fixed-size set.
        if (end == p || a < 0 || a >= CPU_SETSIZE)
            return false;
        if (*end == '-') {
            p = end + 1;
            b = std::strtol(p, &end, 10);
            if (end == p || b < a || b >= CPU_SETSIZE)
                return false;
        }
        for (long c = a; c <= b; c++)
            CPU_SET(static_cast<int>(c), &set);
        // Anything but a comma after a number leaves p at end, so "6x" is refused by the next
        // test, while a trailing comma as in "6," passes.
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p)
            return false;
    }
    // Empty text skips the loop and is refused here, with no core set.
    return CPU_COUNT(&set) > 0;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sends size bytes through one connection and returns the seconds until the receiver has seen the
// end of the stream.
double raw_tcp(uint64_t size)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left 0, so the kernel picks a free one; getsockname writes it back into addr for
    // the connect below.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) || listen(listener, 1) ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len))
        fail("cannot listen on 127.0.0.1");
    int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sender < 0 || connect(sender, reinterpret_cast<sockaddr *>(&addr), sizeof addr))
        fail("cannot connect to 127.0.0.1");
    // The connect above completes through the listen backlog, which is why one thread can connect
    // first and accept afterwards.
    int receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (receiver < 0)
        fail("cannot accept on 127.0.0.1");
    std::vector<char> out(kRun, 'x'), in(kRun);
    auto start = std::chrono::steady_clock::now();
    // The sender needs a thread of its own: with both ends on one thread, send would block once
    // the socket buffers were full and nobody would be reading.
    std::thread writer([&] {
        for (uint64_t left = size; left;) {
            // send may take fewer bytes than offered, so left falls by what it took. MSG_NOSIGNAL
            // makes a closed peer an error return instead of a SIGPIPE.
            ssize_t n = send(sender, out.data(), std::min<uint64_t>(left, out.size()), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            left -= static_cast<uint64_t>(n);
        }
        // Ends the stream also after a failed send; without it the recv loop would wait forever
        // for its 0.
        shutdown(sender, SHUT_WR);
    });
    uint64_t got = 0;
    for (ssize_t n; (n = recv(receiver, in.data(), in.size(), 0)) > 0;)
        got += static_cast<uint64_t>(n);
    double secs = seconds_since(start);
    writer.join();
    close(receiver), close(sender), close(listener);
    if (got != size)
        fail("raw TCP moved too few bytes");
    return secs;
}

// Returns only an opened file: a failure ends the program, so callers need no check.
ar_io_file *open_file(ar_io_dir *d, const char *name, int flags)
{
    ar_io_file *f = nullptr;
    if (d->open_file(d, name, flags, &f, nullptr) != 0)
        fail(std::string("cannot open ") + name);
    return f;
}

// The backend's copy job on volume 1 into volume 0, run by run, then the
// parents closed and the bytes flushed.
double copy_by_clone(ar_io_dir *d, uint64_t size)
{
    // Opening stays outside the timing, here and in the byte copy.
    ar_io_file *dst = open_file(d, "v.vlt", O_RDWR | O_CREAT);
    redadediz_file *f = to_redadediz_file(dst);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < size; at += kRun) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kRun, size - at));
        // Path and volume number together name the source, the file "v.vlt.1" that write_source
        // made. Source and destination offsets are the same, at.
        copy_pages_frame c{f, "/b/v.vlt", 1, at, len, nullptr};
        if (vrx_co_filejob(dst->owner->pool, copy_pages_job, &c) != static_cast<int>(len))
            fail("clone");
    }
    // Closing the parents and flushing count towards the clone's time, as the flush does for the
    // byte copy.
    close_parents_frame p{f, "/b/v.vlt"};
    if (vrx_co_filejob(dst->owner->pool, close_parents_job, &p) != 0 || dst->sync(dst, 0, nullptr) != 0)
        fail("close parents or flush");
    double secs = seconds_since(start);
    // f is the same file as dst in the backend's own type, so its size is read before dst is
    // closed.
    if (f->size != size || dst->close(dst, nullptr) != 0)
        fail("clone size or close");
    return secs;
}

// What the archive library does without the hooks: each run read from the
// source and appended to the destination.
double copy_by_bytes(ar_io_dir *d, uint64_t size)
{
    ar_io_file *src = open_file(d, "v.vlt.1", O_RDONLY);
    // A destination of its own, so the clone's "v.vlt" is not written over.
    ar_io_file *dst = open_file(d, "w.vlt", O_RDWR | O_CREAT);
    std::vector<char> buf(kRun);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < size; at += kRun) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kRun, size - at));
        // The read comes first in the condition, so buf holds this run before it is written; a
        // short count on either side ends the program.
        if (src->pread(src, buf.data(), len, at, nullptr) != static_cast<int>(len) ||
            dst->pwrite(dst, 0, buf.data(), len, at, nullptr) != static_cast<int>(len))
            fail("byte copy");
    }
    if (dst->sync(dst, 0, nullptr) != 0)
        fail("flush");
    double secs = seconds_since(start);
    if (dst->close(dst, nullptr) != 0 || src->close(src, nullptr) != 0)
        fail("close");
    return secs;
}

// The source volume, written through the backend (as an archive's volumes are).
void write_source(ar_io_dir *d, uint64_t size)
{
    ar_io_file *f = open_file(d, "v.vlt.1", O_RDWR | O_CREAT);
    std::vector<char> buf(kRun);
    // The fixed seed gives the same source bytes every time, and the generator carries on from run
    // to run, so the runs are not copies of one block.
    std::mt19937_64 gen(7);
    for (uint64_t at = 0; at < size; at += kRun) {
        for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
            uint64_t v = gen();
            std::memcpy(&buf[i], &v, 8);
        }
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kRun, size - at));
        if (f->pwrite(f, 0, buf.data(), len, at, nullptr) != static_cast<int>(len))
            fail("source write");
    }
    // Flushed before either copy starts, so that the source's own writing is not left for a timed
    // copy to finish.
    if (f->sync(f, 0, nullptr) != 0 || f->close(f, nullptr) != 0)
        fail("source flush");
}

void print_report(lodestar_test::LoopbackServer &server, const char *after)
{
    for (const std::string &line : server.report())
        if (line.rfind("data jobs", 0) == 0)
            std::printf("  server after %s: %s\n", after, line.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t mib = 1024;
    cpu_set_t server_cores, client_cores;
    parse_cores("6-7", server_cores);
    parse_cores("2-5", client_cores);
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--server-cores" || arg == "--client-cores") {
            // The bounds test comes before ++i, which takes the list as the option's value.
            if (i + 1 >= argc || !parse_cores(argv[++i], arg == "--server-cores" ? server_cores : client_cores))
                fail("cores: a list such as 6,7 or 6-7");
        } else {
            mib = std::strtoull(argv[i], nullptr, 10);
            // Text without leading digits parses as 0, so a mistyped option ends here too. The
            // largest size, 4095 MiB, is 4293918720 bytes.
            if (mib == 0 || mib > 4095)
                fail("usage: [MiB below 4096] [--server-cores LIST] [--client-cores LIST]");
        }
    }
    const uint64_t size = mib << 20;
    std::string password = "bench-" + std::to_string(std::random_device{}());
    // The server inherits the cores it starts on; the client moves off them.
    if (sched_setaffinity(0, sizeof server_cores, &server_cores) != 0)
        fail("server cores");
    lodestar_test::LoopbackServer server(kUser, password, kStore);
    if (server.address().empty())
        fail("the loopback test server did not start");
    // Affinity is set for the calling thread and inherited by threads it starts later, so this
    // comes before the TCP writer and the event loop workers.
    if (sched_setaffinity(0, sizeof client_cores, &client_cores) != 0)
        fail("client cores");

    double tcp = raw_tcp(size), clone = 0, bytes = 0;
    vrx_process p{};
    p.workers = 4;
    // The store calls below run in a coroutine of this event loop; the directory is put before
    // leaving it, and only then is the loop stopped.
    if (vrx_process_init_(&p) != 0 || vrx_process_start(&p, "bench_eventloop") != 0 || vrx_move_to_coroutine(&p) != 0)
        fail("event loop");
    std::string log = "/tmp/bench_redadediz_pagecopy." + std::to_string(getpid()) + ".log";
    ar_io_redadediz_options o{};
    o.host = server.address().c_str();
    o.user = kUser;
    o.password = password.c_str();
    o.store = kStore;
    o.product_version = "bench";
    o.inactivity_timeout_ms = 3600000;
    o.session_log_id = "pagecopy-bench";
    o.log_file = log.c_str();
    o.log_max_size = 64u << 20;
    o.log_rotations = 1;
    ar_io_dir *d = nullptr;
    if (ar_io_open_redadediz_dir(&o, "/b", &d) != 0)
        fail("directory");
    // Must come first: both copies read this volume, and the byte copy opens it without O_CREAT.
    write_source(d, size);
    print_report(server, "writing the source");
    clone = copy_by_clone(d, size);
    print_report(server, "the clone");
    bytes = copy_by_bytes(d, size);
    print_report(server, "the byte copy");
    ar_io_dir_put(d);
    vrx_move_from_coroutine();
    vrx_process_terminate(&p);
    vrx_process_wait(&p);
    vrx_process_fini(&p);
    // Reached only on success; after a failure the log stays in /tmp.
    unlink(log.c_str());

    auto rate = [&](double secs) { return static_cast<double>(mib) / secs; };
    std::printf("%llu MiB in %u KiB runs (indicative figures on a shared machine)\n",
                static_cast<unsigned long long>(mib), kRun >> 10);
    std::printf("  raw TCP over 127.0.0.1   %8.3f s %9.1f MiB/s\n", tcp, rate(tcp));
    std::printf("  copy by clone            %8.3f s %9.1f MiB/s\n", clone, rate(clone));
    std::printf("  copy by reading/writing  %8.3f s %9.1f MiB/s\n", bytes, rate(bytes));
    // Both copies move the same bytes, so the ratio of times is the ratio of speeds: 10 s against
    // 2 s prints 5.0. The goal is only printed and does not change the exit status.
    std::printf("  clone / byte copy speed  %8.1f x (goal >= 5)\n", bytes / clone);
    return 0;
}
