# Version and build stamp, generated at configure time.
string(TIMESTAMP VELMORA_BUILD_STAMP "%Y%m%d%H%M" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/BuildInfo.hpp.in
               ${PROJECT_BINARY_DIR}/generated/KeloMacCore/BuildInfo.hpp @ONLY)
