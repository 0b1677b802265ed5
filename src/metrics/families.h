#pragma once
// The metric families of the system. Each is created and registered in the process registry
// on first access; a family nothing has touched is absent from the exposition.
#include "metrics/registry.h"

namespace corvane::metrics {

CounterFamily& rpc_requests_total();
CounterFamily& rpc_errors_total();
HistogramFamily& rpc_duration_seconds();
CounterFamily& rerank_requests_total();
CounterFamily& rerank_downgrades_total();
HistogramFamily& rerank_duration_seconds();
GaugeFamily& raft_is_leader();
GaugeFamily& raft_current_term();
GaugeFamily& raft_commit_index();
GaugeFamily& raft_last_applied();
CounterFamily& raft_elections_total();
CounterFamily& raft_leader_changes_total();
CounterFamily& raft_proposals_total();
CounterFamily& raft_append_entries_sent_total();
CounterFamily& raft_snapshot_shrink_refused_total();
CounterFamily& raft_unattributed_buffered_bytes_total();
GaugeFamily& lsm_l0_files();
CounterFamily& lsm_write_stall_micros_total();
GaugeFamily& lsm_flush_queue_depth();
GaugeFamily& lsm_compactor_active_threads();
GaugeFamily& graph_compaction_frozen_l0_escalations();
CounterFamily& memtable_freeze_total();
CounterFamily& memtable_flush_total();
CounterFamily& wal_bytes_written_total();
CounterFamily& block_cache_hits_total();
CounterFamily& block_cache_misses_total();
CounterFamily& block_cache_evictions_total();
CounterFamily& sst_readahead_window_reads_total();
CounterFamily& sst_readahead_blocks_served_total();
CounterFamily& sst_readahead_bytes_wasted_total();
GaugeFamily& cross_shard_stale_locks();
GaugeFamily& cross_shard_clock_skew_ms();
CounterFamily& cross_shard_resolve_total();
GaugeFamily& metadata_registry_invariant_violations();
CounterFamily& triple_dict_total();
CounterFamily& triple_literal_dict_total();
HistogramFamily& triple_rows_staged();
HistogramFamily& gtriple_batch_rows();
CounterFamily& triple_logical_writes_total();
CounterFamily& triple_meta_alloc_retries_total();
CounterFamily& triple_meta_alloc_reservations_total();
CounterFamily& triple_dup_literal_candidates_total();
CounterFamily& triple_compaction_dropped_versions_total();
CounterFamily& entity_id_collision_folds_skipped_total();

}  // namespace corvane::metrics
