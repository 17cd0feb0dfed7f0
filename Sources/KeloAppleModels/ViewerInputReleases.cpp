/*
 * Holds release callbacks for one generation and runs them in a single pass, ignoring calls that
 * carry another generation.
 */
#include "KeloAppleModels/ViewerInputReleases.hpp"

#include <QObject>

#include <algorithm>
#include <utility>

namespace velmora {

bool ViewerInputReleases::registerOwner(QObject* owner, std::uint64_t generation, Release release) {
  if (owner == nullptr || !release || generation != generation_ || releasing_) return false;
  // Gone owners are removed first, so they take none of the eight places and a new object at a
  // reused address cannot match an old identity.
  std::erase_if(entries_, [](const Entry& entry) { return entry.owner.isNull(); });
  auto known = std::find_if(entries_.begin(), entries_.end(),
                            [owner](const Entry& entry) { return entry.identity == owner; });
  if (known != entries_.end()) {
    known->release = std::move(release);
    return true;
  }
  if (entries_.size() >= maximumOwners) return false;
  entries_.push_back({owner, QPointer<QObject>(owner), std::move(release)});
  return true;
}

void ViewerInputReleases::releaseAll(std::uint64_t generation) {
  if (generation != generation_ || releasing_) return;
  // Emptied before the callbacks run, so a rebind() from inside a release clears entries_ and not
  // the list being walked.
  auto taken = std::exchange(entries_, {});
  releasing_ = true;
  for (auto& entry : taken) {
    // A release that started a new generation leaves the rest to that generation's owners.
    if (generation_ != generation) break;
    if (QObject* owner = entry.owner.data()) entry.release(*owner);
  }
  releasing_ = false;
}

void ViewerInputReleases::rebind(std::uint64_t generation) {
  generation_ = generation;
  entries_.clear();
}

}  // namespace velmora
