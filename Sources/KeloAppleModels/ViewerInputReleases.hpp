#pragma once

#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class QObject;

namespace velmora {

// The views that hold keys or buttons down on a remote host, for one viewer generation: before
// held input could become meaningless (input goes inactive, the app suspends, the display or the
// session changes) the model asks each of them to let go. Main thread only; owners are held
// weakly and a gone owner is simply skipped.
class ViewerInputReleases {
 public:
  using Release = std::function<void(QObject& owner)>;
  static constexpr std::size_t maximumOwners = 8;

  // Registers (or re-registers) `owner` for `generation`. Refused for another generation, during a
  // release pass, and for a ninth live owner.
  bool registerOwner(QObject* owner, std::uint64_t generation, Release release);

  // Calls every live owner's release once and forgets them all. Does nothing for another
  // generation or from inside a release; stops when a release moved the registry on.
  void releaseAll(std::uint64_t generation);

  // Serves a new generation: the model releases the old one first.
  void rebind(std::uint64_t generation);

  std::uint64_t generation() const { return generation_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    const QObject* identity;
    QPointer<QObject> owner;
    Release release;
  };

  std::vector<Entry> entries_;
  std::uint64_t generation_ = 0;
  bool releasing_ = false;
};

}  // namespace velmora
