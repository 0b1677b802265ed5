// RaftHandle: the clonable front of a node; every call is a message into its mailbox.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "raft/node_impl.h"

namespace corvane::raft {

// ===========================================================================
// Handle.
namespace {
template <class T>
LazyTask<std::optional<T>> ask(const std::shared_ptr<Mailbox>& mb, std::shared_ptr<Env> env,
                           std::function<RaftMessage(OneShotSender<T>)> make) {
  auto [tx, rx] = make_oneshot<T>();
  if (!mb || !mb->push(make(std::move(tx)))) co_return std::nullopt;
  co_return co_await rx.recv(std::move(env));
}
}  // namespace

LazyTask<ProposeResult> RaftHandle::propose(std::string payload, std::shared_ptr<Env> env) const {
  auto mb = mailbox_;
  auto r = co_await ask<ProposeResult>(mb, std::move(env), [&payload](OneShotSender<ProposeResult> tx) -> RaftMessage {
    return msg::Propose{std::move(payload), std::move(tx)};
  });
  if (!r) co_return unknown_outcome(kNodeClosed);
  co_return std::move(*r);
}

LazyTask<ReadCommittedAnswer> RaftHandle::read_committed(uint64_t from, uint64_t max, std::shared_ptr<Env> env) const {
  auto r = co_await ask<ReadCommittedAnswer>(mailbox_, std::move(env),
                                             [from, max](OneShotSender<ReadCommittedAnswer> tx) -> RaftMessage {
                                               return msg::ReadCommitted{from, max, std::move(tx)};
                                             });
  co_return r ? std::move(*r) : ReadCommittedAnswer{};
}

LazyTask<Status> RaftHandle::transfer_leadership(uint64_t target, std::shared_ptr<Env> env) const {
  auto r = co_await ask<Status>(mailbox_, std::move(env), [target](OneShotSender<Status> tx) -> RaftMessage {
    return msg::TransferLeadership{target, std::move(tx)};
  });
  co_return r ? *r : unknown_outcome(kNodeClosed);
}

LazyTask<AppendEntriesResponse> RaftHandle::append_entries(AppendEntriesRequest req, std::shared_ptr<Env> env) const {
  auto r = co_await ask<AppendEntriesResponse>(mailbox_, std::move(env),
                                               [&req](OneShotSender<AppendEntriesResponse> tx) -> RaftMessage {
                                                 return msg::AppendEntries{std::move(req), std::move(tx)};
                                               });
  co_return r.value_or(AppendEntriesResponse{});
}

LazyTask<RequestVoteResponse> RaftHandle::request_vote(RequestVoteRequest req, std::shared_ptr<Env> env) const {
  auto r = co_await ask<RequestVoteResponse>(mailbox_, std::move(env),
                                             [&req](OneShotSender<RequestVoteResponse> tx) -> RaftMessage {
                                               return msg::RequestVote{req, std::move(tx)};
                                             });
  co_return r.value_or(RequestVoteResponse{});
}

LazyTask<InstallSnapshotResponse> RaftHandle::install_snapshot(InstallSnapshotRequest req, std::shared_ptr<Env> env) const {
  auto r = co_await ask<InstallSnapshotResponse>(mailbox_, std::move(env),
                                                 [&req](OneShotSender<InstallSnapshotResponse> tx) -> RaftMessage {
                                                   return msg::InstallSnapshot{std::move(req), std::move(tx)};
                                                 });
  co_return r.value_or(InstallSnapshotResponse{});
}

LazyTask<TimeoutNowResponse> RaftHandle::timeout_now(uint64_t term, uint64_t leader_id, std::shared_ptr<Env> env) const {
  auto r = co_await ask<TimeoutNowResponse>(mailbox_, std::move(env),
                                            [term, leader_id](OneShotSender<TimeoutNowResponse> tx) -> RaftMessage {
                                              return msg::TimeoutNow{term, leader_id, std::move(tx)};
                                            });
  co_return r.value_or(TimeoutNowResponse{});
}

std::optional<uint64_t> RaftHandle::leader_hint() const {
  std::lock_guard<std::mutex> g(cells_->leader_hint_mu);
  return cells_->leader_hint;
}

std::optional<std::string> RaftHandle::leader_addr() const {
  auto id = leader_hint();
  if (!id || !transport_) return std::nullopt;
  auto a = transport_->peer_addr(*id);
  if (!a || a->empty()) return std::nullopt;
  return a;
}

NodeStatus RaftHandle::status() const {
  std::lock_guard<std::mutex> g(cells_->status_mu);
  return cells_->status;
}

}  // namespace corvane::raft
