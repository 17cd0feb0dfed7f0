# What the user reads is true of this application on Linux: no line about another system's porting
# status or plans, no permission named after another system's privacy panels, and none of the
# earlier lines that said otherwise than the application does (an OS permission to take back,
# every connection approved, viewing only by default, a keychain prompt or app signature, an OS
# permission to grant, a keychain under another name than the login keyring, a device lock).
# Run as: cmake -DSOURCES=<repository>/Sources -P CheckUserFacingTexts.cmake
cmake_minimum_required(VERSION 3.25)

# Fragments short enough that no literal is ever split inside one; adjacent literals are joined
# before the search, so a text spread over several source lines is found as well.
set(forbidden
  "Windows 호환 시험"
  "기존 Windows 라우팅 정책"
  "Windows 기능 단위로 포팅"
  "기존 트레이 흐름 대응 예정"
  "FFmpeg → OpenGL"
  "세션 Agent 별도 구성"
  "Windows 전용 MFT"
  "화면 기록 권한 요청"
  "손쉬운 사용"
  "개인정보 보호 및 보안"
  "화면 및 시스템 오디오 기록"
  "환경설정…"
  "직접 선택·승인한 폴더만"
  "권한 회수"
  "별도의 접속 요청을 직접 승인해야"
  "기본은 화면 보기만 허용하며"
  "입력은 매 접속 요청에서 따로 허용해야"
  "접속 승인창에서 파일 전송과"
  "앱 서명과 키체인"
  "시스템 안내를"
  "시스템 인증 안내"
  "키체인 접근 앱"
  "권한 허용만으로"
  "시스템 확인창"
  # The Secret Service is the login keyring here, one name in every text, and no phone is locked.
  "키체인"
  "기기 잠금")

file(GLOB_RECURSE files LIST_DIRECTORIES false ${SOURCES}/*.cpp ${SOURCES}/*.hpp)
set(failures "")
foreach(file IN LISTS files)
  file(READ ${file} text)
  # "…" "…" over line breaks reads as the one text the compiler makes of it.
  string(REGEX REPLACE "\"[ \t\r\n]*\"" "" joined "${text}")
  foreach(fragment IN LISTS forbidden)
    string(FIND "${joined}" "${fragment}" at)
    if(NOT at EQUAL -1)
      file(RELATIVE_PATH shown ${SOURCES} ${file})
      string(APPEND failures "  ${shown}: \"${fragment}\"\n")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCES}")
endif()
if(failures)
  message(FATAL_ERROR "texts that are not true of this application on Linux:\n${failures}")
endif()
