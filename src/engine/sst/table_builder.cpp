#include "engine/sst/table_builder.h"

#include <fmt/format.h>

#include "engine/sst/block/key_order.h"
#include "util/coding.h"
#include "util/logging.h"

namespace corvane::engine::sst {

namespace {

const std::shared_ptr<spdlog::logger>& builder_log() {
  static const auto log = util::logger("corvane::engine::sst::table_builder");
  return log;
}

// Debug form of a parsed internal key for log lines; user keys are hex and truncated.
std::string describe_key(std::string_view key) {
  auto p = parse_internal_key(key);
  if (!p.ok()) return fmt::format("Err({})", std::string(p.status().message()));
  return fmt::format("Ok(user_key={} seq={} type={})", key_for_log(p->user_key), p->sequence,
                     static_cast<int>(p->type));
}

// "user_key=<hex> seq=<n> type=<n>" of a key, or the parse error in each field.
std::string dedup_fields(std::string_view key) {
  auto p = parse_internal_key(key);
  if (!p.ok()) {
    std::string e = fmt::format("Err({})", std::string(p.status().message()));
    return fmt::format("user_key={} seq={} type={}", e, e, e);
  }
  return fmt::format("user_key={} seq={} type={}", key_for_log(p->user_key), p->sequence, static_cast<int>(p->type));
}

}  // namespace

TableBuilder::TableBuilder(uint64_t file_number, std::unique_ptr<WritableFile> writer, uint32_t block_size,
                           uint32_t restart_interval, std::unique_ptr<FilterBlockBuilder> filter,
                           CompressionType compression)
    : data_(restart_interval),
      index_(1),
      metaindex_(1),
      filter_(std::move(filter)),
      file_number_(file_number),
      block_size_(block_size),
      compression_(compression),
      writer_(std::move(writer)) {
  hash_ = XXH3_createState();
  XXH3_64bits_reset(hash_);
}

TableBuilder::~TableBuilder() { XXH3_freeState(hash_); }

DbStatus TableBuilder::add(std::string_view key, std::string_view value) {
  if (last_key_.has_value() || !data_.empty()) {
    std::string_view last = data_.empty() ? std::string_view(*last_key_) : data_.last_key();
    int c = compare_block_keys(key, last);
    if (c == 0) {
      if (builder_log()->should_log(spdlog::level::debug)) {
        builder_log()->debug("[TableBuilder] dedup duplicate entry {}", dedup_fields(key));
      }
      return DbStatus();
    }
    if (c < 0) {
      builder_log()->error("[TableBuilder] InvalidKeyOrder: prev={} (raw {} bytes) cur={} (raw {} bytes)",
                           describe_key(last), last.size(), describe_key(key), key.size());
      return DbError::invalid_key_order("Keys must be added in order");
    }
  }
  if (filter_) {
    if (data_.empty()) filter_->start_block(offset_);
    filter_->add_key(user_key_of(key));
  }
  data_.add(key, value);
  if (!first_key_) first_key_ = std::string(key);
  if (data_.size_estimate() >= block_size_) return flush_data_block(key);
  return DbStatus();
}

DbStatus TableBuilder::flush_data_block(std::string_view last_key) {
  std::string key(last_key);
  auto handle = write_raw_block(data_.finish(), compression_);
  if (!handle.ok()) return std::move(handle).error();
  entries_ += data_.entry_count();
  data_.reset();
  add_pending_index_entry();
  pending_key_ = key;
  pending_handle_ = *handle;
  last_key_ = std::move(key);
  return DbStatus();
}

void TableBuilder::add_pending_index_entry() {
  if (pending_key_ && pending_handle_) {
    index_.add(*pending_key_, pending_handle_->encode());
  }
  pending_key_.reset();
  pending_handle_.reset();
}

DbStatus TableBuilder::write_bytes(std::string_view bytes, bool hashed) {
  Status st = writer_->append(bytes);
  if (!st.ok()) return DbError::io(std::string(st.message()));
  if (hashed) XXH3_64bits_update(hash_, bytes.data(), bytes.size());
  offset_ += bytes.size();
  return DbStatus();
}

DbResult<BlockHandle> TableBuilder::write_raw_block(std::string_view contents, CompressionType compression) {
  auto compressed = compress_block(contents, compression);
  if (!compressed.ok()) return std::move(compressed).error();
  // The codec's output is stored whatever its size: the compression byte of a data block always
  // names the column family's codec, so files built from the same entries are identical.
  std::string_view stored = compressed->first;
  const uint8_t type = compressed->second;
  BlockHandle handle{offset_, stored.size()};
  CORVANE_DB_RETURN_IF_ERROR(write_bytes(stored, true));
  CORVANE_DB_RETURN_IF_ERROR(write_bytes(block_trailer(stored, type), true));
  return handle;
}

DbResult<std::pair<FileMetaData, std::unique_ptr<WritableFile>>> TableBuilder::finish() && {
  add_pending_index_entry();
  if (!data_.empty()) {
    std::string last(data_.last_key());
    auto handle = write_raw_block(data_.finish(), compression_);
    if (!handle.ok()) return std::move(handle).error();
    entries_ += data_.entry_count();
    data_.reset();
    index_.add(last, handle->encode());
    last_key_ = std::move(last);
  }
  std::optional<BlockHandle> filter_handle;
  if (filter_) {
    auto h = write_raw_block(filter_->finish(), CompressionType::NoCompression);
    if (!h.ok()) return std::move(h).error();
    filter_handle = *h;
  }
  auto props = write_raw_block(encode_properties(entries_), CompressionType::NoCompression);
  if (!props.ok()) return std::move(props).error();
  if (filter_handle) {
    metaindex_.add(std::string(kFilterKeyPrefix) + std::string(filter_->policy().name()), filter_handle->encode());
  }
  metaindex_.add(kPropertiesKey, props->encode());
  auto meta = write_raw_block(metaindex_.finish(), CompressionType::NoCompression);
  if (!meta.ok()) return std::move(meta).error();
  auto index = write_raw_block(index_.finish(), CompressionType::NoCompression);
  if (!index.ok()) return std::move(index).error();

  std::string record;
  put_fixed64(&record, XXH3_64bits_digest(hash_));
  record += kFileHashTag;
  CORVANE_DB_RETURN_IF_ERROR(write_bytes(record, false));
  CORVANE_DB_RETURN_IF_ERROR(write_bytes(Footer::encode(*meta, *index), false));

  if (!first_key_) return DbError::empty_table("smallest key is none");
  if (!last_key_) return DbError::empty_table("last_added_key key is none");
  FileMetaData f = FileMetaData::make(file_number_, offset_, entries_, *first_key_, *last_key_);
  return std::make_pair(std::move(f), std::move(writer_));
}


}  // namespace corvane::engine::sst
