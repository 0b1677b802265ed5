#pragma once
// The decode and encode front end every server and client of the system goes through:
// size limit, wire check with the exact decode texts, then libprotobuf; and on the way out
// the writing rules libprotobuf does not follow by itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include "util/coding.h"
#include "util/status.h"

namespace corvane::rpc {

// Decodes `bytes` into `out` (which is cleared first). INTERNAL with the decode text when the
// bytes are not a valid `out` message. Unknown fields are dropped.
// `type`, when given, is `out`'s descriptor (saves looking it up on every call).
Status decode_message(std::string_view bytes, google::protobuf::Message* out,
                      const google::protobuf::Descriptor* type = nullptr);

// As decode_message, after checking the message length against `max_decode` (OUT_OF_RANGE).
Status decode_buffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* out,
                     std::optional<std::size_t> max_decode, const google::protobuf::Descriptor* type = nullptr);

// The generated default instance of `type` (to create messages of a type known only by its
// descriptor). Lock-free after the first call for a type; nullptr for a type not linked in.
const google::protobuf::Message* message_prototype(const google::protobuf::Descriptor* type);

// Applies the writing rules to `msg` in place:
//  - a singular float or double without presence that compares equal to 0 (so also -0.0) is
//    cleared, so it is not written (NaN stays);
//  - in a map-entry message (`...Entry` with `key` = 1 and `value` = 2) a message-typed value
//    with nothing set (an empty VectorFilterValue, say) is left out.
void normalize_for_encode(google::protobuf::Message* msg);

// Normalizes and serializes `msg`; OUT_OF_RANGE when it is larger than `max_encode`.
Result<grpc::ByteBuffer> encode_buffer(google::protobuf::Message* msg, std::optional<std::size_t> max_encode);

// Counts written to 32-bit fields go through saturate_u32 (util/coding.h).
using corvane::saturate_u32;

// Sends libprotobuf's own log lines to the debug level of the process log. Idempotent.
void route_protobuf_logs();

}  // namespace corvane::rpc
