/*
 * Starts a program with pipes on its standard streams and drives it from the calling thread alone.
 * The constructor sets up pipes, arguments and environment, spawns the child and writes the first
 * input. After that data moves only inside calls: flush_input writes pending_ without blocking,
 * and pump polls the pipes and appends what arrives to seen_. The waiting calls, from wait_for to
 * finish_within, are loops around pump. A descriptor of -1 is closed, and once reaped_ is set the
 * pid is no longer signalled or waited for.
 */
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

extern char** environ;

namespace vault_test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative timeout as no limit. Part of a millisecond is
// cut off, so 0.9 ms left already counts as time up.
int left_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The test's environment with the options' changes.
std::vector<std::string> child_environment(const ChildOptions& o) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  auto changed = [&](const std::string& name) {
    return std::find(o.unset_env.begin(), o.unset_env.end(), name) != o.unset_env.end() ||
           std::any_of(o.env.begin(), o.env.end(), [&](const auto& kv) { return kv.first == name; });
  };
  for (char** e = environ; e && *e; ++e)
    if (!changed(name_of(*e))) env.emplace_back(*e);
  for (const auto& [name, value] : o.env) {
    // A name given twice keeps its last value: A=1 then A=2 leaves only A=2. As this runs after
    // the filter above, a name in both lists ends up set.
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
    env.push_back(name + "=" + value);
  }
  return env;
}

