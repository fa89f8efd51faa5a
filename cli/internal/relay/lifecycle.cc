#include "relay/lifecycle.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"
#include "platform/platform.h"
#include "platform/streams.h"
#include "relay/dispatch.h"
#include "relay/forwarding.h"
#include "relay/handshake.h"
#include "relay/message.h"
#include "relay/records.h"
#include "tasks/tasks.h"
#include "text/text.h"

namespace quzel::relay {
namespace {

constexpr std::size_t readBufferSize = 64 * 1024;
// Longest line that the reading loop reads and handles itself. Adding the
// agent's identity re-encodes the message at about 60 MB/s, so a line of
// this size holds the loop for a quarter of a millisecond at most.
constexpr std::size_t handleOnLoopLimit = 16 * 1024;
// What may wait for an agent that has stopped reading its output: messages
// taken and not yet answered plus reply lines not yet written, and the
// bytes of those lines. Beyond either bound the reading loop takes no more
// input until the agent reads again, so memory stays bounded. An agent that
// reads its output never comes near them: they allow sixteen thousand calls
// in flight at once and tens of megabytes of replies between two reads.
constexpr std::size_t maxWaitingReplies = 16384;
constexpr std::size_t maxWaitingOutputBytes = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds roomRecheck{10};

constexpr std::string_view outOfMemoryMessage = "Out of memory: the message is too large to handle";

// The first termination request tears the session down and ends the
// process at once.
void endOnRequest(void* arg) {
  auto& ctx = *static_cast<relayContext*>(arg);
  shutdown(ctx, "signal");
  ctx.log().event("exit", {{"cause", "signal"}, {"status", 0}});
  platform::endProcess(0);
}

// Splits standard input into lines. `fill` reads once; `next` gives the
// lines read so far, one at a time, so the same reader serves a loop that
// blocks in `fill` and one that reads only when the input is ready.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}

  /// Whether the input has ended (or failed).
  bool ended() const { return ended_; }

  /// Reads once, blocking until something comes or the input ends. Only
  /// when `next` has given every buffered line.
  void fill() {
    std::ptrdiff_t n = platform::readInput(fd_, buf_, sizeof buf_);
    start_ = 0;
    end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n <= 0) ended_ = true;
  }

  // Gives the next line without its line feed, and once the input has
  // ended the rest after the last line feed (possibly empty); none when
  // more must be read first, or after that rest. A line that cannot be held
  // in memory is read to its end and dropped: `dropped` is set and the line
  // given is empty.
  std::optional<std::string_view> next(bool& dropped) {
    dropped = false;
    std::string_view rest(buf_ + start_, end_ - start_);
    if (const void* at = std::memchr(rest.data(), '\n', rest.size())) {
      std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(at) - rest.data());
      start_ += nl + 1;
      if (dropping_) return endDropped(dropped);
      if (pending_.empty()) return rest.substr(0, nl);
      if (!hold(rest.substr(0, nl))) return endDropped(dropped);
      line_.swap(pending_);
      pending_.clear();
      return std::string_view(line_);
    }
    if (!dropping_ && !hold(rest)) dropping_ = true;
    start_ = end_ = 0;
    if (!ended_ || restGiven_) return std::nullopt;
    restGiven_ = true;
    if (dropping_) return endDropped(dropped);
    line_.swap(pending_);
    pending_.clear();
    return std::string_view(line_);
  }

  /// The bytes of `line` (a part of the line `next` gave last) as a string
  /// of their own: a line gathered across reads is handed over, not copied.
  std::string take(std::string_view line) {
    const char* from = line_.data();
    if (line.data() < from || line.data() + line.size() > from + line_.size()) {
      return std::string(line);
    }
    line_.resize(static_cast<std::size_t>(line.data() - from) + line.size());
    line_.erase(0, static_cast<std::size_t>(line.data() - from));
    return std::exchange(line_, std::string());
  }

 private:
  // Adds `piece` to the line being gathered; false, having let go of the
  // line, when memory for it cannot be had.
  bool hold(std::string_view piece) {
    try {
      pending_.append(piece);
      return true;
    } catch (const std::bad_alloc&) {
      std::string().swap(pending_);
      std::string().swap(line_);
      return false;
    }
  }

  std::string_view endDropped(bool& dropped) {
    dropping_ = false;
    dropped = true;
    pending_.clear();
    return {};
  }

  int fd_;
  char buf_[readBufferSize];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool restGiven_ = false;  // the rest after the last line feed was given
  bool dropping_ = false;   // the rest of the current line is dropped
  std::string pending_;
  std::string line_;
};

