#pragma once
// Column families created under an id chosen by the caller (ids registered in the cluster
// metadata), idempotently, and the lookup of a family's id by name.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/version/version_set.h"

namespace corvane::engine::version {

// Runs after a successful registration with the new family and the version set's last
// sequence (the database creates the family's memtables there).
using OnCfCreated = std::function<void(const CfPtr& cf, uint64_t last_sequence)>;

// Creates (id, name) unless it already exists: the same name at the id, or the name at any other
// id, is success without change; another name at the id fails with InvalidArgument. Creations
// are serialised by `creation_mu`.
DbStatus create_column_family_with_id(VersionSet& vs, std::mutex& creation_mu, PublishedCfMap* slot, uint32_t id,
                                      const std::string& name, std::shared_ptr<MergeOperator> merge_operator,
                                      uint8_t cf_type, const OnCfCreated& on_created);

// The id of the first family, in list order, whose name equals `name` byte for byte.
std::optional<uint32_t> cf_id_by_name(const VersionSet& vs, std::string_view name);

// The storage-interface form: creates as above and returns the id that now carries the name.
DbResult<uint32_t> create_column_family_with_id_resolved(VersionSet& vs, std::mutex& creation_mu,
                                                         PublishedCfMap* slot, uint32_t id, const std::string& name,
                                                         std::shared_ptr<MergeOperator> merge_operator,
                                                         uint8_t cf_type, const OnCfCreated& on_created);

}  // namespace corvane::engine::version
