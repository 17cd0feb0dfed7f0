# libFuzzer builds (preset "fuzz"): clang instruments every target for coverage and runs it under
# AddressSanitizer and UndefinedBehaviorSanitizer.
if(VELMORA_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMORA_BUILD_FUZZERS needs clang (use the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 gates std::expected on the C++20 concepts level that clang 16 implements but
  # does not yet announce.
  # What of the engine the fuzz targets and their seed generator link.
  set(VELMORA_FUZZ_CORE_SOURCES
      "/(Wire/|Files/|Clipboard/|Gateway/(JSONValue|GatewayEvent|GatewayWire|GatewayLineDecoder|Session|KeloPasswordProof)|Routes/TCPPunchCandidate|Media/(AnnexB|PSC|AppleRemoteAudioPacket|AppleHostVideoPlan)|Platform/(JSONValue|PSCUnicode|PSCCRC32|Bytes|Clock|Crypto|Aes256Gcm|P256|SecureRandom|OpenSslSupport|IPv4Text|UUID))[^/]*\\.cpp$")
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
endif()
if(VELMORA_BUILD_FUZZERS)
  # Bounds checks in the standard library (operator[], optional and expected access) turn a
  # silent out-of-range read into a crash the fuzzer reports.
  add_compile_options(-D_GLIBCXX_ASSERTIONS)
endif()
