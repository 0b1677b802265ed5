// Feeds arbitrary bytes to the decoders of MANIFEST records, delete-source files and checkpoint
// metadata; whatever decodes must re-encode to a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/version/checkpoint_meta.h"
#include "engine/version/delete_source.h"
#include "engine/version/version_edit.h"

using namespace corvane::engine::version;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto e = VersionEdit::decode(in); e.ok()) {
    std::string once = e->encode();
    auto again = VersionEdit::decode(once);
    if (!again.ok() || again->encode() != once) std::abort();
  }
  if (auto d = DeleteSource::decode(in); d.ok()) {
    std::string once = d->encode();
    auto again = DeleteSource::decode(once);
    if (!again.ok() || again->encode() != once) std::abort();
  }
  if (auto m = CheckpointMeta::from_json(in); m.ok()) {
    auto again = CheckpointMeta::from_json(m->to_json());
    if (!again.ok() || !(*again == *m)) std::abort();
  }
  return 0;
}
