#include "network/rpc/codec.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/slice.h>
#include <grpcpp/support/slice.h>
#include <spdlog/spdlog.h>

#include "network/rpc/message_limits.h"
#include "network/rpc/wire_validator.h"

namespace corvane::rpc {
namespace {

namespace pb = google::protobuf;

bool needs_own_rules(const pb::Descriptor* d) {
  if (is_map_entry_type(d) && d->FindFieldByNumber(2)->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    return true;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* fd = d->field(i);
    if (fd->is_repeated() || fd->has_presence()) continue;
    if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT ||
        fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
      return true;
    }
  }
  return false;
}

// Whether a message of this type, or one nested in it at any depth, needs normalization.
class NormalizePlan {
 public:
  bool needed(const pb::Descriptor* d) {
    thread_local absl::flat_hash_map<const pb::Descriptor*, bool> local;
    auto it = local.find(d);
    if (it != local.end()) return it->second;
    bool result;
    {
      std::lock_guard lk(mu_);
      auto g = global_.find(d);
      if (g != global_.end()) {
        result = g->second;
      } else {
        result = compute(d);
        global_.emplace(d, result);
      }
    }
    local.emplace(d, result);
    return result;
  }

 private:
  static bool compute(const pb::Descriptor* root) {
    absl::flat_hash_set<const pb::Descriptor*> seen{root};
    std::vector<const pb::Descriptor*> todo{root};
    while (!todo.empty()) {
      const pb::Descriptor* d = todo.back();
      todo.pop_back();
      if (needs_own_rules(d)) return true;
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::Descriptor* child = d->field(i)->message_type();
        if (child && seen.insert(child).second) todo.push_back(child);
      }
    }
    return false;
  }

  std::mutex mu_;
  absl::flat_hash_map<const pb::Descriptor*, bool> global_;
};

NormalizePlan& plan() {
  static NormalizePlan* p = new NormalizePlan();
  return *p;
}

void normalize(pb::Message* msg) {
  const pb::Descriptor* d = msg->GetDescriptor();
  if (!plan().needed(d)) return;
  const pb::Reflection* r = msg->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(*msg, &fields);
  for (const pb::FieldDescriptor* fd : fields) {
    if (fd->is_map()) continue;
    if (fd->is_repeated()) {
      if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        int n = r->FieldSize(*msg, fd);
        for (int i = 0; i < n; ++i) normalize(r->MutableRepeatedMessage(msg, fd, i));
      }
      continue;
    }
    switch (fd->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        if (!fd->has_presence() && r->GetFloat(*msg, fd) == 0.0f) r->ClearField(msg, fd);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        if (!fd->has_presence() && r->GetDouble(*msg, fd) == 0.0) r->ClearField(msg, fd);
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        normalize(r->MutableMessage(msg, fd));
        break;
      default:
        break;
    }
  }
  if (is_map_entry_type(d)) {
    const pb::FieldDescriptor* value = d->FindFieldByNumber(2);
    if (value->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && r->HasField(*msg, value) &&
        r->GetMessage(*msg, value).ByteSizeLong() == 0) {
      r->ClearField(msg, value);
    }
  }
}

void protobuf_log_to_debug(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  spdlog::debug("[protobuf] {}:{}: {}", filename ? filename : "?", line, message);
}

}  // namespace

Status decode_message(std::string_view bytes, google::protobuf::Message* out, const pb::Descriptor* type) {
  if (type == nullptr) type = out->GetDescriptor();
  WireCheck check;
  CORVANE_RETURN_IF_ERROR(validate_wire(type, bytes, &check));
  if (!out->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return absl::InternalError(std::string(kDecodeErrorPrefix) + type->name() +
                               ": message refused by the protobuf parser");
  }
  if (check.has_unknown_fields) out->DiscardUnknownFields();
  return Status();
}

Status decode_buffer(const grpc::ByteBuffer& buffer, google::protobuf::Message* out,
                     std::optional<std::size_t> max_decode, const pb::Descriptor* type) {
  std::size_t len = buffer.Length();
  if (max_decode && len > *max_decode) return decoded_too_large(len, *max_decode);
  if (!buffer.Valid()) return decode_message({}, out, type);
  // The common case, one slice, is read in place without a list of slices.
  if (grpc::Slice one; buffer.TrySingleSlice(&one).ok()) {
    return decode_message(std::string_view(reinterpret_cast<const char*>(one.begin()), one.size()), out, type);
  }
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return absl::InternalError("failed to read the message buffer");
  std::string flat;
  flat.reserve(len);
  for (const auto& s : slices) flat.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return decode_message(flat, out, type);
}

const pb::Message* message_prototype(const pb::Descriptor* type) {
  // Direct-mapped and lock-free (the factory's own lookup takes a lock on every call). Entries
  // are immutable and live as long as the process.
  struct Entry {
    const pb::Descriptor* type;
    const pb::Message* prototype;
  };
  constexpr std::size_t kSlots = 1021;
  struct Cache {
    std::atomic<const Entry*> slots[kSlots] = {};
  };
  static Cache* cache = new Cache();
  auto& slot = cache->slots[(reinterpret_cast<uintptr_t>(type) >> 4) % kSlots];
  const Entry* e = slot.load(std::memory_order_acquire);
  if (e != nullptr && e->type == type) [[likely]] return e->prototype;
  const Entry* fresh;
  {
    // One entry per type, made once: slots that two types share just swap pointers.
    static std::mutex mu;
    static auto* entries = new absl::flat_hash_map<const pb::Descriptor*, std::unique_ptr<Entry>>();
    std::lock_guard lk(mu);
    auto& owned = (*entries)[type];
    if (!owned) {
      const pb::Message* m = pb::MessageFactory::generated_factory()->GetPrototype(type);
      if (m == nullptr) return nullptr;
      owned = std::make_unique<Entry>(Entry{type, m});
    }
    fresh = owned.get();
  }
  slot.store(fresh, std::memory_order_release);
  return fresh->prototype;
}

void normalize_for_encode(google::protobuf::Message* msg) { normalize(msg); }

Result<grpc::ByteBuffer> encode_buffer(google::protobuf::Message* msg, std::optional<std::size_t> max_encode) {
  normalize(msg);
  std::size_t size = msg->ByteSizeLong();
  if (max_encode && size > *max_encode) return encoded_too_large(size, *max_encode);
  grpc_slice raw = grpc_slice_malloc(size);
  msg->SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
  grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&slice, 1);
}

void route_protobuf_logs() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&protobuf_log_to_debug); });
}

}  // namespace corvane::rpc
