// vaultctl --put and --get of one large random file on a RedadEdiz store
// served by the loopback test server program, next to the same commands on a
// local directory archive and to raw TCP over 127.0.0.1, all in one run.
//
// RedadEdiz: the file is put into a fresh store (unique data: every chunk
// crosses the wire), then put again as a second item of the same archive
// (duplicate data: only the hashes should cross), then read back with --get.
// The archive's own dedup, compression and encryption stay off so that the
// appliance's dedup is what is measured. The client's own statistics, read
// from its session log, say where the time went.
//
// Rounds are interleaved (TCP, local, RedadEdiz, then again); each figure is
// the best of its rounds. The bytes read back are compared with the source
// once, in the first round, outside the timing.
//
//   bench_redadediz_vaultctl [--size=BYTES[K|M|G]] [--runs=N] [--dir=PATH]
//
// Defaults: 1 GiB, 3 runs, work files under ".".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../spawn_output.h"

#include "support/test_server_program.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1 << 20;
constexpr size_t io_block = 4 * MiB;

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes, or 0 for anything but digits with an optional K, M or G.
uint64_t parse_size(const char *text)
{
    char *end = nullptr;
    uint64_t v = std::strtoull(text, &end, 10);
    if (end == text)
        return 0;
    switch (*end) {
    case 'G': v <<= 30, end++; break;
    case 'M': v <<= 20, end++; break;
    case 'K': v <<= 10, end++; break;
    default: break;
    }
    return *end ? 0 : v;
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Processor seconds (user and system) of a running process, -1 when they
// cannot be read.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces: state is the
    // first, user and system time the 12th and 13th.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string f;
    unsigned long long user = 0, sys = 0;
    for (int i = 1; i <= 11 && fields >> f; i++) {
    }
    if (!(fields >> user >> sys))
        return -1;
    return static_cast<double>(user + sys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct timing {
    double wall, cpu;  // seconds; cpu: the program's user and system time
};

// Runs a program with standard output dropped and standard error kept in
// err_file. A failure throws with what the program said.
timing timed(const std::vector<std::string> &args, const std::string &err_file)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = bench::spawn_quiet(args, err_file.c_str());
    int status = -1;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
        status = -1;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status)) {
        std::string what = "failed (status " + std::to_string(status) + "):";
        for (size_t i = 0; i < args.size(); i++)
            what += " " + (i && args[i - 1] == "--redadediz-password" ? std::string("(password)") : args[i]);
        std::ifstream err(err_file);
        for (std::string line; std::getline(err, line);)
            what += "\n  " + line;
        throw failure(what);
    }
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {secs, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

void write_random_file(const std::string &path, uint64_t size)
{
    // Incompressible bytes, so that nothing gains from compressing them.
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(1);
    std::vector<uint64_t> block(io_block / 8);
    for (uint64_t done = 0; done < size; done += io_block) {
        for (uint64_t &w : block)
            w = gen();
        out.write(reinterpret_cast<const char *>(block.data()),
                  static_cast<std::streamsize>(std::min<uint64_t>(io_block, size - done)));
    }
    if (!out.flush())
        throw failure("cannot write " + path);
}

void check_same(const std::string &expected, const std::string &got, const char *what)
{
    std::ifstream a(expected, std::ios::binary), b(got, std::ios::binary);
    std::vector<char> x(io_block), y(io_block);
    for (;;) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || std::memcmp(x.data(), y.data(), static_cast<size_t>(a.gcount())))
            throw failure(std::string(what) + ": the bytes read back differ from the file put");
        if (a.gcount() == 0)
            return;
    }
}

struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
};

// The same number of bytes through one TCP connection over 127.0.0.1, in
// large writes, from a second thread: what the loopback itself allows.
double tcp_seconds(uint64_t size)
{
    fd_guard listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ||
        listen(listener.fd, 1) || getsockname(listener.fd, reinterpret_cast<sockaddr *>(&addr), &len))
        throw failure("cannot listen on 127.0.0.1");
    fd_guard sender(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sender.fd < 0 || connect(sender.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr))
        throw failure("cannot connect to 127.0.0.1");
    fd_guard receiver(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (receiver.fd < 0)
        throw failure("cannot accept on 127.0.0.1");
    std::vector<char> out(io_block, 'x'), in(io_block);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (uint64_t left = size; left;) {
            ssize_t n = send(sender.fd, out.data(), std::min<uint64_t>(left, out.size()), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            left -= static_cast<uint64_t>(n);
        }
        shutdown(sender.fd, SHUT_WR);
    });
    uint64_t got = 0;
    for (ssize_t n; (n = recv(receiver.fd, in.data(), in.size(), 0)) > 0;)
        got += static_cast<uint64_t>(n);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    if (got != size)
        throw failure("raw TCP moved " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
    return secs;
}

