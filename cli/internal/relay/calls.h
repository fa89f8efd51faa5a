// What the relay keeps about its exchanges with the desktop beyond one
// message: the calls in flight by id, so that a cancellation finds its call,
// and the protocol era the desktop speaks, found once per run. Owned by the
// relay context; every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/era.h"
#include "relay/records.h"

namespace quzel::relay {

struct forwardCall;

/// One call in flight as a cancellation sees it.
struct callState {
  std::atomic<bool> cancelled{false};
  /// Ends the call's exchange at once; set while one runs (under `mu`).
  std::mutex mu;
  std::function<void()> abort;
};

/// The calls in flight, by id. Ids compare as the protocol compares them:
/// strings by their text, numbers by their value.
class callRegistry {
 public:
  /// Registers a call; absent (nothing kept) for an id that is absent or
  /// null.
  std::shared_ptr<callState> add(rawJSON id);
  /// Forgets the call registered as `state` under `id`.
  void remove(rawJSON id, const std::shared_ptr<callState>& state);
  /// Marks every call with `id` cancelled and aborts its exchange. False when
  /// none is in flight.
  bool cancel(rawJSON id);

 private:
  std::mutex mu_;
  std::unordered_multimap<std::string, std::shared_ptr<callState>> calls_;
};

/// The desktop's protocol era, found by one probe at a time that every call
/// started meanwhile waits for (kept here, without a thread). A probe that
/// finds nothing (a failure, a server error) is remembered for
/// `failureMemory`: calls meanwhile go in the handshake era at once, and the
/// first one after it probes again.
class desktopEraState {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds failureMemory{30};

  explicit desktopEraState(clock now = std::chrono::steady_clock::now);
  ~desktopEraState();
  desktopEraState(const desktopEraState&) = delete;
  desktopEraState& operator=(const desktopEraState&) = delete;

  /// The era when it is known (the handshake era while a failed probe is
  /// remembered), `call` left with the caller. Otherwise `unknown`: `call`
  /// is kept until `settle` gives it back, and `mustProbe` tells the caller
  /// to start the probe (it then calls `settle`).
  desktopEra knownOrWait(std::unique_ptr<forwardCall>& call, bool& mustProbe);
  /// The era now (unknown while none is settled).
  desktopEra current() const;
  /// Settles the era and gives back every waiting call. `unknown` leaves it
  /// unsettled and remembers the failure (see `failureMemory`); the calls
  /// given back then go in the handshake era.
  std::vector<std::unique_ptr<forwardCall>> settle(desktopEra era);
  /// Sets the era outright (an exchange learned it from an answer).
  void set(desktopEra era);

 private:
  mutable std::mutex mu_;
  clock now_;
  desktopEra era_ = desktopEra::unknown;
  bool probing_ = false;
  std::optional<std::chrono::steady_clock::time_point> failedAt_;
  std::vector<std::unique_ptr<forwardCall>> waiting_;
};

}  // namespace quzel::relay
