#pragma once

#include <functional>
#include <memory>

namespace velmora {

// A few threads kept for the life of a converter, so that each picture can be split into bands
// without starting threads per frame. One owner calls run() from one thread.
class ConversionBands {
 public:
  // `threads` counts the caller, which converts band 0 itself.
  explicit ConversionBands(int threads);
  ~ConversionBands();
  ConversionBands(const ConversionBands&) = delete;
  ConversionBands& operator=(const ConversionBands&) = delete;

  int bands() const;
  // Calls work(band) for every band and returns once all of them have returned.
  void run(const std::function<void(int band)>& work);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace velmora
