#include "engine/sst/iterator/merging_iterator.h"

#include "engine/sst/block/key_order.h"
#include "engine/sst/value_meta.h"

namespace corvane::engine::sst {

ChildMerger::ChildMerger(std::vector<std::unique_ptr<InternalIterator>> children) : children_(std::move(children)) {}

void ChildMerger::select_current() {
  current_ = -1;
  for (size_t i = 0; i < children_.size(); ++i) {
    if (!children_[i]->valid()) continue;
    if (current_ < 0 || compare_block_keys(children_[i]->key(), key()) < 0) current_ = static_cast<int>(i);
  }
}

void ChildMerger::seek_to_first() {
  for (auto& c : children_) c->seek_to_first();
  select_current();
}

void ChildMerger::seek(std::string_view target) {
  for (auto& c : children_) c->seek(target);
  select_current();
}

void ChildMerger::advance() {
  if (current_ < 0) return;
  last_.assign(key());
  children_[static_cast<size_t>(current_)]->next();
  select_current();
  while (current_ >= 0 && key() == last_) {
    children_[static_cast<size_t>(current_)]->next();
    select_current();
  }
}

void ChildMerger::skip_user_key(std::string_view user_key) {
  while (valid()) {
    auto p = parse_internal_key(key());
    if (!p.ok() || p->user_key != user_key) return;
    advance();
  }
}

EntryResolver::EntryResolver(std::vector<std::unique_ptr<InternalIterator>> children, uint64_t snapshot,
                             std::shared_ptr<const MergeOperator> merge_operator, uint64_t now_ms)
    : merger_(std::move(children)), snapshot_(snapshot), merge_operator_(std::move(merge_operator)), fixed_now_(now_ms) {}

uint64_t EntryResolver::now() const { return fixed_now_ != 0 ? fixed_now_ : now_millis(); }

bool EntryResolver::next(Resolution* out) {
  while (merger_.valid()) {
    auto parsed = parse_internal_key(merger_.key());
    if (!parsed.ok() || parsed->sequence > snapshot_) {
      merger_.advance();
      continue;
    }
    const ParsedInternalKey p = *parsed;
    out->user_key.assign(p.user_key);
    out->sequence = p.sequence;
    out->value.reset();
    switch (p.type) {
      case ValueType::Put:
        out->value.emplace(merger_.value());
        break;
      case ValueType::PutWithTTL: {
        auto [expire_at, payload] = split_value_meta(p.type, merger_.value());
        if (!is_expired(expire_at, now())) out->value.emplace(payload);
        break;
      }
      case ValueType::Delete:
        break;
      case ValueType::Merge:
        resolve_merge(p, out);
        return true;
    }
    merger_.advance();
    merger_.skip_user_key(out->user_key);
    return true;
  }
  return false;
}

void EntryResolver::resolve_merge(const ParsedInternalKey&, Resolution* out) {
  const std::string& user = out->user_key;
  std::vector<std::string> operands;
  std::optional<std::string> base;
  const uint64_t t = now();
  while (merger_.valid()) {
    auto parsed = parse_internal_key(merger_.key());
    if (!parsed.ok()) {
      merger_.advance();
      continue;
    }
    if (parsed->user_key != user) break;
    if (parsed->sequence > snapshot_) {
      merger_.advance();
      continue;
    }
    const ValueType type = parsed->type;
    if (type == ValueType::Merge) {
      auto [expire_at, payload] = split_value_meta(type, merger_.value());
      if (!is_expired(expire_at, t)) operands.emplace_back(payload);
      merger_.advance();
      continue;
    }
    if (type == ValueType::Put) {
      base = std::string(merger_.value());
    } else if (type == ValueType::PutWithTTL) {
      auto [expire_at, payload] = split_value_meta(type, merger_.value());
      if (!is_expired(expire_at, t)) base = std::string(payload);
    }
    merger_.advance();
    merger_.skip_user_key(user);
    break;
  }
  if (operands.empty()) {
    out->value = std::move(base);
  } else if (merge_operator_) {
    if (base) {
      std::vector<std::string_view> ops(operands.begin(), operands.end());
      out->value = merge_operator_->full_merge(user, std::string_view(*base), ops);
    } else if (operands.size() == 1) {
      out->value = std::move(operands[0]);
    } else {
      std::optional<std::string> acc = operands[0];
      for (size_t i = 1; i < operands.size() && acc; ++i) acc = merge_operator_->partial_merge(user, *acc, operands[i]);
      out->value = std::move(acc);
    }
  } else {
    out->value = std::move(operands[0]);
  }
}

MergingIterator::MergingIterator(std::vector<std::unique_ptr<InternalIterator>> children, uint64_t snapshot,
                                 std::shared_ptr<const MergeOperator> merge_operator, uint64_t now_ms)
    : resolver_(std::move(children), snapshot, std::move(merge_operator), now_ms) {}

void MergingIterator::seek_to_first() {
  unsupported_.reset();
  resolver_.seek_to_first();
  find_next_user_entry();
}

void MergingIterator::seek_to_last() {
  valid_ = false;
  key_.clear();
  value_.clear();
  unsupported_ = "seek_to_last is not supported by the merging iterator (forward-only)";
}

void MergingIterator::seek(std::string_view user_key) {
  unsupported_.reset();
  resolver_.seek(seek_key(user_key));
  find_next_user_entry();
}

std::optional<std::string_view> MergingIterator::key() const {
  if (!valid_) return std::nullopt;
  return std::string_view(key_);
}

std::optional<std::string_view> MergingIterator::value() const {
  if (!valid_) return std::nullopt;
  return std::string_view(value_);
}

DbStatus MergingIterator::next() {
  if (valid_) find_next_user_entry();
  return DbStatus();
}

DbStatus MergingIterator::prev() {
  valid_ = false;
  key_.clear();
  value_.clear();
  unsupported_ = "prev is not supported by the merging iterator (forward-only)";
  return DbError::invalid_argument(*unsupported_);
}

DbStatus MergingIterator::status() const {
  if (unsupported_) return DbError::invalid_argument(*unsupported_);
  return DbStatus();
}

// Each resolution consumes every entry of its user key, so the next one is always a new key.
void MergingIterator::find_next_user_entry() {
  valid_ = false;
  key_.clear();
  value_.clear();
  Resolution r;
  while (resolver_.next(&r)) {
    if (!r.value) continue;
    key_ = std::move(r.user_key);
    value_ = std::move(*r.value);
    sequence_ = r.sequence;
    valid_ = true;
    return;
  }
}

}  // namespace corvane::engine::sst
