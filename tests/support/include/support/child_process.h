// A program run as a child process: arguments, working directory,
// environment and standard input set; standard output and error collected;
// its end by exit or signal. A run can be watched and signalled mid-way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vault_test {

struct Outcome {
  int status = -1;  // as waitpid gives it; -1 when it could not be started
  std::string out, err;
  int exit_code() const;    // -1 unless it exited
  int term_signal() const;  // 0 unless a signal ended it
  bool said(const std::string& text) const { return err.find(text) != std::string::npos; }
  bool printed(const std::string& text) const { return out.find(text) != std::string::npos; }
};

struct ChildOptions {
  ChildOptions(std::filesystem::path dir = std::filesystem::current_path()) : cwd(std::move(dir)) {}
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  std::vector<std::string> unset_env;                     // removed in the child
  std::string input;             // standard input; ends after it unless keep_input_open
  bool keep_input_open = false;  // more comes by write_input, the end by close_input
  bool capture_err = true;       // else the child writes to the test's own standard error
  // The child is killed when the thread that started it ends, however the
  // test ends (SIGKILL included): a server left behind would hold the test's
  // output open. Start such children from a thread that lives as long as they should.
  bool end_with_test = false;
};

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options = {});
  // A child still running is killed.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write_input(const std::string& text);
  void close_input();

  // Collects the outputs until standard output (error) holds text: true, or
  // false when the time is up or the outputs end first.
  bool wait_for_out(const std::string& text, int timeout_ms = 60000);
  bool wait_for_err(const std::string& text, int timeout_ms = 60000);
  // The next line of standard output not yet taken, waiting up to
  // timeout_ms; empty at the end or when the time is up.
  std::string line(int timeout_ms = 5000);

  // Sends signo; false once the child has been reaped.
  bool signal(int signo);

  // Ends standard input, collects both outputs to their end and waits for
  // the child.
  Outcome finish();
  // As finish, but a child still running after limit_ms is killed: the
  // outcome then shows SIGKILL.
  Outcome finish_within(int limit_ms);

  const Outcome& seen() const { return seen_; }

 private:
  bool wait_for(const std::string& in, const std::string& text, int timeout_ms);
  bool flush_input();
  // One round of waiting up to timeout_ms; false once both outputs ended.
  bool pump(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  bool close_after_input_ = false;
  bool reaped_ = false;
  size_t taken_ = 0;  // of standard output, by line()
  Outcome seen_;
};

// Runs the program to its end.
Outcome run(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options = {});

// The arguments as a trace shows them: each after a space.
std::string args_text(const std::vector<std::string>& args);

}  // namespace vault_test
