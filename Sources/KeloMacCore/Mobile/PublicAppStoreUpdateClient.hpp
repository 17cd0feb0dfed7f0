#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "KeloMacCore/Mobile/AppStoreUpdate.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

struct InstallationSettings;

// Asks the store's lookup service whether a newer phone companion is offered in a country.
// Everything that makes an answer unusable is "no update"; only a failed transfer and an answer
// that is not the expected JSON are errors.
struct PublicAppStoreUpdateClient {
  static constexpr std::string_view bundleID = "ai.zentiq.velmora.ios";
  static constexpr std::int64_t trackID = 4471209983;
  static constexpr std::size_t maxAnswerSize = 131072;

  struct Error {
    enum class Kind { transport, decoding };
    Kind kind;
    std::string detail;  // curl's or the reader's message; carries no secret
  };
  using Result = std::expected<std::optional<AppStoreUpdate>, Error>;

  struct Options {
    std::string lookupURL;     // the installation's updateLookupURL
    std::string caFile;        // trusted authorities; empty: $SSL_CERT_FILE, else the system store
    std::chrono::milliseconds idleTimeout{5000};
    std::chrono::milliseconds totalTimeout{6000};

    static Options from(const InstallationSettings& settings);
  };

  // A lookup in flight, owned by whoever asked. Cancelling (or dropping it) ends the transfer
  // within about a second and waits for its thread; from `completionQueue`, no completion runs
  // after the cancel.
  class Lookup {
   public:
    Lookup() = default;
    Lookup(Lookup&&) noexcept = default;
    Lookup& operator=(Lookup&& other) noexcept;
    ~Lookup();

    void cancel();
    bool active() const { return thread_.joinable(); }

    struct State;

   private:
    friend struct PublicAppStoreUpdateClient;
    Lookup(std::shared_ptr<State> state, std::thread thread);
    std::shared_ptr<State> state_;
    std::thread thread_;
  };

  // The lookup runs on a thread of its own, so no queue waits on the network; `completion` runs on
  // `completionQueue` unless the lookup was cancelled first. An unknown country completes with no
  // update and no request made.
  [[nodiscard]] static Lookup fetch(std::string country, std::string installed, std::string systemVersion,
                                    Options options, DispatchQueue completionQueue,
                                    std::move_only_function<void(Result)> completion);

  static Result parse(std::string_view data, std::string_view country, std::string_view installed,
                      std::string_view systemVersion);
};

}  // namespace velmora
