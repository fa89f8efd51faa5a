// POSIX: plain read and write on descriptors, and a thread that waits for
// SIGINT or SIGTERM with sigwait.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/streams.h"

namespace quzel::platform {

namespace {

struct terminationHandler {
  void (*fn)(void*);
  void* arg;
};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes the first SIGINT or SIGTERM and hands over; later signals stay
// blocked and have no effect.
void* waitForTermination(void* arg) {
  terminationHandler handler = *static_cast<terminationHandler*>(arg);
  delete static_cast<terminationHandler*>(arg);
  sigset_t set = terminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  handler.fn(handler.arg);
  return nullptr;
}

// The waiting thread lives as long as the process, which it may end itself:
// nobody waits for its end, so it is started detached.
bool startWaiting(terminationHandler* handler) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // It only waits and then runs the teardown: a small stack does.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t waiter;
  int rc = pthread_create(&waiter, &attr, waitForTermination, handler);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace

void prepareStandardStreams() {
  // A reader that has gone away makes write fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
}

std::ptrdiff_t readInput(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool writeOutput(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool onTermination(void (*fn)(void*), void* arg) {
  // Blocked here, before any other thread starts, so that every thread
  // inherits the mask and only the waiting thread takes these signals.
  sigset_t set = terminationSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  auto* handler = new terminationHandler{fn, arg};
  if (startWaiting(handler)) return true;
  delete handler;
  return false;
}

void holdTerminationRequests() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void endProcess(int status) { _exit(status); }

}  // namespace quzel::platform
