#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// In-process notifications by name. Observers run synchronously on the posting thread; posters
// post from the main queue, so observers run there too.
class NotificationCenter {
 public:
  using Observer = std::function<void(const std::any& object)>;
  using Token = std::uint64_t;

  static NotificationCenter& defaultCenter();

  Token addObserver(std::string name, Observer observer);
  // An observer removed during a post may still receive that one post.
  void removeObserver(Token token);
  void post(std::string_view name, const std::any& object = {}) const;

 private:
  struct Entry {
    Token token;
    std::string name;
    Observer observer;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Token next_ = 1;
};

}  // namespace velmora
