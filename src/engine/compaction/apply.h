#pragma once
// Installing a finished compaction: one edit that adds the outputs and removes the inputs,
// installed only while every input is still part of the column family's current version (the
// check and the install happen under the version-set lock); purge marks recorded in the delete
// source; obsolete inputs handed to the delayed-unlink queue.
#include <functional>
#include <memory>
#include <string>

#include "engine/common/db_error.h"
#include "engine/compaction/executor.h"
#include "engine/wal/pending_unlink.h"

namespace corvane::engine::compaction {

struct ApplyContext {
  std::shared_ptr<version::VersionSet> vs;
  std::string sst_dir;
  PendingUnlink* pending_unlink = nullptr;  // none: obsolete inputs are only evicted from the cache
  std::function<void()> on_applied;         // wakes waiters of the compaction condition
  // Told the bytes of table files the installed result wrote (trivially moved files excluded).
  std::function<void(uint64_t)> on_written;
};

DbStatus apply_compaction_result(const ApplyContext& ctx, const CompactionPlan& plan, const CompactionResult& result);

}  // namespace corvane::engine::compaction
