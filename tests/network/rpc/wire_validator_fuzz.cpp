// Feeds arbitrary bytes to the decode front end of a recursive test message with every field
// kind. Nothing may crash, and every refusal carries the decode prefix. (Bytes the wire check
// accepts nearly always parse with libprotobuf too; the known exception is a key written with
// more than five bytes, which libprotobuf refuses.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/rpc/codec.h"
#include "network/rpc/wire_validator.h"
#include "rpc_test.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  corvane::rpctest::Node node;
  corvane::Status s = corvane::rpc::decode_message(bytes, &node);
  if (s.ok()) {
    // What was decoded encodes again and decodes to the same message.
    std::string again = node.SerializeAsString();
    corvane::rpctest::Node back;
    if (!corvane::rpc::decode_message(again, &back).ok()) std::abort();
    if (back.SerializeAsString() != again) std::abort();
  } else if (s.code() != absl::StatusCode::kInternal ||
             s.message().substr(0, corvane::rpc::kDecodeErrorPrefix.size()) !=
                 absl::string_view(corvane::rpc::kDecodeErrorPrefix.data(), corvane::rpc::kDecodeErrorPrefix.size())) {
    std::abort();
  }
  return 0;
}