// The test server program on a loopback address of its own (the client's
// ports are fixed: 9387 commands, 9388 data), with one fresh store.
class server {
public:
    static constexpr const char *user = "vault-bench", *store = "bench";

    server()
    {
        std::random_device rd;
        std::mt19937 pick(rd());
        std::uniform_int_distribution<int> octet(1, 254), nibble(0, 15);
        for (int i = 0; i < 24; i++)
            password_ += "0123456789abcdef"[nibble(pick)];
        for (int attempt = 0; attempt < 32 && address_.empty(); attempt++) {
            std::string address = "127." + std::to_string(octet(pick)) + "." + std::to_string(octet(pick)) + "." +
                                  std::to_string(octet(pick));
            process_ = std::make_unique<lodestar_test::ServerProcess>(std::vector<std::string>{
                "--listen", address + ":9387", "--listen", address + ":9388", "--vendor", "Corvane",
                "--identifier", user, "--password", password_, "--store", store});
            if (process_->line(10000).rfind("listening on " + address + ":9387", 0) == 0 &&
                process_->line(10000).rfind("listening on " + address + ":9388", 0) == 0)
                address_ = address;
        }
        if (address_.empty())
            throw failure("the loopback test server did not start");
        // The only child left running: the vaultctl runs are waited for.
        std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
        children >> pid_;
    }
    ~server()
    {
        process_->stop(SIGTERM);
        drain();
    }
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // vaultctl's arguments for the archive on this server's store.
    std::vector<std::string> vaultctl(std::initializer_list<std::string> args) const
    {
        std::vector<std::string> all{VAULTCTL_PATH,         "-q",     "--redadediz",          address_,
                                     "--redadediz-user",    user,     "--redadediz-password", password_,
                                     "--redadediz-store",   store,    "-f",                   "/bench/a.vlt"};
        all.insert(all.end(), args);
        return all;
    }
    // Processor seconds the server has used so far, -1 when unknown.
    double cpu() const { return pid_ > 0 ? cpu_seconds(pid_) : -1; }
    // The server writes a line per connection: keep its pipe from filling.
    void drain()
    {
        while (!process_->line(0).empty()) {
        }
    }

private:
    std::unique_ptr<lodestar_test::ServerProcess> process_;
    std::string address_, password_;
    pid_t pid_ = 0;
};

// What the client's session log says about the data sessions of one
// vaultctl run: sums over the sessions, times in microseconds. A session
// logs its statistics records several times (job finish, close); the last
// of each counts.
struct client_stats {
    std::map<std::string, uint64_t> v;

    uint64_t operator[](const std::string &key) const
    {
        auto it = v.find(key);
        return it == v.end() ? 0 : it->second;
    }

    static client_stats read(const fs::path &log)
    {
        client_stats s;
        std::map<std::string, uint64_t> session;
        auto end_session = [&] {
            for (const auto &[key, value] : session)
                s.v[key] += value;
            session.clear();
        };
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            size_t at = line.rfind(" : ");
            if (at == std::string::npos)
                continue;
            std::string text = line.substr(at + 3);
            text.erase(0, text.find_first_not_of(' '));
            if (text.rfind("rDbgPrv_LogLogContextType invoked from osCltDataPrv_OpenObjectDataSession", 0) == 0) {
                end_session();
                continue;
            }
            // "ClientThroughputStatistics: Name N, Name N, ..."
            if (text.rfind("ClientThroughputStatistics: ", 0) == 0) {
                std::string rest = text.substr(28);
                for (size_t pos = 0; pos < rest.size();) {
                    size_t space = rest.find(' ', pos), comma = rest.find(',', space);
                    if (space == std::string::npos)
                        break;
                    session["Throughput." + rest.substr(pos, space - pos)] =
                        std::strtoull(rest.c_str() + space, nullptr, 10);
                    if (comma == std::string::npos)
                        break;
                    pos = rest.find_first_not_of(' ', comma + 1);
                }
                continue;
            }
            // "ClientPipelineStatistics.Name = N." and "DedupeStatistics.Name = N."
            for (const char *prefix : {"ClientPipelineStatistics.", "DedupeStatistics."}) {
                size_t eq = text.find(" = ");
                if (text.rfind(prefix, 0) == 0 && eq != std::string::npos)
                    session[text.substr(0, eq)] = std::strtoull(text.c_str() + eq + 3, nullptr, 10);
            }
        }
        end_session();
        return s;
    }
};

