// The state of the module's WinHTTP backend, shared by its files: what a
// client holds, and one exchange (a request from start to end) with the
// context of each of its hops. For winhttp_*.cc only. winhttp_exchange.cc
// holds what an exchange decides (heads, bodies, redirects, failures,
// timers); winhttp_client.cc the calls into WinHTTP and the client.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "httpc/http_client.h"
#include "httpc/policy.h"
#include "httpc/winhttp_support.h"

namespace quzel::http::winhttp {

/// The status callback of every session: drives the exchange of the hop
/// whose context the handle carries.
void CALLBACK onStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

struct exchange;

/// What a client holds: its settings, sessions, exchanges and timer.
struct clientState {
  settings limits;
  policy::proxyChooser proxies = policy::proxyChooser::fromEnvironment();
  std::mutex sessionsMu;
  std::map<std::string, HINTERNET> sessions;  // by proxy; "" is direct
  std::mutex liveMu;
  std::unordered_map<std::uint64_t, std::shared_ptr<exchange>> live;
  std::uint64_t nextExchange = 1;  // guarded by liveMu
  // Last, so that it stops first: no deadline runs once the rest goes.
  timerThread timer;

  ~clientState();
  /// The session for hops through `proxy` (empty: direct), opened on first
  /// use; null when it cannot be opened.
  HINTERNET session(const std::string& proxy);
};

/// What one request handle's callbacks find: its exchange and which hop of
/// it the handle carries. Freed when WinHTTP reports the handle closing.
struct hopContext {
  std::shared_ptr<exchange> x;
  std::uint64_t serial = 0;
  HINTERNET connect = nullptr;
  std::string body;  // the request's body, kept until the handle is gone
  std::wstring headers;
  std::vector<char> buffer;  // what reads fill
};

/// The next call the driver makes on the hop's request handle.
enum class step { none, open, send, receive, head, query, read };

/// A final head as WinHTTP gives it.
struct headInfo {
  bool ok = false;
  DWORD error = 0;
  std::string raw;
};

/// One request from start to end. Its state is guarded by `mu`; the calls
/// into WinHTTP for it are made by `drive` alone, without `mu` held.
struct exchange : std::enable_shared_from_this<exchange> {
  using completion = client::completion;
  exchange(clientState& o, responseSink& s, completion d) : owner(o), sink(s), done(std::move(d)) {}

  // Set once at the start:
  clientState& owner;  // used only until the exchange has finished
  responseSink& sink;
  std::string method;  // as the caller gave it, for failure texts
  std::uint64_t number = 0;
  steadyClock::time_point started = steadyClock::now();

  std::mutex mu;  // guards everything below
  completion done;
  // The caller's exchange when it owns itself (then `sink` is it); it gets
  // the result in place of `done`.
  std::unique_ptr<http::exchange> owned;
  std::optional<result> pending;  // the result, until `done` gets it
  bool finished = false;
  policy::hop hop;
  policy::target target;
  int redirects = 0;
  bool retried = false;  // this hop went out again on a new connection

  // The hop in flight.
  std::uint64_t serial = 0;
  HINTERNET request = nullptr;
  hopContext* current = nullptr;  // valid while `request` is open
  step next = step::none;
  bool driving = false;
  bool opening = false;  // the driver opens a handle, with the client's sessions
  bool closeWanted = false;
  std::chrono::milliseconds hopLimit{0};
  bool connected = false;  // to the server (or a kept connection reused)
  bool fresh = false;      // on a connection made for this hop
  DWORD readSize = 0;
  policy::headReader head;
  int status = 0;
  bool redirecting = false;
  std::string location;
  std::size_t redirectBytes = 0;
  bool headDone = false;
  bool draining = false;  // the rest of the body is read and dropped
  bool lastRead = false;  // nothing more is available: a read to confirm
  // The sink paused the body: `held` waits for it, and nothing more is
  // asked of WinHTTP, until `resumeBody`.
  bool paused = false;
  std::string held;
  std::optional<std::uint64_t> contentLength;
  std::unique_ptr<winhttp::decoder> decoding;
  std::size_t encoded = 0;
  std::size_t decoded = 0;

  // ---- Ending (under mu) ----
  void finish(result r);
  void fail(failure f) { finish(result{std::move(f), 0}); }
  void failSending(std::string_view cause);
  void runPending();

  // ---- Hops (under mu) ----
  void startHop();
  void followRedirect();

  // ---- What the callbacks report (under mu, for the hop in flight) ----
  void onError(DWORD code);
  void onHead(const headInfo& h);
  void onAvailable(DWORD n);
  void onRead(const char* data, DWORD n);
  void takePiece(std::string_view piece);
  bool offer(std::string_view piece);
  void askForMore();
  void startDrain();
  void scheduleGrace();
  void endOfBody();

  // ---- Timers and aborts (any thread) ----
  void expired();
  void connectExpired(std::uint64_t hopSerial);
  void graceExpired(std::uint64_t hopSerial);
  void abort();
  void resumeBody();

  // ---- The driver ----
  void drive();
  static headInfo readHead(HINTERNET h);
  void open(std::unique_lock<std::mutex>& lock);
  std::wstring requestHeaders() const;
};

}  // namespace quzel::http::winhttp
