/*
 * Describes a transfer activity as text without its file name, and makes the function that hands
 * activities to the main queue for posting.
 */
#include "KeloMacCore/Files/PSCHostFileActivity.hpp"

#include <any>

#include "KeloMacCore/Platform/MainQueue.hpp"
#include "KeloMacCore/Platform/NotificationCenter.hpp"

namespace velmora {

std::string PSCHostFileActivity::description() const {
  return std::string("PSCHostFileActivity(receiving: ") + (receiving ? "true" : "false") +
         ", name: <file name>, done: " + std::to_string(done) + ", total: " + std::to_string(total) +
         ", finished: " + (finished ? "true" : "false") + ", failed: " + (failed ? "true" : "false") + ")";
}

std::function<void(const PSCHostFileActivity&)> hostFileActivityPoster(MainQueue& main) {
  return [&main](const PSCHostFileActivity& activity) {
    // The block holds its own copy, because the caller's reference may be gone when the main queue
    // runs it.
    main.post([activity] { NotificationCenter::defaultCenter().post(keloHostFileActivity, std::any(activity)); });
  };
}

}  // namespace velmora