struct figure {
    const char *name;
    double best = 1e300;
    // Of the best run: processor seconds of vaultctl and of the server
    // (-1: not measured), the client's statistics.
    double client_cpu = -1, server_cpu = -1;
    client_stats stats;
    void add(timing t, double server = -1, client_stats s = {})
    {
        if (t.wall < best) {
            best = t.wall;
            client_cpu = t.cpu;
            server_cpu = server;
            stats = std::move(s);
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    uint64_t size = 1ull << 30;
    int runs = 3;
    fs::path dir = ".";
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--size=", 7))
            size = parse_size(argv[i] + 7);
        else if (!std::strncmp(argv[i], "--runs=", 7))
            runs = std::max(1, std::atoi(argv[i] + 7));
        else if (!std::strncmp(argv[i], "--dir=", 6))
            dir = argv[i] + 6;
        else {
            std::fprintf(stderr, "usage: %s [--size=BYTES[K|M|G]] [--runs=N] [--dir=PATH]\n", argv[0]);
            return 2;
        }
    }
    if (size == 0) {
        std::fprintf(stderr, "%s: --size needs a number of bytes above 0, optionally with K, M or G\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::absolute(dir / ("redadediz-bench-" + std::to_string(getpid())));
    fs::create_directories(work);
    const fs::path state = work / "state";
    // The client's session log (redadediz.log) goes to the state directory.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const std::string src = work / "src.bin", copy = work / "copy.bin", local = work / "local.vlt";
    const std::string err = work / "vaultctl.err";
    const double mib = static_cast<double>(size) / MiB;

    figure tcp{"raw TCP over 127.0.0.1"}, local_put{"local put"}, local_put2{"local put, second item"},
        local_get{"local get"}, rdz_put{"RedadEdiz put, unique data"}, rdz_put2{"RedadEdiz put, duplicate data"},
        rdz_get{"RedadEdiz get"};
    int rc = 0;
    try {
        std::printf("size %.0f MiB, %d runs, in %s, load average %s\n", mib, runs, work.c_str(),
                    load_average().c_str());
        std::fflush(stdout);
        write_random_file(src, size);
        // The same options on both sides: no archive dedup, compression or
        // encryption, one full slice, then an incremental one for the copy.
        const std::vector<std::string> put1{"-m", "append", "--compression", "none", "-C", "full",
                                            "-p", "f", "--src-file", src, "-F"};
        const std::vector<std::string> put2{"-m", "append", "--compression", "none", "-C", "inc",
                                            "-p", "g", "--src-file", src, "-F"};
        auto local_cmd = [&](const std::vector<std::string> &args) {
            std::vector<std::string> all{VAULTCTL_PATH, "-q", "-f", local};
            all.insert(all.end(), args.begin(), args.end());
            return all;
        };
        // One RedadEdiz run, with the statistics its session log gives.
        auto rdz_run = [&](server &s, const std::vector<std::string> &args, figure &f) {
            fs::remove_all(state);
            std::vector<std::string> all = s.vaultctl({});
            all.insert(all.end(), args.begin(), args.end());
            const double before = s.cpu();
            timing t = timed(all, err);
            const double after = s.cpu();
            s.drain();
            f.add(t, before < 0 || after < 0 ? -1 : after - before, client_stats::read(state / "redadediz.log"));
            return t.wall;
        };
        for (int run = 1; run <= runs; run++) {
            const bool check = run == 1;
            const double t = tcp_seconds(size);
            tcp.add({t, -1});
            std::printf("run %d: TCP %.1f", run, mib / t);
            std::fflush(stdout);

            fs::remove(local);
            const timing lp = timed(local_cmd(put1), err), lp2 = timed(local_cmd(put2), err);
            const timing lg = timed(local_cmd({"-g", "f", "-o", "/dev/null"}), err);
            local_put.add(lp);
            local_put2.add(lp2);
            local_get.add(lg);
            std::printf(" | local put %.1f, second %.1f, get %.1f", mib / lp.wall, mib / lp2.wall, mib / lg.wall);
            std::fflush(stdout);
            if (check) {
                for (const char *item : {"f", "g"}) {
                    timed(local_cmd({"-g", item, "-o", copy}), err);
                    check_same(src, copy, "local get");
                }
                fs::remove(copy);
            }
            fs::remove(local);

            {
                server s;  // a fresh store: the first put is unique data
                double rp = rdz_run(s, put1, rdz_put), rp2 = rdz_run(s, put2, rdz_put2);
                double rg = rdz_run(s, {"-g", "f", "-o", "/dev/null"}, rdz_get);
                std::printf(" | RedadEdiz put %.1f, duplicate %.1f, get %.1f MiB/s\n", mib / rp, mib / rp2, mib / rg);
                std::fflush(stdout);
                if (check) {
                    for (const char *item : {"f", "g"}) {
                        timed(s.vaultctl({"-g", item, "-o", copy}), err);
                        check_same(src, copy, "RedadEdiz get");
                    }
                    fs::remove(copy);
                }
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "\n%s\n", e.what());
        rc = 1;
    }
    if (rc == 0) {
        auto line = [&](const figure &f, const figure *local_side) {
            std::printf("  %-32s %8.3f s %9.1f MiB/s", f.name, f.best, mib / f.best);
            if (f.client_cpu >= 0)
                std::printf("  cpu %6.2f s", f.client_cpu);
            if (f.server_cpu >= 0)
                std::printf(" + server %6.2f s", f.server_cpu);
            if (local_side)
                std::printf("   x%.3f of local, x%.3f of TCP", local_side->best / f.best, tcp.best / f.best);
            std::printf("\n");
        };
        std::printf("best of %d:\n", runs);
        for (const figure *f : {&tcp, &local_put, &local_put2, &local_get})
            line(*f, nullptr);
        line(rdz_put, &local_put);
        line(rdz_put2, &local_put2);
        line(rdz_get, &local_get);

        std::printf("client statistics of those RedadEdiz runs (sums over data sessions):\n");
        auto ms = [](uint64_t us) { return static_cast<double>(us) / 1000.0; };
        for (const figure *f : {&rdz_put, &rdz_put2}) {
            const client_stats &s = f->stats;
            std::printf("  %s: %.1f MiB written, %.1f MiB sent; %llu chunks, %llu new on the server\n", f->name,
                        static_cast<double>(s["Throughput.BytesWritten"]) / MiB,
                        static_cast<double>(s["Throughput.WriteBytesTransmitted"]) / MiB,
                        static_cast<unsigned long long>(s["DedupeStatistics.ChunksWritten"]),
                        static_cast<unsigned long long>(s["DedupeStatistics.NewChunksWritten"]));
            std::printf("    ms: write pipeline %.0f, chunk hash threads %.0f, hashing %.0f, match %.0f, store %.0f, "
                        "match+store thread %.0f, flush %.0f, TCP send %.0f\n",
                        ms(s["ClientPipelineStatistics.TotalTimeInLowBWWritePipeline"]),
                        ms(s["ClientPipelineStatistics.TotalChunkHashThreadTime"]),
                        ms(s["ClientPipelineStatistics.TotalHashingTime"]),
                        ms(s["ClientPipelineStatistics.TotalMatchSectionManifestTime"]),
                        ms(s["ClientPipelineStatistics.TotalStoreSectionTime"]),
                        ms(s["ClientPipelineStatistics.TotalMatchStoreThreadTime"]),
                        ms(s["ClientPipelineStatistics.TotalFlushTime"]), ms(s["Throughput.TotalTCPSendTime"]));
        }
        const client_stats &g = rdz_get.stats;
        std::printf("  %s: %.1f MiB read, %.1f MiB received\n", rdz_get.name,
                    static_cast<double>(g["ClientPipelineStatistics.HighBWOverlappedBytesRead"] +
                                        g["ClientPipelineStatistics.LowBWOverlappedBytesRead"]) /
                        MiB,
                    static_cast<double>(g["Throughput.ReadBytesReceived"]) / MiB);
        std::printf("    ms: overlapped-read pipeline %.0f, requests %.0f (in flight %.0f), TCP receive %.0f\n",
                    ms(g["ClientPipelineStatistics.TotalTimeInHighBWReadOverlappedExtentPipeline"] +
                       g["ClientPipelineStatistics.TotalTimeInLowBWReadOverlappedExtentPipeline"]),
                    ms(g["ClientPipelineStatistics.TotalReadOverlappedExtentTime"]),
                    ms(g["ClientPipelineStatistics.TotalReadOverlappedExtentInFlightTime"]),
                    ms(g["Throughput.TotalTCPReadTime"]));
        std::printf("load average %s\n", load_average().c_str());
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
}
