// libFuzzer target: any byte string through the snapshot decoders (MessagePack, then legacy)
// and the operation JSON decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/json_codec.h"
#include "metadata/snapshot_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto st = corvane::metadata::decode_snapshot_data(in);
  if (st.ok()) {
    auto again = corvane::metadata::decode_metadata_state_msgpack(corvane::metadata::encode_metadata_state_msgpack(*st));
    if (!again.ok()) __builtin_trap();
  }
  (void)corvane::metadata::decode_metadata_op_json(in);
  return 0;
}
