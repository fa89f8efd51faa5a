#include "httpc/transfer_loop.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace quzel::http::curl {
namespace {

// Transfers in flight at once after which memory is given back once none
// is left.
constexpr std::size_t kBurstToTrim = 64;
// Body bytes (sent and received) after which memory is given back once no
// transfer has been in flight for kIdleBeforeTrim: large bodies leave
// freed memory that the allocator keeps for the next ones.
constexpr std::size_t kBodyBytesToTrim = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kIdleBeforeTrim{2000};
// The longest wait without an end before the bound grows, however long
// transfers have lately taken: no request waits longer behind long ones.
constexpr std::chrono::milliseconds kLongestStall{250};

}  // namespace

transferLoop::transferLoop(std::size_t running, std::chrono::milliseconds growAfter)
    : multi_(curl_multi_init()),
      baseBound_(std::max<std::size_t>(running, 1)),
      growAfter_(growAfter),
      bound_(baseBound_) {
  if (!multi_) return;
  // libcurl counts the connections in use among those it keeps, and closes
  // one whose transfer ends while more are open: as many are kept as may
  // run at once before the bound grows, so that a burst reuses them.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(baseBound_));
  waiter_ = std::make_unique<waiter>(multi_.get());
  if (!waiter_->ready()) return;
  thread_ = std::thread([this] { loop(); });
}

transferLoop::~transferLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    waiter_->wake();
    thread_.join();
  }
  // The multi handle goes first: while it is cleaned up, its sockets may
  // still report to the waiter.
  multi_.reset();
  waiter_.reset();
}

std::uint64_t transferLoop::submit(hopState& s) {
  const std::uint64_t serial = nextSerial_++;
  s.serial = serial;
  if (std::this_thread::get_id() == thread_.get_id()) {
    submitted_.push_back(&s);
    return serial;
  }
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(&s);
  }
  waiter_->wake();
  return serial;
}

void transferLoop::cancel(std::uint64_t serial) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(serial);
  }
  waiter_->wake();
}

void transferLoop::resume(std::uint64_t serial) {
  {
    std::lock_guard lock(mu_);
    resumes_.push_back(serial);
  }
  waiter_->wake();
}

bool transferLoop::serveInput(int fd, inputReader reader) {
  {
    std::lock_guard lock(mu_);
    if (inputFd_ >= 0) return false;
    newReader_ = std::move(reader);
    // Watched while the reader is in place for the loop to take.
    if (!waiter_->watchInput(fd)) {
      newReader_ = nullptr;
      return false;
    }
    inputFd_ = fd;
  }
  waiter_->wake();
  return true;
}

void transferLoop::resumeInput() {
  {
    std::lock_guard lock(mu_);
    inputResumed_ = true;
  }
  waiter_->wake();
}

// One turn of the input's reader; what it answers decides whether the
// descriptor is watched.
void transferLoop::readInput(bool readable) {
  if (!reader_) return;
  inputStep step = reader_(readable);
  if (step == inputStep::watch) {
    if (!inputWatched_) inputWatched_ = waiter_->watchInput(inputFd_);
    return;
  }
  if (inputWatched_) waiter_->unwatchInput();
  inputWatched_ = false;
  if (step == inputStep::done) reader_ = nullptr;
}

// Submissions are added first, in order; then the queue starts while there
// is room. Starting may end a transfer at once, whose end may submit
// another, which is added before the queue goes on.
void transferLoop::startSubmitted() {
  for (;;) {
    if (!submitted_.empty()) {
      std::vector<hopState*> batch;
      batch.swap(submitted_);
      for (hopState* s : batch) add(*s);
    } else if (!queued_.empty() && running_ < bound_) {
      hopState* next = queued_.front();
      queued_.pop_front();
      next->queued = false;
      start(*next);
    } else {
      return;
    }
  }
}

