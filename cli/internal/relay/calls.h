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

#include "relay/records.h"

namespace quzel::relay {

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

enum class desktopEra { unknown, handshake, modern };

/// The desktop's protocol era, found by one probe at a time that every
/// exchange started meanwhile waits for (without a thread). A probe that
/// finds nothing (a failure, a server error) is remembered for
/// `failureMemory`: exchanges meanwhile go in the handshake era at once,
/// and the first one after it probes again.
class desktopEraState {
 public:
  using continuation = std::function<void(desktopEra)>;
  using clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds failureMemory{30};

  explicit desktopEraState(clock now = std::chrono::steady_clock::now);
  /// Runs `then` with the era once it is known: at once when it is (the
  /// handshake era while a failed probe is remembered), else when the probe
  /// in flight ends. True when the caller must start the probe (it then
  /// calls `settle`).
  bool whenKnown(continuation then);
  /// The era now (unknown while none is settled).
  desktopEra current() const;
  /// Settles the era and runs every waiting continuation. `unknown` leaves
  /// it unsettled and remembers the failure (see `failureMemory`) after
  /// running them with the handshake era.
  void settle(desktopEra era);
  /// Sets the era outright (an exchange learned it from an answer).
  void set(desktopEra era);

 private:
  mutable std::mutex mu_;
  clock now_;
  desktopEra era_ = desktopEra::unknown;
  bool probing_ = false;
  std::optional<std::chrono::steady_clock::time_point> failedAt_;
  std::vector<continuation> waiting_;
};

}  // namespace quzel::relay
