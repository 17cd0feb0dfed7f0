#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KeloAppleModels/FileFinalizationHistory.hpp"

namespace velmora {

// The texts of the finalization notice, in the order the notice shows them.
struct FileFinalizationNoticeText {
  static constexpr std::string_view title = "파일·폴더 반영 기록";
  static constexpr std::string_view explanation =
      "아래는 이전 시도의 읽기 전용 기록이며 현재 연결에 자동 적용하지 않습니다. "
      "최종 반영 중 중단됐다면 이미 저장됐을 수 있습니다.";
  static constexpr std::string_view dismiss = "이 안내 닫기 (원격 파일 변경 없음)";
  static constexpr std::string_view footer =
      "최근 8건만 메모리에 보관하며 앱 종료 시 사라집니다. 진단 JSON 저장에는 파일 경로를 포함하지 않습니다. "
      "자동 재전송·삭제는 하지 않습니다.";
  static constexpr std::string_view olderDiscarded = "오래된 안내 일부는 메모리 한도로 제외됐습니다.";
  static constexpr std::string_view notStarted =
      "최종 반영을 시작하지 않은 미완료 항목입니다. 임시 후보를 직접 확인하세요.";

  // "상대 <code> · <host>:<port> · 이전 세션 <session>".
  static std::string peer(const FileFinalizationNoticeItem& item);
  // Which device holds the staged item.
  static std::string_view location(PSCFileTreeFinalization::Location location);
  static std::string stagePath(const PSCFileTreeFinalization& record);
  static std::string finalPath(const PSCFileTreeFinalization& record);
  static std::string verifiedFiles(const PSCFileTreeFinalization& record);
  // The lines of one row above its button: peer, location, the not-started sentence for an
  // incomplete record, stage path, final path, verified count.
  static std::vector<std::string> rowLines(const FileFinalizationNoticeItem& item);
};

// The texts shown while the peer has not granted file transfer.
struct FileTransferPermissionNoticeText {
  static constexpr std::string_view objectName = "files-permission-help";
  static constexpr std::string_view symbol = "lock";
  static constexpr std::string_view title = "상대 기기의 파일 전송 허용을 기다리고 있습니다.";
  static constexpr std::string_view windowsPeer =
      "Windows: 벨모라의 ‘원격 연결’에서 ‘상세/권한’을 열고 ‘파일 전송’을 켜 주세요.";
  static constexpr std::string_view automatic =
      "켜면 이 창에 폴더 목록이 자동으로 표시됩니다. 연결을 다시 시작할 필요는 없습니다.";
  // This application's approval window grants no folder by itself: its detailed form does.
  static constexpr std::string_view computerPeer =
      "컴퓨터: 접속 승인창의 ‘공유 폴더·세부 권한 선택…’에서 공유할 폴더를 선택해 주세요.";
};

}  // namespace velmora