// The error reply for a message the relay could not find memory for; it
// answers the message's id when that can still be read.
void answerOutOfMemory(relayContext& ctx, std::string_view line) {
  rawJSON id;
  jsonRPCEnvelope env;
  if (!line.empty() && readEnvelope(line, env)) id = env.ID;
  ctx.write(toErrorResponse(id, internalErrorCode, std::string(outOfMemoryMessage)));
}

void answerParseError(relayContext& ctx) {
  ctx.write(toErrorResponse(std::nullopt, parseErrorCode, "Parse error"));
}

// A line handed to a task: read already, or its bytes still to be tested.
struct pendingLine {
  std::string bytes;
  std::unique_ptr<inboundMessage> read;
};

// Handles a line on a task, where it may wait for the tool configuration:
// `finished` runs once its output is written.
void handleOnTask(relayContext& ctx, pendingLine line, const std::function<void()>& finished) {
  try {
    if (!line.read) {
      // Tested and read in one pass over its bytes.
      line.read = inboundMessage::takeIfValid(std::move(line.bytes));
      if (!line.read) {
        answerParseError(ctx);
        finished();
        return;
      }
    }
    handleJSONRPCMessage(ctx, std::move(line.read), finished);
    return;
  } catch (const std::bad_alloc&) {
    answerOutOfMemory(ctx, line.read ? line.read->text().text() : std::string_view());
  }
  finished();
}

// Whether the output and the messages in flight leave room to take more
// input.
bool roomForInput(relayContext& ctx, tasks::completionCounter& inFlight) {
  outputStream& out = ctx.output();
  return inFlight.count() + out.waitingLines() <= maxWaitingReplies &&
         out.waitingBytes() <= maxWaitingOutputBytes;
}

// Holds the reading loop while too much waits for the agent to read. The
// output wakes it when it writes; calls that end meanwhile only add lines,
// so a recheck now and then covers the rest.
void waitForRoom(relayContext& ctx, tasks::completionCounter& inFlight) {
  while (!roomForInput(ctx, inFlight)) ctx.output().waitForProgress(roomRecheck);
}

// Takes one line from the reader: answers it, forwards it or hands it to a
// task. Each line taken counts in `inFlight` until its output is written.
class lineTaker {
 public:
  lineTaker(relayContext& ctx, tasks::completionCounter& inFlight, std::function<void()> finished)
      : ctx_(ctx), inFlight_(inFlight), finished_(std::move(finished)) {}

  void take(lineReader& reader, std::string_view line, bool dropped) {
    if (dropped) {
      answerOutOfMemory(ctx_, {});
      return;
    }
    line = text::trimSpace(line);
    if (line.empty()) return;
    // A long line is tested and read on a task, so that the reading loop
    // never spends long on one message and its bytes are scanned once.
    std::optional<json::validText> valid;
    if (line.size() <= handleOnLoopLimit) {
      valid = json::validate(line);
      if (!valid) {
        answerParseError(ctx_);
        return;
      }
    }
    inFlight_.add();
    bool handedOver = false;  // the line's bytes went to a task
    try {
      pendingLine pending;
      if (valid) {
        // A message that needs no waiting is handled here: a message for
        // the desktop waits for its answer on no thread (the HTTP client
        // writes the reply when the answer comes).
        auto read = std::make_unique<inboundMessage>(json::validString(*valid));
        if (!mayWait(*read)) {
          handleJSONRPCMessage(ctx_, std::move(read), finished_);
          return;
        }
        pending.read = std::move(read);
      } else {
        pending.bytes = reader.take(line);
      }
      handedOver = true;
      tasks::task work = [ctx = &ctx_, finished = finished_,
                          pending = std::move(pending)]() mutable {
        handleOnTask(*ctx, std::move(pending), finished);
      };
      // Without a thread to spare the line is handled here, late but not
      // lost.
      if (!ctx_.tasks().run(std::move(work))) work();
    } catch (const std::bad_alloc&) {
      answerOutOfMemory(ctx_, handedOver ? std::string_view() : line);
      inFlight_.done();
    }
  }

 private:
  relayContext& ctx_;
  tasks::completionCounter& inFlight_;
  std::function<void()> finished_;
};

// Reads standard input on the forwarding client's transfer thread, which
// starts the requests and receives their answers too: a call crosses no
// thread between its line and its reply (or, where it cannot, on the main
// thread: `readHere`). Each turn takes the lines
// buffered, then reads once when the input is ready and there is room.
// Without room it holds the input, and every line that ends and every
// write of the output resumes it to look again.
class inputPump {
 public:
  inputPump(relayContext& ctx, tasks::completionCounter& inFlight)
      : ctx_(ctx),
        inFlight_(inFlight),
        reader_(platform::standardInput),
        taker_(ctx, inFlight, [this] { lineFinished(); }) {}