// Resetting the caller's variable makes a second call do nothing; otherwise it could close an
// unrelated descriptor that had since got the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// posix_spawn cannot ask for a parent-death signal, so this forks: the child
// makes only async-signal-safe calls before the exec. An exec that fails is
// told back through a close-on-exec pipe, as posix_spawn would report it.
pid_t spawn_ending_with_parent(const std::string& program, char* const* argv, char* const* envp, int in, int out,
                               int err, const char* cwd) {
  int failed[2];
  if (pipe2(failed, O_CLOEXEC) != 0) return -1;
  // Taken before the fork, because getppid in the child gives another process once the parent has
  // ended.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      error = errno;
    } else if (::getppid() != parent) {
      _exit(127);  // the parent ended before the signal was asked for
    } else if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || (err >= 0 && ::dup2(err, 2) < 0) || ::chdir(cwd) != 0) {
      error = errno;
    } else {
      ::signal(SIGPIPE, SIG_DFL);  // as the spawn's attributes do
      ::execve(program.c_str(), argv, envp);
      error = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(failed[1], &error, sizeof error);
    _exit(127);
  }
  ::close(failed[1]);
  // A successful exec closes the child's write end and the read returns 0; a failure delivers the
  // errno bytes. The parent's own write end has to be closed first, or the read would never see
  // the end.
  int error = 0;
  ssize_t n;
  while ((n = ::read(failed[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(failed[0]);
  if (pid > 0 && n > 0) {
    // Reaps the child whose exec failed, since the caller gets only -1 and has no pid to wait for.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid > 0 ? pid : -1;
}

}  // namespace

// On Linux a status of 768 is an exit with code 3. A status of 9 is an end by SIGKILL: this gives
// -1 and term_signal gives 9.
int Outcome::exit_code() const { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int Outcome::term_signal() const { return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

Child::Child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& o)
    : pending_(o.input), close_after_input_(!o.keep_input_open) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps the parent's ends out of the child, where a copy of in[1] would stop its
  // standard input from ever ending. The copies dup2 makes lack the flag and survive the exec. A
  // failure here leaves the later pairs at -1.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || (o.capture_err && pipe2(err, O_CLOEXEC))) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (o.capture_err) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
  // A child that ends before it has read all its input makes the next write
  // fail with EPIPE, which flush_input handles; the signal would end the
  // test.  The child starts with the signal as usual.
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be named here to be reset.
  posix_spawnattr_setsigdefault(&attrs, &pipe_signal);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, as those of envp do into env_text, so neither vector may
  // change before the spawn.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(o);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The fork path uses neither actions nor attrs and does the same steps itself; an err[1] of -1
  // tells it to leave standard error alone.
  if (o.end_with_test) {
    pid_ = spawn_ending_with_parent(program, argv.data(), envp.data(), in[0], out[1], err[1], o.cwd.c_str());
  } else if (posix_spawn(&pid_, program.c_str(), &actions, &attrs, argv.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // While the parent held a write end of an output pipe, pump would never see that output end.
  if (err[1] >= 0) ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // With a blocking write, a child that is itself stuck on a full output pipe and a parent stuck
  // on a full input pipe would wait for each other forever.
  fcntl(in_, F_SETFL, O_NONBLOCK);
  if (pid_ <= 0) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    return;
  }
  flush_input();
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    finish();
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::write_input(const std::string& text) {
  pending_ += text;
  flush_input();
}

void Child::close_input() {
  close_after_input_ = true;
  flush_input();
}

// Writes what standard input can take now; false when nothing is left to
// write (or it is closed).
bool Child::flush_input() {
  while (in_ >= 0 && !pending_.empty()) {
    ssize_t n = ::write(in_, pending_.data(), pending_.size());
    if (n > 0) {
      // A write may take only part: if the pipe accepts 65536 of 100000 bytes, 34464 stay pending,
      // and EAGAIN then leaves them to a later pump.
      pending_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      return true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      pending_.clear();
      close_fd(in_);
    }
  }
  // Closing waits until pending_ is empty, so the child gets all its input before the end of file.
  if (pending_.empty() && close_after_input_) close_fd(in_);
  return false;
}

bool Child::pump(int timeout_ms) {
  if (out_ < 0 && err_ < 0) return false;
  // poll skips negative descriptors. Input is listed only while something is pending, as an idle
  // writable pipe would make each poll return at once.
  pollfd p[3] = {{pending_.empty() ? -1 : in_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int ready = ::poll(p, 3, timeout_ms);
  if (ready < 0 && errno != EINTR) return false;
  // A timeout also gives true, so callers have to keep their own deadline.
  if (ready <= 0) return true;  // nothing yet
  if (p[0].fd >= 0 && p[0].revents) flush_input();
  int* fd[3] = {nullptr, &out_, &err_};
  std::string* to[3] = {nullptr, &seen_.out, &seen_.err};
  for (int i = 1; i < 3; ++i) {
    // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and the
    // read of 0 bytes then closes our end.
    if (p[i].fd < 0 || !p[i].revents) continue;
    char buf[65536];
    ssize_t n = ::read(p[i].fd, buf, sizeof buf);
    if (n > 0)
      to[i]->append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      close_fd(*fd[i]);
  }
  return true;
}

bool Child::wait_for(const std::string& in, const std::string& text, int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The parameter in refers to seen_.out or seen_.err, which pump extends, so each search covers
  // old and new text. With a timeout of 0 only text already collected counts.
  while (in.find(text) == std::string::npos)
    if (left_ms(until) == 0 || !pump(left_ms(until))) return in.find(text) != std::string::npos;
  return true;
}

bool Child::wait_for_out(const std::string& text, int timeout_ms) { return wait_for(seen_.out, text, timeout_ms); }
bool Child::wait_for_err(const std::string& text, int timeout_ms) { return wait_for(seen_.err, text, timeout_ms); }

std::string Child::line(int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Only taken_ advances; seen_.out keeps everything. From "a\nb\n" the first call gives "a" and
    // sets taken_ to 2, the next gives "b". A last piece without a newline is not returned.
    if (size_t nl = seen_.out.find('\n', taken_); nl != std::string::npos) {
      std::string l = seen_.out.substr(taken_, nl - taken_);
      taken_ = nl + 1;
      return l;
    }
    if (left_ms(until) == 0 || !pump(left_ms(until))) return {};
  }
}

// After reaping, the system may give the pid to another process, hence the check of reaped_.
bool Child::signal(int signo) { return pid_ > 0 && !reaped_ && ::kill(pid_, signo) == 0; }

Outcome Child::finish() {
  if (pid_ <= 0 || reaped_) return seen_;
  close_input();
  // Draining comes before waitpid, since a child blocked on a full output pipe would never exit.
  // The 60000 is no limit on the whole: the loop goes on until both outputs end.
  while (pump(60000)) {
  }
  while (::waitpid(pid_, &seen_.status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // Still open if the child ended with input left unwritten.
  close_fd(in_);
  return seen_;
}

Outcome Child::finish_within(int limit_ms) {
  if (pid_ <= 0 || reaped_) return seen_;
  close_input();
  const auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (left_ms(until) > 0 && pump(left_ms(until))) {
  }
  // The child may have closed its outputs and still be running, so its end is polled every 10 ms
  // up to the limit.
  while (::waitpid(pid_, &seen_.status, WNOHANG) == 0) {
    if (left_ms(until) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &seen_.status, 0);
      break;
    }
    ::usleep(10000);
  }
  reaped_ = true;
  close_fd(in_);
  return seen_;
}

Outcome run(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options) {
  // finish has already reaped the child when the temporary is destroyed, so the destructor sends
  // no signal.
  return Child(program, args, options).finish();
}

std::string args_text(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += " " + a;
  return text;
}

}  // namespace vault_test
