/*
 * Ends the file client's work early, by cancel, by failure or by an admission notice. The paths
 * share one pattern: abort the job while it still exists, invalidate the work in admission, raise
 * generation, then drop the job and settle the state. A tree run hands its closing to finishTree
 * or finishDownloadTree when cancelled, while fail clears everything itself and publishes one
 * message. Where a late reply could be mistaken for a new one, the path also sets
 * reconnectRequired.
 */
#include <filesystem>

#include "KeloMacCore/Files/PSCFileClientImpl.hpp"

namespace velmora {

namespace {
using Status = PSCFileTreeFinalization::Status;
}

// The cancel message is best effort; what matters locally is whether the staged file went away.
void PSCFileClient::Impl::abortJob(bool sendCancel) {
  // Without a job localCleanupSucceeded keeps its old value, which is why fail sets it to true
  // before calling here.
  if (!job) return;
  // Id 0 means the job has no id yet, so there is nothing a cancel message could refer to.
  if (sendCancel && job->id != 0) {
    if (auto message = PSCFileWire::message(PSCFileWire::Type::cancel, job->id, {})) (void)transmit(std::move(*message));
  }
  state.localCleanupSucceeded = job->sink ? job->sink->abort() : true;
}

void PSCFileClient::Impl::forgetRemovedStaging() {
  auto gone = [](const std::string& path) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present. Any error
    // other than "not found" also keeps the path, and with it the note to the user.
    return !path.empty() && std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found;
  };
  if (const auto& record = state.treeFinalization; record && record->location == PSCFileTreeFinalization::Location::local &&
                                                   record->status == Status::incomplete && gone(record->stagePath)) {
    state.treeFinalization.reset();
  }
  if (gone(state.localStagingRoot)) state.localStagingRoot.clear();
}

// A tree download stops at once in every phase; its late replies could pass for a new request's.
void PSCFileClient::Impl::cancelTreeDownload() {
  abortJob(true);
  admission.invalidateWork(permissionScope, true);
  ++generation;
  job.reset();
  listPurpose.reset();
  state.reconnectRequired = true;
  finishDownloadTree(true);
}

void PSCFileClient::Impl::cancelBlock() {
  const auto scope = admission.takeCancel();
  // A cancel taken for one permission scope must not stop work that belongs to another.
  if (!scope || !admission.current(*scope, true) || permissionScope != scope->id) return;

  if (treeDownload) {
    return cancelTreeDownload();
  }
  if (!job && !tree) {
    batch.reset();
    state.batchActive = false;
    if (!listPurpose) return;
    // Nothing tells a late listing from the answer to the next request: only a new session can.
    admission.invalidateWork(permissionScope, true);
    ++generation;
    listPurpose.reset();
    state.busy = false;
    state.cancelled = true;
    state.reconnectRequired = true;
    state.message = "폴더 조회를 취소했습니다. 이전 응답을 분리하려면 다시 연결하세요.";
    return publishState();
  }
  // Only a tree upload between two files gets here: the case with neither job nor tree has
  // returned above.
  if (!job) {
    admission.invalidateWork(permissionScope, true);
    ++generation;
    state.reconnectRequired = true;
    return finishTree(true);
  }
  // While committing, a tree or batch only gets a stop flag and the job runs on; a single file
  // cannot be cancelled at this point.
  if (state.committing) {
    if (tree) {
      tree->stopRequested = true;
      state.message = "현재 파일 검증 후 중지합니다. 임시 폴더는 최종 반영하지 않습니다.";
    } else if (batch) {
      batch->stopRequested = true;
      state.message = "현재 파일 저장·SHA 확인 후 다음 파일을 중지합니다.";
    } else {
      state.message = "저장·무결성 확인 중에는 취소할 수 없습니다.";
    }
    return publishState();
  }
  abortJob(true);
  // Read before job.reset(). A download with id 0 got no cancel message from abortJob, so like an
  // unanswered preflight listing it needs a new session.
  const bool block = (job->phase == "preflight" && listPurpose == "single-preflight") ||
                     (job->mode == "download" && job->id == 0);
  admission.invalidateWork(permissionScope, block);
  ++generation;
  job.reset();
  state.busy = false;
  state.message = "취소됨";
  batch.reset();
  state.batchActive = false;
  state.cancelled = true;
  if (block) {
    listPurpose.reset();
    state.reconnectRequired = true;
  }
  if (tree) return finishTree(true);
  publishState();
}

// Return this in place of a plain `exists`: fail reads the stored name for its message and then
// clears it.
std::unexpected<PSCDataError> PSCFileClient::Impl::conflictWith(std::string name, bool remote) {
  conflict = Conflict{std::move(name), remote};
  return std::unexpected(PSCDataError::exists);
}

