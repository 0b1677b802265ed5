// libFuzzer target for the readers of untrusted batch bytes: the wire decoder, the log-form
// reader, validation before apply and the write-condition decoder. Besides memory safety it
// checks that whatever a reader accepts survives a second round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/batch/write_batch.h"
#include "engine/batch/written_keys.h"
#include "util/coding.h"

using corvane::engine::BatchEntry;
using corvane::engine::WriteBatch;
using corvane::engine::WriteCondition;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

size_t walk(const WriteBatch& b) {
  size_t n = 0;
  for (const BatchEntry& e : b.iter()) {
    (void)e;
    ++n;
  }
  return n;
}

void same_batch(const WriteBatch& a, const WriteBatch& b) {
  check(a.rep() == b.rep());
  check(a.count() == b.count());
  check(a.cf_ids() == b.cf_ids());
  check(a.approximate_size() == b.approximate_size());
  check(a.puts_only() == b.puts_only());
  check(a.has_conditional() == b.has_conditional());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto b = WriteBatch::decode_wire(in)) {
    check(walk(*b) == b->count());
    auto again = WriteBatch::decode_wire(b->encode_wire());
    check(again.has_value());
    same_batch(*b, *again);
    check(again->global_cf_ids() == (b->global_cf_ids() && b->count() > 0));
  }

  if (auto b = WriteBatch::from_rep(in)) {
    check(walk(*b) == b->count());
    auto again = WriteBatch::from_rep(b->rep());
    check(again.has_value());
    same_batch(*b, *again);
  }

  if (size >= 1) {
    // First byte: claimed entry count; the rest: native bytes.
    WriteBatch raw = WriteBatch::from_unchecked(std::string(in.substr(1)), data[0]);
    if (raw.validate_for_apply().ok()) {
      check(walk(raw) == raw.count());
      auto rebuilt = WriteBatch::from_rep(raw.rep());
      check(rebuilt.has_value() && rebuilt->count() == raw.count());
      check(corvane::engine::written_key_notices(raw.rep()).size() == raw.count());
    } else {
      (void)corvane::engine::written_key_notices(raw.rep());
      (void)raw.encode_wire();
    }
  }

  if (auto c = WriteCondition::decode(in)) {
    check(c->second <= size);
    std::string enc;
    c->first.encode(&enc);
    auto again = WriteCondition::decode(enc);
    check(again.has_value() && again->first == c->first && again->second == enc.size());
  }
  return 0;
}
