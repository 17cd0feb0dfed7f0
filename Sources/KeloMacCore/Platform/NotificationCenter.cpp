/*
 * Keeps observers in one mutex-guarded list, in the order they were added, and calls those whose
 * name matches a post. Posting copies the matching callbacks under the lock and runs them after
 * releasing it.
 */
#include "KeloMacCore/Platform/NotificationCenter.hpp"

namespace velmora {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
  std::lock_guard lock(mutex_);
  Token token = next_++;
  entries_.push_back({token, std::move(name), std::move(observer)});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  // An unknown or already removed token matches no entry, so the call changes nothing.
  std::erase_if(entries_, [&](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(std::string_view name, const std::any& object) const {
  // Observers run unlocked so they may add or remove observers.
  std::vector<Observer> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.name == name) matching.push_back(entry.observer);
    }
  }
  for (const auto& observer : matching) observer(object);
}

}  // namespace velmora