void PSCFileClient::Impl::fail(PSCDataError error) {
  if ((batch || tree || treeDownload) && epoch != 0 && !workAllowed()) {
    interruptedBatchEpoch = epoch;
    admission.invalidateWork(permissionScope, true);
    state.reconnectRequired = true;
  }
  // A cancel still waiting to be taken wins over the error, so the run ends as cancelled, not
  // failed.
  if (treeDownload && admission.cancellationPending(permissionScope)) {
    return cancelTreeDownload();
  }
  if (tree && !job && admission.cancellationPending(permissionScope)) {
    if (auto record = finalizations.value(); record && record->status == Status::submitted) {
      admission.invalidateWork(permissionScope, true);
      ++generation;
      state.reconnectRequired = true;
      return finishTree(true);
    }
  }
  // The record counts only if it belongs to the work that is failing: a tree run, or the job whose
  // finalizationID matches.
  if (auto record = finalizations.interrupt(Status::failed);
      record && record->isUnconfirmed() && (tree || treeDownload || (job && job->finalizationID == record->id))) {
    state.treeFinalization = record;
    if (record->location == PSCFileTreeFinalization::Location::local) {
      state.localStagingRoot = record->stagePath;
    } else {
      // An incomplete item is still looked for under its stage path; with any other unconfirmed
      // status it may already bear its final name.
      state.uncertainRemotePath = record->status == Status::incomplete ? record->stagePath : record->finalPath;
    }
  }
  // Must be worked out before the resets below, which clear listPurpose, tree and job. A failure
  // in phase "rename" is uncertain, one in phase "send" with no listing open is not.
  const bool uncertain =
      listPurpose.has_value() || (tree && tree->awaiting) || (job && (job->phase == "start" || job->phase == "rename"));
  admission.invalidateWork(permissionScope, uncertain || state.reconnectRequired);
  state.localCleanupSucceeded = true;
  // No cancel message goes out during a commit, but the local sink is aborted either way.
  abortJob(!state.committing);
  // Has to follow abortJob, which may have removed the staged file, and precede the message, which
  // mentions any localStagingRoot left.
  forgetRemovedStaging();
  ++generation;
  job.reset();
  listPurpose.reset();
  batch.reset();
  tree.reset();
  treeDownload.reset();
  clipboardLease.reset();
  state.batchActive = false;
  if (state.uncertainRemotePath.empty()) state.uncertainRemotePath = state.batchStagingRoot;
  state.busy = false;
  state.committing = false;
  if (uncertain) state.reconnectRequired = true;
  state.failure = error;
  state.sha256.clear();
  state.message = "파일 작업 실패: " + std::string(describe(error));
  if (error == PSCDataError::exists) {
    // Every write here is exclusive: a taken name is never overwritten.
    if (conflict) {
      state.message += std::string(" · ") + (conflict->remote ? "원격 폴더" : "이 컴퓨터 폴더") + "에 이미 ‘" +
                       conflict->name + "’이(가) 있어 아무것도 바꾸지 않았습니다.";
    } else {
      state.message += " · 같은 이름이 이미 있어 아무것도 바꾸지 않았습니다.";
    }
  }
  // Cleared after every failure, whatever its error, so a later `exists` cannot show an old name.
  conflict.reset();
  if (!state.uncertainRemotePath.empty()) state.message += " · 상대 저장 결과 확인이 필요합니다.";
  // With 2 of 5 files done this adds "2/5" and says that the finished files are kept.
  if (state.batchCount > 0)
    state.message += " · " + std::to_string(state.batchCompleted) + "/" + std::to_string(state.batchCount) +
                     "개 완료 파일은 보존합니다.";
  if (!state.localStagingRoot.empty()) state.message += " · 로컬 임시 폴더를 보존했습니다. 자동 삭제하지 않습니다.";
  publishState();
}

void PSCFileClient::Impl::scheduleNotice() {
  // The weak pointer lets the client go away while the block is queued; the notice is taken only
  // once the block runs.
  queue.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto notice = self->admission.takeNotice()) self->applyNotice(*notice);
  });
}

void PSCFileClient::Impl::applyNotice(const PSCFileAdmission::Notice& notice) {
  if (!admission.current(notice.scope, false)) return;
  if (permissionScope != notice.scope.id && notice.scope.epoch != 0) {
    // Applied right after its scope, by the permission handling.
    if (!(deferredNotice && deferredNotice->fatal && deferredNotice->scope == notice.scope)) deferredNotice = notice;
    return;
  }
  if (deferredNotice && !admission.current(deferredNotice->scope, false)) deferredNotice.reset();
  if (notice.fatal) {
    state.reconnectRequired = true;
    return fail(notice.error);
  }
  // A refused extra request changes only requestMessage; the running work and its own message stay
  // as they are.
  state.requestMessage = "추가 파일 요청을 수락하지 않았습니다. 대기 작업을 마치거나 다시 연결하세요.";
  publishState();
}

}  // namespace velmora
