/*
 * Runs one HTTPS lookup on its own thread and turns the answer into an update, no update or an
 * error. fetch starts the thread, lookUp builds the request and performs the transfer, and parse
 * judges the body without touching the network. The cancel flag in State is shared by the Lookup
 * handle, the thread and the block put on the completion queue. It is polled during the transfer
 * and tested again before the completion runs.
 */
#include "KeloMacCore/Mobile/PublicAppStoreUpdateClient.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "KeloMacCore/Mobile/AppStoreCountry.hpp"
#include "KeloMacCore/Mobile/MobileAppUpdatePolicy.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora {

// Held through shared_ptr because the queued completion block can outlive both the Lookup and its
// thread.
struct PublicAppStoreUpdateClient::Lookup::State {
  std::atomic<bool> cancelled{false};
};

namespace {

using Result = PublicAppStoreUpdateClient::Result;
using Error = PublicAppStoreUpdateClient::Error;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct URLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// With flags 0 curl guesses no scheme, so a text such as "host/path" fails and gives null.
URLHandle parseURL(const char* text) {
  URLHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text, 0) != CURLUE_OK) return nullptr;
  return url;
}

// curl allocates the returned text, so it is copied into a std::string and released with
// curl_free, not free.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

struct Body {
  std::string data;
  bool tooLong = false;
};

std::size_t collect(char* bytes, std::size_t size, std::size_t count, void* context) {
  auto* body = static_cast<Body*>(context);
  std::size_t length = size * count;
  // Refused while it arrives, so an endless answer costs at most the limit.
  if (body->data.size() + length > PublicAppStoreUpdateClient::maxAnswerSize) {
    body->tooLong = true;
    // Returning fewer bytes than were delivered makes curl abort with a write error; tooLong lets
    // lookUp tell this case from a real transport failure.
    return 0;
  }
  body->data.append(bytes, length);
  return length;
}

void initialiseCurlOnce() {
  // Lookups run on separate threads and may start together, so the global set-up goes through
  // call_once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error transportError(CURLcode code, const char* message) {
  // The buffer starts zeroed, so an empty one means curl left no detail, and its general text for
  // the code is used instead.
  return {Error::Kind::transport, message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(code))};
}

// curl asks at least about once a second, also while it resolves, connects or waits.
int keepGoing(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl abort the transfer, which then ends as a transport error that
  // fetch discards because the flag is set.
  return static_cast<const std::atomic<bool>*>(context)->load() ? 1 : 0;
}

Result lookUp(const std::string& country, const std::string& installed, const std::string& systemVersion,
              const PublicAppStoreUpdateClient::Options& options, const std::atomic<bool>& cancelled) {
  auto code = AppStoreCountry::alpha2(country);
  if (!code) return std::nullopt;

  auto request = parseURL(options.lookupURL.c_str());
  if (!request) return std::nullopt;
  auto scheme = urlPart(request.get(), CURLUPART_SCHEME);
  auto host = urlPart(request.get(), CURLUPART_HOST);
  // A missing scheme is an empty optional, which compares unequal to "https" and so is refused as
  // well.
  if (scheme != "https" || !host || host->empty()) return std::nullopt;
  const std::string idItem = "id=" + std::string(AppStoreUpdate::appID);
  const std::string countryItem = "country=" + *code;
  // CURLU_APPENDQUERY keeps a query already in the lookup URL and puts "&" between the items, so
  // the id and country are added rather than replacing each other.
  if (curl_url_set(request.get(), CURLUPART_QUERY, idItem.c_str(), CURLU_APPENDQUERY) != CURLUE_OK ||
      curl_url_set(request.get(), CURLUPART_QUERY, countryItem.c_str(), CURLU_APPENDQUERY) != CURLUE_OK) {
    return std::nullopt;
  }

  initialiseCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{Error::Kind::transport, "cannot start a transfer"});
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));
  Body body;
  char message[CURL_ERROR_SIZE] = {};
  // curl takes this limit in whole seconds, so it is rounded up: 5000 ms gives 5, 1500 ms gives 2,
  // and 0 becomes 1 because zero would switch the check off.
  const long idleSeconds = std::max<long>(1, static_cast<long>((options.idleTimeout.count() + 999) / 1000));

  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_CURLU, request.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  // No redirect is followed: an answer from anywhere but the lookup host is no answer.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // Keeps curl from using signals for its timeouts, which act on the whole process and don't suit
  // a transfer on a secondary thread.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.idleTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  // Together with the next option this aborts a transfer that stays below one byte per second for
  // idleSeconds. The total timeout applies even if data keeps arriving.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, idleSeconds);
  // Stops an answer whose declared length is over the limit before its body is read; collect
  // covers one that declares no length.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(PublicAppStoreUpdateClient::maxAnswerSize));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
  // curl calls the progress function only when progress is not disabled, so cancelling depends on
  // this line.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, keepGoing);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));
  std::string caFile = options.caFile;
  if (caFile.empty()) {
    if (const char* named = std::getenv("SSL_CERT_FILE"); named != nullptr) caFile = named;
  }
  if (!caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());

  CURLcode result = curl_easy_perform(handle);
  // Must come before the general result check, since both cases also carry a failing code and
  // would otherwise be reported as transport errors instead of no update.
  if (body.tooLong || result == CURLE_FILESIZE_EXCEEDED) return std::nullopt;
  if (result != CURLE_OK) return std::unexpected(transportError(result, message));

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Redirects end here too: a 302 is not followed, so its status is seen as it is and means no
  // update.
  if (status != 200) return std::nullopt;
  char* effective = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective == nullptr) return std::nullopt;
  auto answered = parseURL(effective);
  if (!answered || urlPart(answered.get(), CURLUPART_SCHEME) != "https" ||
      urlPart(answered.get(), CURLUPART_HOST) != host) {
    return std::nullopt;
  }
  return PublicAppStoreUpdateClient::parse(body.data, *code, installed, systemVersion);
}

}  // namespace

