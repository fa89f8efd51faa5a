#include "relay/calls.h"

#include <utility>

#include "json/json.h"
#include "relay/forwarding.h"

namespace quzel::relay {
namespace {

// The key under which a call is kept: its id as the protocol compares ids.
std::optional<std::string> keyOf(rawJSON id) {
  if (!id || isJSONNull(id)) return std::nullopt;
  std::string_view v = json::trimWhitespace(*id);
  if (v.empty()) return std::nullopt;
  std::string key;
  if (json::kindOf(v) == json::kind::string) {
    key = "s";
    if (!json::readText(v, key)) return std::nullopt;
    return key;
  }
  double n = 0;
  if (json::kindOf(v) == json::kind::number && json::readDouble(v, n)) {
    key = "n";
    json::appendDouble(key, n);
    return key;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<callState> callRegistry::add(rawJSON id) {
  std::optional<std::string> key = keyOf(id);
  if (!key) return nullptr;
  auto state = std::make_shared<callState>();
  std::lock_guard lock(mu_);
  calls_.emplace(std::move(*key), state);
  return state;
}

void callRegistry::remove(rawJSON id, const std::shared_ptr<callState>& state) {
  if (!state) return;
  std::optional<std::string> key = keyOf(id);
  if (!key) return;
  std::lock_guard lock(mu_);
  auto [from, to] = calls_.equal_range(*key);
  for (auto it = from; it != to; ++it) {
    if (it->second == state) {
      calls_.erase(it);
      return;
    }
  }
}

bool callRegistry::cancel(rawJSON id) {
  std::optional<std::string> key = keyOf(id);
  if (!key) return false;
  std::vector<std::shared_ptr<callState>> found;
  {
    std::lock_guard lock(mu_);
    auto [from, to] = calls_.equal_range(*key);
    for (auto it = from; it != to; ++it) found.push_back(it->second);
  }
  for (const auto& state : found) {
    state->cancelled = true;
    std::function<void()> abort;
    {
      std::lock_guard lock(state->mu);
      abort = state->abort;
    }
    if (abort) abort();
  }
  return !found.empty();
}

desktopEraState::desktopEraState(clock now) : now_(std::move(now)) {}
desktopEraState::~desktopEraState() = default;

desktopEra desktopEraState::knownOrWait(std::unique_ptr<forwardCall>& call, bool& mustProbe) {
  std::lock_guard lock(mu_);
  mustProbe = false;
  if (era_ != desktopEra::unknown) return era_;
  if (!probing_ && failedAt_ && now_() - *failedAt_ < failureMemory) return desktopEra::handshake;
  waiting_.push_back(std::move(call));
  if (!probing_) mustProbe = probing_ = true;
  return desktopEra::unknown;
}

desktopEra desktopEraState::current() const {
  std::lock_guard lock(mu_);
  return era_;
}

std::vector<std::unique_ptr<forwardCall>> desktopEraState::settle(desktopEra era) {
  std::lock_guard lock(mu_);
  if (era != desktopEra::unknown) {
    era_ = era;
    failedAt_.reset();
  } else {
    failedAt_ = now_();
  }
  probing_ = false;
  return std::exchange(waiting_, {});
}

void desktopEraState::set(desktopEra era) {
  std::lock_guard lock(mu_);
  era_ = era;
}

}  // namespace quzel::relay
