/*
 * Builds the Korean lines for one notice row from a history item. rowLines is the entry point and
 * calls the other functions in display order; they hold no state and format the record's fields as
 * they are.
 */
#include "KeloAppleModels/FileFinalizationNoticeText.hpp"

namespace velmora {

std::string FileFinalizationNoticeText::peer(const FileFinalizationNoticeItem& item) {
  return "상대 " + item.address.code + " · " + item.address.gateway.host + ":" +
         std::to_string(item.address.gateway.port) + " · 이전 세션 " + std::to_string(item.attempt.sessionID);
}

std::string_view FileFinalizationNoticeText::location(PSCFileTreeFinalization::Location location) {
  return location == PSCFileTreeFinalization::Location::remote ? "상대 기기의 저장 경로" : "이 기기의 저장 경로";
}

std::string FileFinalizationNoticeText::stagePath(const PSCFileTreeFinalization& record) {
  return "임시 후보 · " + record.stagePath;
}

std::string FileFinalizationNoticeText::finalPath(const PSCFileTreeFinalization& record) {
  return "최종 후보 · " + record.finalPath;
}

std::string FileFinalizationNoticeText::verifiedFiles(const PSCFileTreeFinalization& record) {
  return "검증된 임시 파일 " + std::to_string(record.verifiedFiles) + "개 · 최종 반영 확인 없음";
}

std::vector<std::string> FileFinalizationNoticeText::rowLines(const FileFinalizationNoticeItem& item) {
  std::vector<std::string> lines{peer(item), std::string(location(item.attempt.location))};
  // Added for incomplete records alone, so a row has six lines for them and five otherwise;
  // callers can't rely on a fixed index after the location line.
  if (item.attempt.status == PSCFileTreeFinalization::Status::incomplete) lines.emplace_back(notStarted);
  lines.push_back(stagePath(item.attempt));
  lines.push_back(finalPath(item.attempt));
  lines.push_back(verifiedFiles(item.attempt));
  return lines;
}

}  // namespace velmora
