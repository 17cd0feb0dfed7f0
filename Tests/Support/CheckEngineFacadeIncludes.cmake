# The application reaches the engine only through the engine's facade (Engine/Facade) and the
# platform layer; the facade in turn gives only its own types and the plain value types listed
# below, and nothing it pulls in reaches a wire codec, the routes or the engine's own classes.
# Run as: cmake -DSOURCES=<repository>/Sources -P CheckEngineFacadeIncludes.cmake
cmake_minimum_required(VERSION 3.25)

# Value types of lower layers the facade hands on as they are, and the host and peer password
# stores, the device book's store and the own alias history, which only the application holds.
set(reexported
  Admission/KeloIncomingClipboardSelection.hpp
  Admission/KeloIncomingFileSelection.hpp
  Admission/KeloIncomingState.hpp
  Devices/OwnAliasHistory.hpp
  Devices/PeerPasswordCoordinator.hpp
  Devices/SavedDeviceAddress.hpp
  Devices/SavedDevicesBook.hpp
  Devices/SavedDevicesPersistence.hpp
  Devices/SavedDevicesStore.hpp
  Diagnostics/KeloControlLog.hpp
  Diagnostics/KeloDiagnosticSnapshot.hpp
  Files/PSCFileTreeFinalization.hpp
  Files/PSCHostFileActivity.hpp
  Gateway/AppleDeviceIdentity.hpp
  Gateway/GatewayConnectionFailure.hpp
  Gateway/GatewayReconnectPolicy.hpp
  Gateway/SessionRoutePolicy.hpp
  Host/KeloHostPasswords.hpp
  Input/MacViewerKeyboard.hpp
  Input/MobilePointerMode.hpp
  Input/MobileScreenMode.hpp
  Input/ViewerInputEvent.hpp
  Input/ViewerInputGeometry.hpp
  Input/ViewerInputState.hpp
  Input/ViewerModifierSides.hpp
  Input/ViewerWheelRemainder.hpp
  Ports/GatewayWakeError.hpp
  Media/AppleDecodedVideoFrame.hpp
  Media/AppleRemoteAudioSnapshot.hpp
  Wire/KeloControlDiagnostic.hpp
  Wire/PSCClipboardContent.hpp
  Wire/PSCDataError.hpp
  Wire/SessionRouteMode.hpp)

# Plain values of the wire layer that those value types are made of.
set(wire_values Wire/KeloControlDiagnostic.hpp Wire/PSCClipboardContent.hpp Wire/PSCDataError.hpp
  Wire/SessionRouteMode.hpp)

set(failures "")

function(engine_includes file out)
  file(STRINGS ${file} lines REGEX "^#include \"KeloMacCore/")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"KeloMacCore/([^\"]+)\".*" "\\1" header "${line}")
    list(APPEND found ${header})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# 1. The Qt libraries.
file(GLOB_RECURSE application ${SOURCES}/KeloAppleModels/*.hpp ${SOURCES}/KeloAppleModels/*.cpp
     ${SOURCES}/KeloAppleUI/*.hpp ${SOURCES}/KeloAppleUI/*.cpp
     ${SOURCES}/KeloMacApp/*.hpp ${SOURCES}/KeloMacApp/*.cpp)
foreach(file IN LISTS application)
  engine_includes(${file} headers)
  foreach(header IN LISTS headers)
    if(NOT header MATCHES "^(Engine/Facade|Platform)/" AND NOT header MATCHES "^Build(Info|Stamp)\\.hpp$")
      string(APPEND failures "${file}: includes KeloMacCore/${header}, not a facade or platform header\n")
    endif()
  endforeach()
endforeach()

# 2. The facade's own headers.
file(GLOB facade ${SOURCES}/KeloMacCore/Engine/Facade/*.hpp)
set(pending "")
foreach(file IN LISTS facade)
  engine_includes(${file} headers)
  foreach(header IN LISTS headers)
    if(NOT header MATCHES "^(Engine/Facade|Platform)/" AND NOT header IN_LIST reexported)
      string(APPEND failures "${file}: includes KeloMacCore/${header}, which the facade does not hand on\n")
    endif()
    list(APPEND pending ${header})
  endforeach()
endforeach()

# 3. Everything the facade pulls in, however deep.
set(seen "")
while(pending)
  list(POP_FRONT pending header)
  if(header IN_LIST seen)
    continue()
  endif()
  list(APPEND seen ${header})
  if(header MATCHES "^Routes/" OR header MATCHES "Wire(Error)?\\.hpp$" OR
     (header MATCHES "^Wire/" AND NOT header IN_LIST wire_values) OR
     (header MATCHES "^Engine/" AND NOT header MATCHES "^Engine/Facade/"))
    string(APPEND failures "the facade reaches KeloMacCore/${header}\n")
  endif()
  if(EXISTS ${SOURCES}/KeloMacCore/${header})
    engine_includes(${SOURCES}/KeloMacCore/${header} more)
    list(APPEND pending ${more})
  endif()
endwhile()

if(failures)
  message(FATAL_ERROR "Engine headers outside the facade:\n${failures}")
endif()
list(LENGTH application checked)
message(STATUS "${checked} application files include only the facade and the platform layer")