void transferLoop::add(hopState& s) {
  s.loop = &state_;
  curl_easy_setopt(s.handle, CURLOPT_PRIVATE, &s);
  live_.emplace(s.serial, &s);
  mostInFlight_ = std::max(mostInFlight_, ++inFlight_);
  if (running_ >= bound_ || !queued_.empty()) {
    // Waiting starts the time after which the bound grows.
    if (queued_.empty()) progressed_ = true;
    s.queued = true;
    queued_.push_back(&s);
    return;
  }
  start(s);
}

void transferLoop::start(hopState& s) {
  ++running_;
  s.startedAt = steadyClock::now();
  progressed_ = true;
  if (curl_multi_add_handle(multi_.get(), s.handle) != CURLM_OK) finish(s, CURLE_FAILED_INIT);
}

// While transfers wait and none of those running has ended for a while,
// those running are long calls: as many again as the base bound may run.
// A while is `growAfter`, or twice what transfers have lately taken when
// that is longer (up to kLongestStall): while a burst keeps the server busy
// each call takes long, and a short stall of the server is not taken for
// long calls. The first growth is by the base, not more, which keeps such a
// stall from opening hundreds of connections that are closed again; each
// further growth before any transfer has ended doubles the step, since by
// then those running are surely long. The time counts from the end of the
// last turn in which a transfer ended or started (or the first began to
// wait), so that a turn busy with much input is not taken for a stall. Once
// nothing runs, what the last burst took says nothing of the next: the
// bound and the time calls take start over.
void transferLoop::growWhenStuck(steadyClock::time_point now) {
  if (queued_.empty()) {
    if (running_ == 0) {
      setBound(baseBound_);
      typical_ = {};
    }
    return;
  }
  if (std::exchange(progressed_, false)) {
    lastProgress_ = now;
    return;
  }
  if (now - lastProgress_ < stallLimit()) return;
  setBound(std::max(bound_, running_) + (baseBound_ << std::min(growthsWithoutEnd_, 6)));
  ++growthsWithoutEnd_;
  lastProgress_ = now;
}

steadyClock::duration transferLoop::stallLimit() const {
  return std::max<steadyClock::duration>(
      growAfter_, std::min<steadyClock::duration>(2 * typical_, kLongestStall));
}

// libcurl keeps as many connections as may run, so that those the bound
// allows are reused, not closed as each transfer ends.
void transferLoop::setBound(std::size_t bound) {
  if (bound == bound_) return;
  bound_ = bound;
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(bound_));
}

void transferLoop::finish(hopState& s, CURLcode code) {
  --inFlight_;
  if (s.queued) {
    // Ended (cancelled) before it started.
    s.queued = false;
    std::erase(queued_, &s);
    live_.erase(s.serial);
    s.ended(s.owner, code);
    return;
  }
  --running_;
  progressed_ = true;
  growthsWithoutEnd_ = 0;
  // What transfers take lately: a running average over about the last
  // eight.
  typical_ += (steadyClock::now() - s.startedAt - typical_) / 8;
  // Calls flow again: the bound comes back down by one for each that ends
  // while others wait, so that a stall of the server that made it grow does
  // not leave the burst on a thousand connections.
  if (!queued_.empty() && bound_ > baseBound_) setBound(bound_ - 1);
  curl_off_t sent = 0;
  curl_easy_getinfo(s.handle, CURLINFO_SIZE_UPLOAD_T, &sent);
  bodyBytes_ += s.bodyBytes + static_cast<std::size_t>(std::max<curl_off_t>(sent, 0));
  live_.erase(s.serial);
  curl_multi_remove_handle(multi_.get(), s.handle);
  std::erase(state_.draining, &s);
  std::erase(state_.paused, &s);
  s.ended(s.owner, code);
}

// How long the waiter may wait at most on our account: until the earliest
// drain ends. libcurl's own deadline the waiter knows.
std::optional<std::chrono::milliseconds> transferLoop::untilDrainEnds() const {
  std::optional<steadyClock::time_point> until;
  for (const hopState* s : state_.draining) {
    auto end = s->stoppedAt + drainGrace;
    if (!until || end < *until) until = end;
  }
  if (!until) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - steadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The earliest of the drains' ends, the bound's growth and the idle trim.
std::optional<std::chrono::milliseconds> transferLoop::untilNextDeadline() const {
  std::optional<std::chrono::milliseconds> until = untilDrainEnds();
  if (!queued_.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(lastProgress_ + stallLimit() -
                                                             steadyClock::now());
    left = std::max(left, std::chrono::milliseconds(0));
    if (!until || left < *until) until = left;
  }
  if (trimAt_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*trimAt_ - steadyClock::now());
    left = std::max(left, std::chrono::milliseconds(0));
    if (!until || left < *until) until = left;
  }
  return until;
}