// Only the URL comes from the settings; the CA file and both timeouts keep their defaults.
PublicAppStoreUpdateClient::Options PublicAppStoreUpdateClient::Options::from(const InstallationSettings& settings) {
  Options options;
  options.lookupURL = settings.updateLookupURL;
  return options;
}

PublicAppStoreUpdateClient::Lookup::Lookup(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

PublicAppStoreUpdateClient::Lookup& PublicAppStoreUpdateClient::Lookup::operator=(Lookup&& other) noexcept {
  if (this != &other) {
    // The lookup held so far must be ended and joined first, because assigning to a std::thread
    // that is still joinable terminates the program.
    cancel();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

PublicAppStoreUpdateClient::Lookup::~Lookup() { cancel(); }

// The flag is set before the join so the transfer stops early instead of running to its timeout.
// Repeated calls do nothing more, and on a default-constructed or moved-from Lookup there is
// neither state nor thread to act on.
void PublicAppStoreUpdateClient::Lookup::cancel() {
  if (state_) state_->cancelled = true;
  if (thread_.joinable()) thread_.join();
}

PublicAppStoreUpdateClient::Lookup PublicAppStoreUpdateClient::fetch(
    std::string country, std::string installed, std::string systemVersion, Options options,
    DispatchQueue completionQueue, std::move_only_function<void(Result)> completion) {
  auto state = std::make_shared<Lookup::State>();
  std::thread thread([state, country = std::move(country), installed = std::move(installed),
                      systemVersion = std::move(systemVersion), options = std::move(options),
                      completionQueue = std::move(completionQueue), completion = std::move(completion)]() mutable {
    auto result = lookUp(country, installed, systemVersion, options, state->cancelled);
    // Also drops the error that an aborted transfer produces.
    if (state->cancelled) return;
    completionQueue.async([state, completion = std::move(completion), result = std::move(result)]() mutable {
      // A cancel can arrive between queuing and running, so the flag is read once more on the
      // completion queue.
      if (!state->cancelled) completion(std::move(result));
    });
  });
  return Lookup(std::move(state), std::move(thread));
}

Result PublicAppStoreUpdateClient::parse(std::string_view data, std::string_view country, std::string_view installed,
                                         std::string_view systemVersion) {
  if (data.size() > maxAnswerSize) return std::nullopt;
  auto code = AppStoreCountry::alpha2(country);
  if (!code) return std::nullopt;

  auto decoding = [](std::string detail) { return std::unexpected(Error{Error::Kind::decoding, std::move(detail)}); };
  auto document = JSONValue::parse(data);
  if (!document) return decoding("the answer is not JSON");
  const JSONValue::Array* results = document->findArray("results");
  if (!document->isObject() || results == nullptr) return decoding("the answer has no list of results");

  // Every entry is read in full before any is matched, as a strict decoder of the list would.
  const JSONValue* match = nullptr;
  for (const auto& entry : *results) {
    auto track = entry.findInteger("trackId");
    const std::string* bundle = entry.findString("bundleId");
    if (!track || !bundle || !entry.findString("version") || !entry.findString("minimumOsVersion")) {
      return decoding("an entry lacks a key or has a value of another type");
    }
    // The first entry matching both ids wins, yet a malformed entry after it still fails the whole
    // answer. The pointer refers into document, which must stay alive while match is used.
    if (match == nullptr && *track == trackID && *bundle == bundleID) match = &entry;
  }
  if (match == nullptr) return std::nullopt;

  const std::string& minimum = *match->findString("minimumOsVersion");
  const std::string& version = *match->findString("version");
  // Both versions must be readable before they are compared, so an unreadable one yields no
  // update.
  if (!MobileAppUpdatePolicy::components(minimum) || !MobileAppUpdatePolicy::components(systemVersion)) {
    return std::nullopt;
  }
  // An update that needs a newer system than the phone has is not offered: minimum "17.0" on
  // system "16.4" gives no update.
  if (MobileAppUpdatePolicy::isNewer(minimum, systemVersion)) return std::nullopt;
  if (!MobileAppUpdatePolicy::isNewer(version, installed)) return std::nullopt;
  return AppStoreUpdate{version, *code};
}

}  // namespace velmora
