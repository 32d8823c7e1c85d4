#include "kit/update/FeedTransfer.h"

#include <curl/curl.h>

#include <mutex>

#include "kit/link/ServiceURLRule.h"

namespace zuzoze {

namespace {
constexpr int kMaxRedirects = 10;

struct WriteState {
  CURL* curl;
  const std::function<bool(const char*, std::size_t)>* sink;
  bool stopped = false;
};

size_t onWrite(char* data, size_t, size_t size, void* user) {
  auto* state = static_cast<WriteState*>(user);
  long status = 0;
  curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return size;  // the body of another answer is not wanted
  if (!(*state->sink)(data, size)) {
    state->stopped = true;
    return 0;
  }
  return size;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
}  // namespace

FeedTransfer::FeedTransfer() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
  if (!curl_) throw UpdateTransferError("The update could not be fetched: no transfer handle.");
}

FeedTransfer::~FeedTransfer() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

int FeedTransfer::get(const std::string& url, std::chrono::seconds idleTimeout,
                      const std::function<bool(const char*, std::size_t)>& sink) {
  CURL* curl = static_cast<CURL*>(curl_);
  std::string target = url;
  char error[CURL_ERROR_SIZE];
  for (int hop = 0;; ++hop) {
    WriteState state{curl, &sink};
    error[0] = 0;
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked below
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(idleTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idleTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // An answer that is not HTTP at all (garbage, HTTP/0.9) counts as status 0.
    // (Every URL here is http or https, so an unsupported protocol is an HTTP/0.9 answer.)
    if (rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_UNSUPPORTED_PROTOCOL) return 0;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && state.stopped)) {
      const std::string text = error[0] ? error : curl_easy_strerror(rc);
      throw UpdateTransferError("The update server could not be reached: " + text);
    }
    if (!isRedirect(status) || hop == kMaxRedirects) return static_cast<int>(status);
    const char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!location || ServiceURLRule::problem(location)) return static_cast<int>(status);
    target = location;
  }
}

}  // namespace zuzoze
