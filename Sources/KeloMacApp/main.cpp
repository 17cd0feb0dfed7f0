#include <cstdio>
#include <cstring>

#include "KeloMacCore/BuildInfo.hpp"
#include "KeloMacCore/BuildStamp.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

int main(int argc, char** argv) {
  velmora::DispatchRuntime runtime;
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("velmora %s (%s)\n", velmora::buildinfo::kShortVersion, velmora::buildinfo::kBuildStamp);
    return 0;
  }
  // The desktop windows are not part of this build yet.
  std::fprintf(stderr, "velmora %s: 데스크톱 화면은 아직 제공되지 않습니다.\n", velmora::buildinfo::kShortVersion);
  return 1;
}