// Gives memory back when a burst of transfers has ended, or when large
// bodies went through and no transfer has been in flight for a while.
void transferLoop::trimWhenIdle() {
  if (inFlight_ != 0) {
    trimAt_.reset();
    return;
  }
  if (mostInFlight_ < kBurstToTrim) {
    if (bodyBytes_ < kBodyBytesToTrim) return;
    const auto now = steadyClock::now();
    if (!trimAt_) trimAt_ = now + kIdleBeforeTrim;
    if (now < *trimAt_) return;
  }
  mostInFlight_ = 0;
  bodyBytes_ = 0;
  trimAt_.reset();
  platform::releaseFreedMemory();
}

void transferLoop::loop() {
  for (;;) {
    const bool inputReadable = waiter_->wait(untilNextDeadline());
    std::vector<hopState*> jobs;
    std::vector<std::uint64_t> cancels;
    std::vector<std::uint64_t> resumes;
    bool inputResumed = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      jobs.swap(incoming_);
      cancels.swap(cancels_);
      resumes.swap(resumes_);
      if (newReader_) {
        reader_ = std::move(newReader_);
        newReader_ = nullptr;
        inputWatched_ = true;
      }
      inputResumed = std::exchange(inputResumed_, false);
    }
    for (hopState* s : jobs) add(*s);
    // A transfer that has ended meanwhile is no longer known by its serial.
    for (std::uint64_t serial : cancels) {
      if (auto it = live_.find(serial); it != live_.end())
        finish(*it->second, CURLE_ABORTED_BY_CALLBACK);
    }
    // curl_easy_pause is called here, on the thread that drives the multi
    // handle, never on the thread that asked.
    for (std::uint64_t serial : resumes) {
      if (auto it = live_.find(serial); it != live_.end() && !it->second->queued)
        unpause(*it->second);
    }
    // The input is read once the transfers it may cancel are known, and
    // what it starts goes out in this turn.
    if (inputReadable || inputResumed) readInput(inputReadable);
    finishDone();
    // A burst of transfers has ended: what it freed goes back to the
    // system, or the footprint would stay at the burst's peak.
    trimWhenIdle();
    endDrains();
    resumePaused();
    growWhenStuck(steadyClock::now());
    startSubmitted();
  }
}

void transferLoop::finishDone() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    hopState* s = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
    CURLcode code = msg->data.result;
    if (s != nullptr) finish(*s, code);
  }
}

void transferLoop::endDrains() {
  auto now = steadyClock::now();
  for (std::size_t i = 0; i < state_.draining.size();) {
    hopState* s = state_.draining[i];
    if (now >= s->stoppedAt + drainGrace)
      finish(*s, CURLE_WRITE_ERROR);  // removes it from the list
    else
      ++i;
  }
}

// A new turn: transfers paused for their share of the last one go on.
// Resuming hands a transfer's kept body to its sink at once, which may end
// it or pause it again; libcurl then runs it at once (its timer expires).
void transferLoop::resumePaused() {
  ++state_.turn;
  std::vector<hopState*> resume;
  resume.swap(state_.paused);
  for (hopState* s : resume) unpause(*s);
}

// Resuming hands the kept piece to the sink at once, which may take it,
// end the transfer or pause it again.
void transferLoop::unpause(hopState& s) {
  CURLcode code = curl_easy_pause(s.handle, CURLPAUSE_CONT);
  // A failure while handing over the kept body is not noticed by the
  // multi handle: the transfer ends here.
  if (code != CURLE_OK) finish(s, code);
}

}  // namespace quzel::http::curl
