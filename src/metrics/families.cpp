#include "metrics/families.h"

namespace corvane::metrics {
namespace {
const std::vector<double> kLatencyBuckets{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};
const std::vector<double> kTripleRowsBuckets{1, 3, 5, 7, 9, 11, 13, 16, 24, 32};
const std::vector<double> kGtripleRowsBuckets{1, 4, 8, 12, 16, 24, 32};
}  // namespace

CounterFamily& rpc_requests_total() {
  static CounterFamily& f = *register_counter("corvane_rpc_requests_total", "Total number of KV gRPC requests received", {"method"});
  return f;
}

CounterFamily& rpc_errors_total() {
  static CounterFamily& f = *register_counter("corvane_rpc_errors_total", "Total number of KV gRPC requests that returned an error", {"method"});
  return f;
}

HistogramFamily& rpc_duration_seconds() {
  static HistogramFamily& f = *register_histogram("corvane_rpc_duration_seconds", "Latency distribution of KV gRPC requests", {"method"}, kLatencyBuckets);
  return f;
}

CounterFamily& rerank_requests_total() {
  static CounterFamily& f = *register_counter("corvane_rerank_requests_total", "Total second-stage rerank requests by requested vs applied model", {"rpc", "model_requested", "model_applied"});
  return f;
}

CounterFamily& rerank_downgrades_total() {
  static CounterFamily& f = *register_counter("corvane_rerank_downgrades_total", "Total rerank downgrades from the requested model to score-fusion, by reason", {"rpc", "reason"});
  return f;
}

HistogramFamily& rerank_duration_seconds() {
  static HistogramFamily& f = *register_histogram("corvane_rerank_duration_seconds", "Latency distribution of the gateway second-stage rerank", {"rpc", "model"}, kLatencyBuckets);
  return f;
}

GaugeFamily& raft_is_leader() {
  static GaugeFamily& f = *register_gauge("corvane_raft_is_leader", "1 if this node is the current Raft leader, 0 otherwise", {"node_id"});
  return f;
}

GaugeFamily& raft_current_term() {
  static GaugeFamily& f = *register_gauge("corvane_raft_current_term", "Current Raft term of this node", {"node_id"});
  return f;
}

GaugeFamily& raft_commit_index() {
  static GaugeFamily& f = *register_gauge("corvane_raft_commit_index", "Current Raft commit index", {"node_id"});
  return f;
}

GaugeFamily& raft_last_applied() {
  static GaugeFamily& f = *register_gauge("corvane_raft_last_applied", "Last log index applied to the state machine", {"node_id"});
  return f;
}

CounterFamily& raft_elections_total() {
  static CounterFamily& f = *register_counter("corvane_raft_elections_total", "Total number of Raft elections started", {"node_id"});
  return f;
}

CounterFamily& raft_leader_changes_total() {
  static CounterFamily& f = *register_counter("corvane_raft_leader_changes_total", "Total number of times this node became the Raft leader", {"node_id"});
  return f;
}

CounterFamily& raft_proposals_total() {
  static CounterFamily& f = *register_counter("corvane_raft_proposals_total", "Total number of Raft proposals by outcome", {"node_id", "status"});
  return f;
}

CounterFamily& raft_append_entries_sent_total() {
  static CounterFamily& f = *register_counter("corvane_raft_append_entries_sent_total", "Total number of AppendEntries RPCs sent by this node", {"node_id"});
  return f;
}

CounterFamily& raft_snapshot_shrink_refused_total() {
  static CounterFamily& f = *register_counter("corvane_raft_snapshot_shrink_refused_total", "Transfer-snapshot installs refused by the shrink guard", {"cf"});
  return f;
}

CounterFamily& raft_unattributed_buffered_bytes_total() {
  static CounterFamily& f = *register_counter("corvane_raft_unattributed_buffered_bytes_total", "Detections of buffered memtable bytes no shard has stamped", {"cf"});
  return f;
}

GaugeFamily& lsm_l0_files() {
  static GaugeFamily& f = *register_gauge("corvane_lsm_l0_files", "Current L0 SST file count per column family", {"cf"});
  return f;
}

CounterFamily& lsm_write_stall_micros_total() {
  static CounterFamily& f = *register_counter("corvane_lsm_write_stall_micros_total", "Total microseconds spent in L0 write-stall paths", {});
  return f;
}

GaugeFamily& lsm_flush_queue_depth() {
  static GaugeFamily& f = *register_gauge("corvane_lsm_flush_queue_depth", "Number of flush tasks queued but not yet started", {});
  return f;
}

GaugeFamily& lsm_compactor_active_threads() {
  static GaugeFamily& f = *register_gauge("corvane_lsm_compactor_active_threads", "Compaction worker threads currently executing a task", {"pool"});
  return f;
}

GaugeFamily& graph_compaction_frozen_l0_escalations() {
  static GaugeFamily& f = *register_gauge("corvane_graph_compaction_frozen_l0_escalations", "Times the frozen-L0 safety valve escalated for a graph CF (#214)", {"cf"});
  return f;
}

CounterFamily& memtable_freeze_total() {
  static CounterFamily& f = *register_counter("corvane_memtable_freeze_total", "Total number of memtable freeze operations (active → immutable)", {});
  return f;
}

CounterFamily& memtable_flush_total() {
  static CounterFamily& f = *register_counter("corvane_memtable_flush_total", "Total number of memtable flushes to SST files completed", {});
  return f;
}

CounterFamily& wal_bytes_written_total() {
  static CounterFamily& f = *register_counter("corvane_wal_bytes_written_total", "Total bytes written to the WAL", {});
  return f;
}

CounterFamily& block_cache_hits_total() {
  static CounterFamily& f = *register_counter("corvane_block_cache_hits_total", "Total number of block cache lookups that hit a cached block", {});
  return f;
}

CounterFamily& block_cache_misses_total() {
  static CounterFamily& f = *register_counter("corvane_block_cache_misses_total", "Total number of block cache lookups that missed", {});
  return f;
}

CounterFamily& block_cache_evictions_total() {
  static CounterFamily& f = *register_counter("corvane_block_cache_evictions_total", "Total number of blocks evicted from the block cache", {});
  return f;
}

CounterFamily& sst_readahead_window_reads_total() {
  static CounterFamily& f = *register_counter("corvane_sst_readahead_window_reads_total", "Total coalesced window reads issued by SST sequential readahead", {});
  return f;
}

CounterFamily& sst_readahead_blocks_served_total() {
  static CounterFamily& f = *register_counter("corvane_sst_readahead_blocks_served_total", "Total data blocks served from a resident SST readahead window (no syscall)", {});
  return f;
}

CounterFamily& sst_readahead_bytes_wasted_total() {
  static CounterFamily& f = *register_counter("corvane_sst_readahead_bytes_wasted_total", "Total prefetched SST readahead window bytes never served to a block", {});
  return f;
}

GaugeFamily& cross_shard_stale_locks() {
  static GaugeFamily& f = *register_gauge("corvane_cross_shard_stale_locks", "Stale cross-shard locks reclaimed by the most recent ResolveStaleTxn sweep", {});
  return f;
}

GaugeFamily& cross_shard_clock_skew_ms() {
  static GaugeFamily& f = *register_gauge("corvane_cross_shard_clock_skew_ms", "Configured HLC commit-wait clock-skew bound in milliseconds", {});
  return f;
}

CounterFamily& cross_shard_resolve_total() {
  static CounterFamily& f = *register_counter("corvane_cross_shard_resolve_total", "Cross-shard locks resolved, labelled by outcome (rolled_forward|rolled_back)", {"outcome"});
  return f;
}

GaugeFamily& metadata_registry_invariant_violations() {
  static GaugeFamily& f = *register_gauge("corvane_metadata_registry_invariant_violations", "Number of registry-consistency invariant violations, by invariant id", {"invariant"});
  return f;
}

CounterFamily& triple_dict_total() {
  static CounterFamily& f = *register_counter("corvane_triple_dict_total", "Total resource-term dictionary lookup outcomes", {"outcome"});
  return f;
}

CounterFamily& triple_literal_dict_total() {
  static CounterFamily& f = *register_counter("corvane_triple_literal_dict_total", "Total literal dictionary lookup outcomes", {"outcome"});
  return f;
}

HistogramFamily& triple_rows_staged() {
  static HistogramFamily& f = *register_histogram("corvane_triple_rows_staged", "Rows staged per successful logical triple write", {"kind"}, kTripleRowsBuckets);
  return f;
}

HistogramFamily& gtriple_batch_rows() {
  static HistogramFamily& f = *register_histogram("corvane_gtriple_batch_rows", "Rows staged for a structured TextGraph convergence write", {"kind"}, kGtripleRowsBuckets);
  return f;
}

CounterFamily& triple_logical_writes_total() {
  static CounterFamily& f = *register_counter("corvane_triple_logical_writes_total", "Total successful logical triple writes accepted by the gateway", {});
  return f;
}

CounterFamily& triple_meta_alloc_retries_total() {
  static CounterFamily& f = *register_counter("corvane_triple_meta_alloc_retries_total", "Total triple META id allocation CAS retries", {});
  return f;
}

CounterFamily& triple_meta_alloc_reservations_total() {
  static CounterFamily& f = *register_counter("corvane_triple_meta_alloc_reservations_total", "Total successful triple META id allocation reservations", {});
  return f;
}

CounterFamily& triple_dup_literal_candidates_total() {
  static CounterFamily& f = *register_counter("corvane_triple_dup_literal_candidates_total", "Total literal candidates selected by triple scans but discarded by bound-literal filtering", {});
  return f;
}

CounterFamily& triple_compaction_dropped_versions_total() {
  static CounterFamily& f = *register_counter("corvane_triple_compaction_dropped_versions_total", "Total triple versions or tombstones dropped by retention-aware compaction", {});
  return f;
}

CounterFamily& entity_id_collision_folds_skipped_total() {
  static CounterFamily& f = *register_counter("corvane_entity_id_collision_folds_skipped_total", "Total entity-identity folds skipped due to a detected surface-hash collision at the same canonical_id", {});
  return f;
}

}  // namespace corvane::metrics
