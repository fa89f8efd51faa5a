#include "testutil/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "testutil/descriptors.h"

extern char** environ;

namespace quzel::testutil {

std::string quzelBinary() { return QUZEL_BINARY; }

namespace {

// The words of QUZEL_TEST_COMMAND; none when it is unset or blank.
std::vector<std::string> testCommandWords() {
  std::vector<std::string> words;
  const char* command = std::getenv("QUZEL_TEST_COMMAND");
  std::string_view rest(command != nullptr ? command : "");
  while (!rest.empty()) {
    std::size_t end = rest.find(' ');
    if (end != 0) words.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return words;
}

}  // namespace

bool testCommandSet() { return !testCommandWords().empty(); }

std::vector<int> terminationSignals() {
  if (testCommandSet()) return {SIGINT};
  return {SIGTERM, SIGINT};
}

std::vector<std::string> quzelCommand(std::initializer_list<std::string> args) {
  std::vector<std::string> argv = testCommandWords();
  if (argv.empty()) argv.push_back(quzelBinary());
  argv.insert(argv.end(), args);
  return argv;
}

namespace {

using steadyClock = std::chrono::steady_clock;

// The current environment with `changes` applied: "NAME=value" sets NAME,
// "NAME=" removes it.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    auto eq = change.find('=');
    std::string name = change.substr(0, eq);
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(prefix); });
    if (eq != std::string::npos && eq + 1 < change.size()) env.push_back(change);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

int msUntil(steadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

struct childProcess::impl {
  pid_t pid = -1;
  int in = -1;   // child's standard input (our write end)
  int out = -1;  // child's standard output (our read end)
  int err = -1;  // child's standard error (our read end)
  std::string outBuf;
  std::string errBuf;
  std::optional<int> status;

  void spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Moves what the child has written into the buffers, waiting at most `ms`
  // for something to arrive. Returns whether anything happened.
  bool pump(int ms);
  bool reap(bool block);
  // Writes to standard input while draining the outputs, so that a child
  // blocked on a full output pipe cannot deadlock us. Gives up when the child
  // stops reading (its input closed, or `deadline` passed).
  void feed(std::string_view bytes, steadyClock::time_point deadline);
};

void childProcess::impl::spawn(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (!openPipe(inPipe) || !openPipe(outPipe) || !openPipe(errPipe)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  // The test's own signal mask and ignored signals must not leak into the
  // child: the program under test sets up its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = buildEnvironment(env);
  auto argp = pointers(args);
  auto envp = pointers(envStrings);
  pid_t child;
  int rc = EINVAL;
  if (!argv.empty()) {
    auto spawning = holdForSpawn();
    rc = posix_spawn(&child, argp[0], &actions, &attr, argp.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  in = inPipe[1];
  out = outPipe[0];
  err = errPipe[0];
  if (rc != 0) {
    // Behaves like a child that failed at once: no output, status 127.
    status = 127;
    ::close(in);
    in = -1;
    return;
  }
  pid = child;
  ::fcntl(in, F_SETFL, O_NONBLOCK);
}

bool childProcess::impl::pump(int ms) {
  pollfd fds[2];
  int* owners[2];
  std::string* bufs[2];
  nfds_t n = 0;
  if (out >= 0) fds[n] = {out, POLLIN, 0}, owners[n] = &out, bufs[n++] = &outBuf;
  if (err >= 0) fds[n] = {err, POLLIN, 0}, owners[n] = &err, bufs[n++] = &errBuf;
  if (n == 0) return false;
  int ready = ::poll(fds, n, ms);
  if (ready <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    char chunk[16384];
    ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
    if (got > 0) {
      bufs[i]->append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

bool childProcess::impl::reap(bool block) {
  if (status) return true;
  if (pid < 0) return false;
  int ws;
  pid_t r;
  do r = ::waitpid(pid, &ws, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid) status = statusOf(ws);
  return status.has_value();
}

void childProcess::impl::feed(std::string_view bytes, steadyClock::time_point deadline) {
  // A write to a pipe whose reader is gone must not end the test process.
  brokenPipeGuard guard;
  while (!bytes.empty() && in >= 0) {
    ssize_t n = ::write(in, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (steadyClock::now() >= deadline) break;
      pollfd p{in, POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0) pump(10);
      continue;
    }
    break;
  }
}

childProcess::childProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
    : impl_(std::make_unique<impl>()) {
  impl_->spawn(argv, env);
}

childProcess::~childProcess() {
  if (impl_->pid > 0 && !impl_->reap(false)) {
    ::kill(impl_->pid, SIGKILL);
    impl_->reap(true);
  }
  for (int fd : {impl_->in, impl_->out, impl_->err})
    if (fd >= 0) ::close(fd);
}

int childProcess::pid() const { return impl_->pid; }

void childProcess::write(std::string_view bytes) {
  impl_->feed(bytes, steadyClock::now() + std::chrono::seconds(10));
}

std::size_t childProcess::writeWithoutReading(std::string_view bytes,
                                              std::chrono::milliseconds limit) {
  const auto deadline = steadyClock::now() + limit;
  std::size_t taken = 0;
  while (taken < bytes.size() && impl_->in >= 0) {
    ssize_t n = ::write(impl_->in, bytes.data() + taken, bytes.size() - taken);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const int ms = msUntil(deadline);
      if (ms == 0) break;
      pollfd p{impl_->in, POLLOUT, 0};
      ::poll(&p, 1, ms);
      continue;
    }
    break;
  }
  return taken;
}

void childProcess::closeInput() {
  if (impl_->in >= 0) ::close(impl_->in);
  impl_->in = -1;
}

void childProcess::closeOutput() {
  if (impl_->out >= 0) ::close(impl_->out);
  impl_->out = -1;
}

std::optional<std::string> childProcess::readLine(std::chrono::milliseconds limit) {
  auto deadline = steadyClock::now() + limit;
  for (;;) {
    auto lf = impl_->outBuf.find('\n');
    if (lf != std::string::npos) {
      std::string line = impl_->outBuf.substr(0, lf);
      impl_->outBuf.erase(0, lf + 1);
      return line;
    }
    if (impl_->out < 0) return std::nullopt;
    int ms = msUntil(deadline);
    if (!impl_->pump(ms) && ms == 0) return std::nullopt;
  }
}

void childProcess::signal(int sig) {
  if (impl_->pid > 0 && !impl_->status) ::kill(impl_->pid, sig);
}

std::optional<int> childProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = steadyClock::now() + limit;
  for (;;) {
    if (impl_->reap(false)) {
      // Collect what is left in the pipes; a grandchild that inherited them
      // must not hold us beyond the limit.
      while ((impl_->out >= 0 || impl_->err >= 0) && impl_->pump(msUntil(deadline))) {
      }
      return impl_->status;
    }
    if (impl_->pid < 0) return std::nullopt;
    int ms = msUntil(deadline);
    if (ms == 0) return std::nullopt;
    // Draining keeps a child that writes much from blocking; the short poll
    // notices the exit without a busy loop.
    impl_->pump(std::min(ms, 10));
  }
}

std::string childProcess::remainingOutput() {
  while (impl_->out >= 0 && impl_->pump(impl_->status ? 100 : 0)) {
  }
  std::string rest = std::move(impl_->outBuf);
  impl_->outBuf.clear();
  return rest;
}

std::string childProcess::errorOutput() {
  while (impl_->err >= 0 && impl_->pump(impl_->status ? 100 : 0)) {
  }
  return impl_->errBuf;
}

runResult run(const std::vector<std::string>& argv, std::string_view input,
              const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  auto deadline = steadyClock::now() + limit;
  childProcess child(argv, env);
  child.write(input);
  child.closeInput();
  runResult r;
  auto status = child.wait(std::chrono::milliseconds(msUntil(deadline)));
  if (!status) {
    child.signal(SIGKILL);
    status = child.wait(std::chrono::seconds(10));
  }
  r.status = status.value_or(-1);
  r.out = child.remainingOutput();
  r.err = child.errorOutput();
  return r;
}

}  // namespace quzel::testutil
