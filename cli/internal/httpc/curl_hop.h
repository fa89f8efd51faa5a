// One hop of an exchange (one libcurl transfer: the request, or a redirect
// followed) in the module's libcurl backend: the state its callbacks keep,
// how its transfer handle is set up, and how its ending is described. For
// the backend's own files. A hop's state is touched by the thread that sets
// it up until it is submitted to the transfer loop, then by the loop's
// thread only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "httpc/curl_handles.h"
#include "httpc/http_client.h"
#include "httpc/policy.h"

namespace quzel::http::curl {

using steadyClock = std::chrono::steady_clock;

struct hopState;

/// What the transfer loop shares with the callbacks of its transfers.
struct loopState {
  std::uint64_t turn = 0;           // counts the turns of the loop
  std::vector<hopState*> draining;  // sinks stopped, rest of the body read
  std::vector<hopState*> paused;    // to resume at the next turn
};

/// What the callbacks learn during one hop. The transfer thread writes it
/// while the transfer runs and reads it when it ends.
struct hopState {
  CURL* handle = nullptr;
  responseSink* sink = nullptr;
  /// Called on the transfer thread when the hop has ended, with how.
  void (*ended)(void* owner, CURLcode code) = nullptr;
  void* owner = nullptr;
  loopState* loop = nullptr;          // the transfer loop's, set when submitted
  std::uint64_t serial = 0;           // set when submitted; names it to `cancel`
  bool queued = false;                // submitted, waiting for its turn to start
  steadyClock::time_point startedAt;  // when it left the queue
  std::size_t maxBody = defaultMaxBodyBytes;
  long receiveBuffer = 0;  // libcurl's receive buffer for this hop

  policy::headReader head;
  bool connected = false;    // the request was about to go out
  int socketErrno = 0;       // why a socket could not be opened
  bool redirecting = false;  // the answer is a redirect to follow
  std::size_t redirectBody = 0;
  bool redirectCut = false;  // its body was too long and the hop ended
  bool headDone = false;     // the final head reached the sink
  bool discarded = false;    // the sink closed the body at its head
  bool stopped = false;      // the sink ended the transfer in the body
  steadyClock::time_point stoppedAt;
  std::size_t bodyBytes = 0;  // of the final answer, decoded
  policy::bodyLimit cut = policy::bodyLimit::none;
  std::uint64_t turn = 0;  // the loop's turn when turnBytes began
  std::size_t turnBytes = 0;
};

/// After a sink has stopped taking the body, the rest of it is still read
/// (and dropped) for this long: a stream that ends right after its answer,
/// as an event stream does, keeps its connection for the next request; one
/// that stays open is cut when the time has passed.
inline constexpr std::chrono::milliseconds drainGrace{10};

/// The settings one hop is made with.
struct hopSettings {
  std::string proxy;                  // empty: none
  std::chrono::milliseconds left{0};  // of the request's overall limit
  std::chrono::milliseconds connectLimit{0};
  std::size_t maxBody = defaultMaxBodyBytes;
};

/// Sets `h` up afresh for the hop `r`: its callbacks report to `state`,
/// `headers` receives the header lines (it must live as long as the
/// transfer), libcurl's error text goes to `errors` (CURL_ERROR_SIZE bytes).
void configureHop(CURL* h, const policy::hop& r, const hopSettings& settings, hopState& state,
                  headerList& headers, char* errors);

/// Whether `url` is one that libcurl parses too; `reason` tells why not.
bool curlParses(const std::string& url, std::string& reason);

/// Describes the hop that ended with `code`: its kind (a reset as
/// `policy::isConnectionReset` tells), whether it arose reading the body,
/// and its cause alone (without method and URL). `hopLimit` is what was left of
/// the overall limit `limit` when the hop began.
failure classify(CURLcode code, CURL* h, const hopState& s, const char* errors,
                 std::chrono::milliseconds hopLimit, std::chrono::milliseconds limit,
                 std::chrono::milliseconds connectLimit);

}  // namespace quzel::http::curl
