#include "relay/output.h"

#include <utility>

#include "relay/output_io.h"
#include "text/text.h"

namespace quzel::relay {

outputStream::outputStream(int fd) : fd_(fd) {}

outputStream::~outputStream() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wakeWriter_.notify_all();
  // The writer ends once what it has taken is written (or refused).
  if (writer_.joinable()) writer_.join();
}

void outputStream::writeLine(std::string_view line) {
  if (!text::isValidUTF8(line)) {
    std::string sanitized;
    sanitized.reserve(line.size() + 16);
    text::appendValidUTF8(sanitized, line);
    put(sanitized, &sanitized);
    return;
  }
  put(line, nullptr);
}

void outputStream::writeOwnedLine(std::string&& line) {
  if (!text::isValidUTF8(line)) {
    writeLine(std::string_view(line));
    return;
  }
  put(line, &line);
}

void outputStream::put(std::string_view line, std::string* owned) {
  std::unique_lock lock(mu_);
  const bool first = queued_.empty() && writingLines_ == 0;
  // Nothing is ahead of this line: where the descriptor has room for it, it
  // goes out here without waking the writer.
  if (const std::size_t sent = first ? outputIO::writeLineIfRoom(fd_, line) : 0; sent != 0) {
    if (sent == outputIO::failed || sent == line.size() + 1) {
      ++writes_;
      lock.unlock();
      written_.notify_all();
      return;
    }
    // Taken in part: the rest must be the next bytes out.
    queued_.append(line.substr(std::min(sent, line.size())));
    if (sent <= line.size()) queued_ += '\n';
  } else if (queued_.empty() && owned != nullptr) {
    // A long line alone in the queue keeps its own buffer. Its line feed is
    // added only where the buffer has room for it: growing the buffer would
    // copy the whole line; otherwise the writer sends it after the line.
    queued_.swap(*owned);
    if (queued_.size() < queued_.capacity()) {
      queued_ += '\n';
    } else {
      newlineOwed_ = true;
    }
  } else {
    if (newlineOwed_) {
      queued_ += '\n';
      newlineOwed_ = false;
    }
    queued_.reserve(queued_.size() + line.size() + 1);
    queued_.append(line);
    queued_ += '\n';
  }
  ++queuedLines_;
  if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  lock.unlock();
  wakeWriter_.notify_one();
}

std::size_t outputStream::waitingLines() const {
  std::lock_guard lock(mu_);
  return queuedLines_ + writingLines_;
}

std::size_t outputStream::waitingBytes() const {
  std::lock_guard lock(mu_);
  return queued_.size() + (newlineOwed_ ? 1 : 0) + writingBytes_;
}

void outputStream::waitForProgress(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::size_t before = writes_;
  written_.wait_for(lock, limit, [&] { return writes_ != before; });
}

bool outputStream::waitUntilWritten(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return written_.wait_for(lock, limit, [&] { return queuedLines_ == 0 && writingLines_ == 0; });
}

bool outputStream::whenRoom(std::size_t bytes, std::function<void()> ready) {
  std::lock_guard lock(mu_);
  if (queued_.size() < bytes) return true;
  roomWaiters_.push_back(std::move(ready));
  return false;
}

void outputStream::whenWritten(std::function<void()> ready) {
  {
    std::lock_guard lock(mu_);
    if (queuedLines_ != 0 || writingLines_ != 0) {
      writtenWaiters_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

void outputStream::writerLoop() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wakeWriter_.wait(lock, [&] { return !queued_.empty() || stopping_; });
    if (stopping_) return;
    batch.clear();
    batch.swap(queued_);
    const bool newlineOwed = std::exchange(newlineOwed_, false);
    writingBytes_ = batch.size() + (newlineOwed ? 1 : 0);
    writingLines_ = std::exchange(queuedLines_, 0);
    // The queue is empty again: whoever waits for room may go on, and fill
    // it while this batch is written.
    std::vector<std::function<void()>> ready;
    ready.swap(roomWaiters_);
    lock.unlock();
    for (std::function<void()>& f : ready) f();
    if (writeAll(batch) && newlineOwed) writeAll("\n");
    lock.lock();
    writes_ += writingLines_;
    writingBytes_ = 0;
    writingLines_ = 0;
    // A large batch's buffer is not kept for the next one.
    if (batch.capacity() > 1024 * 1024) std::string().swap(batch);
    written_.notify_all();
    if (!writtenWaiters_.empty()) {
      std::vector<std::function<void()>> progressed;
      progressed.swap(writtenWaiters_);
      lock.unlock();
      for (std::function<void()>& f : progressed) f();
      lock.lock();
    }
  }
}

bool outputStream::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = outputIO::writeSome(fd_, bytes);
    if (n == outputIO::failed) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace quzel::relay
