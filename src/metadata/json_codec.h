// JSON form of the metadata operations: the payload of every metadata Raft entry, the op_json
// of ProposeOp and of the shard-event stream.
#pragma once

#include <string>
#include <string_view>

#include "metadata/types.h"
#include "util/status.h"

namespace corvane::metadata {

// Writes the compact JSON text of one operation. Refuses (INVALID_ARGUMENT) an operation that
// no reader could decode again: a non-finite float or a string that is not UTF-8.
Result<std::string> encode_metadata_op_json(const MetadataOp& op);

// Reads the one operation that the whole text holds. Errors are INVALID_ARGUMENT whose message
// ends with " at line L column C" where the reader stopped.
Result<MetadataOp> decode_metadata_op_json(std::string_view text);

// Record writers shared with other components.
void encode_branch_meta(const BranchMeta& b, std::string& out);

}  // namespace corvane::metadata