  /// Whether the client reads the input; when not, the caller must.
  bool serve() {
    return ctx_.relayHTTPClient().serveInput(platform::standardInput,
                                             [this](bool readable) { return turn(readable); });
  }

  /// Returns once the input has ended and every line was taken.
  void waitForEnd() { ended_.take(); }

  /// Reads the input on the calling thread instead, blocking in each read,
  /// where the client cannot (WinHTTP's threads are not ours, and epoll
  /// takes no regular file). Returns at the end of input.
  void readHere() {
    for (;;) {
      bool dropped = false;
      if (std::optional<std::string_view> line = reader_.next(dropped)) {
        taker_.take(reader_, *line, dropped);
        continue;
      }
      if (reader_.ended()) return;
      waitForRoom(ctx_, inFlight_);
      reader_.fill();
    }
  }

 private:
  http::inputStep turn(bool readable) {
    held_ = false;
    for (;;) {
      bool dropped = false;
      while (std::optional<std::string_view> line = reader_.next(dropped)) {
        taker_.take(reader_, *line, dropped);
      }
      if (reader_.ended()) {
        ended_.give(true);
        return http::inputStep::done;
      }
      if (!roomOrHold()) return http::inputStep::hold;
      if (!readable) return http::inputStep::watch;
      reader_.fill();
      readable = false;
    }
  }

  // Whether there is room; otherwise input is held from here until a line
  // ends or the output writes.
  bool roomOrHold() {
    if (roomForInput(ctx_, inFlight_)) return true;
    held_ = true;
    // One request to be told of the output's next write is enough.
    if (!askedOutput_.exchange(true)) {
      ctx_.output().whenWritten([this] {
        askedOutput_ = false;
        resumeIfHeld();
      });
    }
    if (!roomForInput(ctx_, inFlight_)) return false;
    held_ = false;
    return true;
  }

  void lineFinished() {
    inFlight_.done();
    resumeIfHeld();
  }

  void resumeIfHeld() {
    if (held_) ctx_.relayHTTPClient().resumeInput();
  }

  relayContext& ctx_;
  tasks::completionCounter& inFlight_;
  lineReader reader_;
  lineTaker taker_;
  std::atomic<bool> held_{false};
  std::atomic<bool> askedOutput_{false};  // a whenWritten is pending
  tasks::oneShot<bool> ended_;
};

}  // namespace

void StartMCPRelay() {
  // Every forwarded message in flight holds a connection, so the open-file
  // limit bounds how many can wait on the desktop at once.
  platform::raiseOpenFileLimit();
  relaySettings settings;
  settings.sessionID = newUUIDv4();
  settings.quzelOrigin = clientOrigin();
  settings.desktopBase = desktopBaseURL();
  settings.log = logSetting();
  // The context lives until the process ends; it is never destroyed, since
  // tasks may still use it when the process exits.
  auto* ctx = new relayContext(std::move(settings));
  ctx->log().event("start", {{"version", cliVersion()},
                             {"platform", diag::platformName()},
                             diag::url("desktop", ctx->desktopBase),
                             diag::url("origin", ctx->quzelOrigin)});

  platform::prepareStandardStreams();
  // Set up before any thread starts, so that on POSIX every thread inherits
  // the blocked signals and only the termination thread takes them.
  platform::onTermination(endOnRequest, ctx);

  // Like the context, these live until the process ends: lines still in
  // flight at the end use them.
  auto* counter = new tasks::completionCounter;
  auto* pump = new inputPump(*ctx, *counter);
  if (pump->serve()) {
    pump->waitForEnd();
  } else {
    pump->readHere();
  }

  auto drainEnd = std::chrono::steady_clock::now() + drainTimeout;
  counter->waitWithTimeout(drainTimeout);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      drainEnd - std::chrono::steady_clock::now());
  if (left.count() > 0) ctx->output().waitUntilWritten(left);
  shutdown(*ctx, "eof");
  ctx->log().event("exit", {{"cause", "eof"}, {"status", 0}});
  // Tasks may still be running; end without running static destructors
  // under them.
  platform::endProcess(0);
}

void holdTerminationRequests() { platform::holdTerminationRequests(); }

std::vector<std::string> commandArguments(int argc, char** argv) {
  return platform::commandArguments(argc, argv);
}

void writeStandardStream(int fd, std::string_view text) { platform::writeOutput(fd, text); }

}  // namespace quzel::relay
