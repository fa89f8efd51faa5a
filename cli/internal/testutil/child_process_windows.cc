// Windows: the child runs with anonymous pipes on its standard streams, in a
// console and process group of its own so that a console control event can
// be sent to it alone. Output is collected by polling the pipes; input is
// written on a helper thread while the output is drained, so that a child
// blocked on a full output pipe cannot hold the test.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>

#include "testutil/child_process.h"

namespace quzel::testutil {

std::string quzelBinary() { return QUZEL_BINARY; }

namespace {

using steadyClock = std::chrono::steady_clock;

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument quoted the way the C runtime splits a command line:
// backslashes are literal unless they precede a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The current environment with `changes` applied ("NAME=value" sets NAME,
// "NAME=" removes it), as the block CreateProcessW takes.
std::wstring buildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::wstring> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) env.emplace_back(e);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& change : changes) {
    std::wstring w = wide(change);
    auto eq = w.find(L'=');
    std::wstring prefix = w.substr(0, eq) + L"=";
    std::erase_if(env, [&](const std::wstring& v) {
      return v.size() >= prefix.size() &&
             CompareStringOrdinal(v.data(), static_cast<int>(prefix.size()), prefix.data(),
                                  static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
    });
    if (eq != std::wstring::npos && eq + 1 < w.size()) env.push_back(w);
  }
  std::wstring block;
  for (const auto& v : env) block.append(v).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

int msUntil(steadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void closeHandle(HANDLE& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

}  // namespace

struct childProcess::impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr;   // child's standard input (our write end)
  HANDLE out = nullptr;  // child's standard output (our read end)
  HANDLE err = nullptr;  // child's standard error (our read end)
  std::string outBuf;
  std::string errBuf;
  std::optional<int> status;

  void spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Moves what the child has written into the buffers, waiting at most `ms`
  // for something to arrive. Returns whether anything happened.
  bool pump(int ms);
  bool drainOnce();
  bool reap(DWORD ms);
  void feed(std::string_view bytes, steadyClock::time_point deadline);
};

void childProcess::impl::spawn(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
  if (!CreatePipe(&childIn, &in, &inherit, 0) || !CreatePipe(&out, &childOut, &inherit, 0) ||
      !CreatePipe(&err, &childErr, &inherit, 0)) {
    status = 127;
    return;
  }
  // Our ends stay in this process only.
  SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err, HANDLE_FLAG_INHERIT, 0);

  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += L' ';
    appendQuoted(line, wide(argv[i]));
  }
  std::wstring block = buildEnvironment(env);
  std::wstring program = argv.empty() ? std::wstring() : wide(argv[0]);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = childErr;
  PROCESS_INFORMATION pi{};
  // A console of its own, so that a control event can be sent to the child
  // without reaching this process; its own process group for the same reason.
  BOOL ok =
      CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                     block.data(), nullptr, &si, &pi);
  CloseHandle(childIn);
  CloseHandle(childOut);
  CloseHandle(childErr);
  if (!ok) {
    // Behaves like a child that failed at once: no output, status 127.
    status = 127;
    closeHandle(in);
    return;
  }
  CloseHandle(pi.hThread);
  process = pi.hProcess;
  pid = pi.dwProcessId;
}

bool childProcess::impl::drainOnce() {
  bool any = false;
  for (auto [h, buf] : {std::pair{&out, &outBuf}, std::pair{&err, &errBuf}}) {
    if (*h == nullptr) continue;
    DWORD avail = 0;
    if (!PeekNamedPipe(*h, nullptr, 0, nullptr, &avail, nullptr)) {
      // The child and every holder of its end have closed it.
      closeHandle(*h);
      any = true;
      continue;
    }
    if (avail == 0) continue;
    char chunk[16384];
    DWORD got = 0;
    if (ReadFile(*h, chunk, std::min<DWORD>(avail, sizeof chunk), &got, nullptr) && got > 0) {
      buf->append(chunk, got);
    } else {
      closeHandle(*h);
    }
    any = true;
  }
  return any;
}

bool childProcess::impl::pump(int ms) {
  auto deadline = steadyClock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (out == nullptr && err == nullptr) return false;
    if (drainOnce()) return true;
    if (steadyClock::now() >= deadline) return false;
    Sleep(1);
  }
}

bool childProcess::impl::reap(DWORD ms) {
  if (status) return true;
  if (process == nullptr) return false;
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  status = static_cast<int>(code);
  return true;
}

