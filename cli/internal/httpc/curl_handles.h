// Move-only owners of libcurl's handles, for the module's libcurl backend
// only. An owner frees its handle once, when it is destroyed or reset; it is
// used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>

namespace quzel::http::curl {

/// Owns one handle of type `T*`, freed with `Release`.
template <typename T, auto Release>
class owner {
 public:
  owner() = default;
  explicit owner(T* h) : h_(h) {}
  ~owner() { reset(); }
  owner(owner&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  owner& operator=(owner&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  owner(const owner&) = delete;
  owner& operator=(const owner&) = delete;

  T* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  /// Gives the handle up without freeing it.
  [[nodiscard]] T* release() { return std::exchange(h_, nullptr); }
  /// Frees the handle held and holds `h` instead.
  void reset(T* h = nullptr) {
    if (h_ != nullptr) Release(h_);
    h_ = h;
  }

 private:
  T* h_ = nullptr;
};

/// A transfer (CURL*).
using easyHandle = owner<CURL, curl_easy_cleanup>;
/// A set of transfers run together (CURLM*).
using multiHandle = owner<CURLM, curl_multi_cleanup>;
/// A parsed URL (CURLU*).
using urlHandle = owner<CURLU, curl_url_cleanup>;

/// A list of header lines (curl_slist*), empty at first.
class headerList {
 public:
  /// Appends a line; a line that cannot be added for want of memory is left
  /// out and the list kept.
  void add(const std::string& line) {
    // The same list comes back grown, or a new one when it was empty.
    if (curl_slist* l = curl_slist_append(list_.get(), line.c_str())) {
      (void)list_.release();
      list_.reset(l);
    }
  }
  void clear() { list_.reset(); }
  curl_slist* get() const { return list_.get(); }

 private:
  owner<curl_slist, curl_slist_free_all> list_;
};

}  // namespace quzel::http::curl
