#include "engine/version/pinned_cf.h"

#include <fmt/format.h>

#include "util/logging.h"

namespace corvane::engine::version {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("corvane::db::db_impl::flush");
  return l;
}
}  // namespace

DbStatus create_column_family_with_id(VersionSet& vs, std::mutex& creation_mu, PublishedCfMap* slot, uint32_t id,
                                      const std::string& name, std::shared_ptr<MergeOperator> merge_operator,
                                      uint8_t cf_type, const OnCfCreated& on_created) {
  if (cf_type > 2) return DbError::invalid_column_family(fmt::format("Invalid column family type {}", cf_type));
  std::lock_guard lk(creation_mu);
  if (auto existing = vs.try_column_family(id)) {
    if (existing->name() == name) return {};
    return DbError::invalid_argument(fmt::format("cannot create column family '{}' at id {}: that id already holds '{}'",
                                                 name, id, existing->name()));
  }
  if (cf_id_by_name(vs, name)) return {};
  CfType type = static_cast<CfType>(cf_type);
  log()->info("[DB] creating id-pinned column family '{}' id={} type={}", name, id, cf_type_name(type));
  auto cf = ColumnFamilyData::make(id, type, name, vs.table_cache(), std::move(merge_operator));
  auto st = vs.create_column_family(cf, slot);
  if (!st.ok()) {
    if (st.error().kind() == DbErrorKind::kColumnFamilyExists) return {};
    return st;
  }
  if (on_created) on_created(cf, vs.last_sequence());
  log()->debug("[DB] id-pinned column family '{}' (id={}) created successfully", name, id);
  return {};
}

std::optional<uint32_t> cf_id_by_name(const VersionSet& vs, std::string_view name) {
  for (const auto& cf : vs.list_column_families())
    if (cf->name() == name) return cf->id();
  return std::nullopt;
}

DbResult<uint32_t> create_column_family_with_id_resolved(VersionSet& vs, std::mutex& creation_mu,
                                                         PublishedCfMap* slot, uint32_t id, const std::string& name,
                                                         std::shared_ptr<MergeOperator> merge_operator,
                                                         uint8_t cf_type, const OnCfCreated& on_created) {
  CORVANE_DB_RETURN_IF_ERROR(
      create_column_family_with_id(vs, creation_mu, slot, id, name, std::move(merge_operator), cf_type, on_created));
  if (auto found = cf_id_by_name(vs, name)) return *found;
  return DbError::other(
      fmt::format("column family '{}' is absent immediately after a successful pinned create at id {}", name, id));
}

}  // namespace corvane::engine::version
