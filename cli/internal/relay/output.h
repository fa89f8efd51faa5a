// The relay's standard output: whole lines, valid UTF-8, written in the
// order they are given, and never a blocked write on the thread that gives
// them. Any thread may write; the reading loop asks how much waits before
// it takes more input, and the streams that relay notifications ask `whenRoom`
// before they take more, which bounds what waits when the agent stops
// reading.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quzel::relay {

class outputStream {
 public:
  explicit outputStream(int fd);
  outputStream(const outputStream&) = delete;
  outputStream& operator=(const outputStream&) = delete;
  /// Stops the writer thread and joins it: lines still queued are dropped,
  /// and a write under way is waited for. (The relay never destroys its
  /// output: the process ends with it.)
  ~outputStream();

  /// Writes `line` and a line feed as one whole line. Each byte that does not
  /// belong to well-formed UTF-8 goes out as U+FFFD. A line the descriptor
  /// can take at once is written on the calling thread; any other is queued
  /// for the writer thread, so a reader that has stopped reading holds up
  /// nobody. A failed write drops the line.
  void writeLine(std::string_view line);
  /// The same, taking the line's bytes over when they must wait.
  void writeOwnedLine(std::string&& line);

  /// Lines and bytes given but not yet written.
  std::size_t waitingLines() const;
  std::size_t waitingBytes() const;

  /// Returns once something has been written since the call, or after
  /// `limit`.
  void waitForProgress(std::chrono::milliseconds limit);

  /// Calls `ready` once, with no lock held: at once, on the calling thread,
  /// when nothing waits to be written; otherwise on the writer's thread
  /// once it has written (or dropped) what it takes next. It must be quick.
  /// Dropped uncalled when the stream ends first.
  void whenWritten(std::function<void()> ready);

  /// Returns when nothing waits to be written (true) or after `limit`.
  bool waitUntilWritten(std::chrono::milliseconds limit);

  /// Whether the lines queued behind those being written come to fewer
  /// than `bytes` bytes: true at once when they do. Otherwise false, and
  /// `ready` is kept and called once, on the writer's thread with no lock
  /// held, when the writer takes the queue (it takes all of it at once);
  /// it must be quick. Dropped uncalled when the stream ends first.
  bool whenRoom(std::size_t bytes, std::function<void()> ready);

 private:
  // Writes or queues `line`, which is valid UTF-8; queued, `owned` (the
  // same bytes, when given) moves into the queue instead of being copied.
  void put(std::string_view line, std::string* owned);
  void writerLoop();
  // Writes all of `bytes`; false when the descriptor refused them.
  bool writeAll(std::string_view bytes);

  const int fd_;
  mutable std::mutex mu_;
  std::condition_variable wakeWriter_;
  std::condition_variable written_;
  std::string queued_;  // whole lines not yet taken by the writer
  // The last line in `queued_` still lacks its line feed, which goes out
  // after it (a long line queued in its own buffer that has no room for it).
  bool newlineOwed_ = false;
  std::size_t queuedLines_ = 0;
  std::size_t writingBytes_ = 0;  // taken by the writer, being written
  std::size_t writingLines_ = 0;
  std::size_t writes_ = 0;                             // lines written or dropped so far
  std::vector<std::function<void()>> roomWaiters_;     // see whenRoom
  std::vector<std::function<void()>> writtenWaiters_;  // see whenWritten
  bool stopping_ = false;
  std::thread writer_;  // started on first need
};

}  // namespace quzel::relay