namespace {

struct pendingWrite {
  HANDLE target;
  std::string_view bytes;
  std::atomic<bool> done{false};
};

DWORD WINAPI writeAll(void* arg) {
  auto* w = static_cast<pendingWrite*>(arg);
  // Empty bytes still make one (zero-byte) write, which a pipe's reader
  // sees as a zero-byte read.
  do {
    DWORD put = 0;
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(w->bytes.size(), 1 << 16));
    if (!WriteFile(w->target, w->bytes.data(), n, &put, nullptr)) break;
    w->bytes.remove_prefix(put);
  } while (!w->bytes.empty());
  w->done = true;
  return 0;
}

}  // namespace

void childProcess::impl::feed(std::string_view bytes, steadyClock::time_point deadline) {
  if (in == nullptr) return;
  pendingWrite w{in, bytes};
  HANDLE writer = CreateThread(nullptr, 0, writeAll, &w, 0, nullptr);
  if (writer == nullptr) return;
  while (!w.done) {
    // A child that stopped reading: abandon the write.
    if (steadyClock::now() >= deadline) CancelSynchronousIo(writer);
    pump(1);
  }
  WaitForSingleObject(writer, INFINITE);
  CloseHandle(writer);
}

childProcess::childProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
    : impl_(std::make_unique<impl>()) {
  impl_->spawn(argv, env);
}

childProcess::~childProcess() {
  if (impl_->process != nullptr && !impl_->reap(0)) {
    TerminateProcess(impl_->process, 137);
    impl_->reap(INFINITE);
  }
  closeHandle(impl_->process);
  closeHandle(impl_->in);
  closeHandle(impl_->out);
  closeHandle(impl_->err);
}

int childProcess::pid() const { return static_cast<int>(impl_->pid); }

void childProcess::write(std::string_view bytes) {
  impl_->feed(bytes, steadyClock::now() + std::chrono::seconds(10));
}

void childProcess::closeInput() { closeHandle(impl_->in); }

void childProcess::closeOutput() { closeHandle(impl_->out); }

std::optional<std::string> childProcess::readLine(std::chrono::milliseconds limit) {
  auto deadline = steadyClock::now() + limit;
  for (;;) {
    auto lf = impl_->outBuf.find('\n');
    if (lf != std::string::npos) {
      std::string line = impl_->outBuf.substr(0, lf);
      impl_->outBuf.erase(0, lf + 1);
      return line;
    }
    if (impl_->out == nullptr) return std::nullopt;
    int ms = msUntil(deadline);
    if (!impl_->pump(ms) && ms == 0) return std::nullopt;
  }
}

// SIGINT becomes a Ctrl-C event, SIGBREAK a Ctrl-Break event, both sent to
// the child's console; any other number ends the child at once, as SIGKILL
// would. To reach the child's console this process attaches to it for the
// moment, ignoring Ctrl-C itself meanwhile.
void childProcess::signal(int sig) {
  if (impl_->process == nullptr || impl_->reap(0)) return;
  if (sig != SIGINT && sig != SIGBREAK) {
    TerminateProcess(impl_->process, 128 + static_cast<UINT>(sig));
    return;
  }
  FreeConsole();
  if (!AttachConsole(impl_->pid)) return;
  SetConsoleCtrlHandler(nullptr, TRUE);
  GenerateConsoleCtrlEvent(sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT, impl_->pid);
  FreeConsole();
}

std::optional<int> childProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = steadyClock::now() + limit;
  for (;;) {
    if (impl_->reap(0)) {
      // Collect what is left in the pipes; a grandchild that inherited them
      // must not hold us beyond the limit.
      while ((impl_->out != nullptr || impl_->err != nullptr) && impl_->pump(msUntil(deadline))) {
      }
      return impl_->status;
    }
    if (impl_->process == nullptr) return std::nullopt;
    int ms = msUntil(deadline);
    if (ms == 0) return std::nullopt;
    impl_->pump(std::min(ms, 10));
  }
}

std::string childProcess::remainingOutput() {
  while (impl_->out != nullptr && impl_->pump(impl_->status ? 100 : 0)) {
  }
  std::string rest = std::move(impl_->outBuf);
  impl_->outBuf.clear();
  return rest;
}

std::string childProcess::errorOutput() {
  while (impl_->err != nullptr && impl_->pump(impl_->status ? 100 : 0)) {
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
    child.signal(SIGTERM);
    status = child.wait(std::chrono::seconds(10));
  }
  r.status = status.value_or(-1);
  r.out = child.remainingOutput();
  r.err = child.errorOutput();
  return r;
}

}  // namespace quzel::testutil
