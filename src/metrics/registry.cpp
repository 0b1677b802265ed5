#include "metrics/registry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvane::metrics {
namespace {

void escape_into(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// {a="x",b="y"} with an optional extra label (le) at the end; empty when no labels.
std::string label_text(const std::vector<std::string>& names, const std::vector<std::string>& values,
                       std::string_view extra_name = {}, std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    escape_into(out, values[i], true);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!names.empty()) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
  return out;
}

std::string_view kind_text(MetricKind kind) {
  switch (kind) {
    case MetricKind::kCounter: return "counter";
    case MetricKind::kGauge: return "gauge";
    case MetricKind::kHistogram: return "histogram";
  }
  return "untyped";
}

void render_header(std::string& out, const FamilyBase& f) {
  out += "# HELP ";
  out += f.name();
  out += ' ';
  escape_into(out, f.help(), false);
  out += "\n# TYPE ";
  out += f.name();
  out += ' ';
  out += kind_text(f.kind());
  out += '\n';
}

void render_series(std::string& out, const std::string& name, const std::vector<std::string>& names,
                   const std::vector<std::string>& values, const Counter& c) {
  fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, label_text(names, values), format_value(c.value()));
}
void render_series(std::string& out, const std::string& name, const std::vector<std::string>& names,
                   const std::vector<std::string>& values, const Gauge& g) {
  fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, label_text(names, values), format_value(g.value()));
}
void render_series(std::string& out, const std::string& name, const std::vector<std::string>& names,
                   const std::vector<std::string>& values, const Histogram& h) {
  const auto counts = h.bucket_counts();
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    const std::string le = i < h.bounds().size() ? format_value(h.bounds()[i]) : "+Inf";
    fmt::format_to(std::back_inserter(out), "{}_bucket{} {}\n", name, label_text(names, values, "le", le),
                   cumulative);
  }
  const std::string labels = label_text(names, values);
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, labels, format_value(h.sum()), name,
                 labels, cumulative);
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

std::string format_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

void Counter::inc(double v) {
  if (!(v > 0.0)) return;
  value_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::bucket_counts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  for (size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

template <typename M>
Family<M>::Family(std::string name, std::string help, MetricKind kind, std::vector<std::string> label_names,
                  std::vector<double> bounds)
    : FamilyBase(std::move(name), std::move(help), kind, std::move(label_names)), bounds_(std::move(bounds)) {
  if (this->label_names().empty()) series_.emplace(std::vector<std::string>{}, std::unique_ptr<M>(make()));
}

template <typename M>
M* Family<M>::make() const {
  if constexpr (std::is_same_v<M, Histogram>) {
    return new Histogram(bounds_);
  } else {
    return new M();
  }
}

template <typename M>
template <typename It>
M& Family<M>::with_values(It first, size_t n) {
  if (n != label_names().size()) {
    die(fmt::format("metric {}: {} label values given for {} labels", name(), n, label_names().size()));
  }
  std::vector<std::string> key;
  key.reserve(n);
  for (size_t i = 0; i < n; ++i, ++first) key.emplace_back(*first);
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto [it, inserted] = series_.try_emplace(std::move(key));
  if (inserted) it->second.reset(make());
  return *it->second;
}

template <typename M>
M& Family<M>::with(const std::vector<std::string>& values) {
  return with_values(values.begin(), values.size());
}

template <typename M>
void Family<M>::render(std::string& out) const {
  std::shared_lock lock(mu_);
  if (series_.empty()) return;
  render_header(out, *this);
  for (const auto& [values, series] : series_) render_series(out, name(), label_names(), values, *series);
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

Status Registry::add(std::shared_ptr<FamilyBase> family) {
  std::lock_guard lock(mu_);
  const std::string name = family->name();
  if (!families_.emplace(name, std::move(family)).second) {
    return absl::AlreadyExistsError("Duplicate metrics collector registration attempted");
  }
  return Status();
}

std::string Registry::render() const {
  std::vector<std::shared_ptr<FamilyBase>> families;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, f] : families_) families.push_back(f);
  }
  std::string out;
  for (const auto& f : families) f->render(out);
  return out;
}

bool Registry::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return families_.find(name) != families_.end();
}

Registry& global_registry() {
  static Registry* r = new Registry();
  return *r;
}

namespace {
template <typename F>
std::shared_ptr<F> add_or_die(std::shared_ptr<F> f) {
  Status st = global_registry().add(f);
  if (!st.ok()) die(fmt::format("failed to register {}: {}", f->name(), std::string(st.message())));
  return f;
}
}  // namespace

std::shared_ptr<CounterFamily> register_counter(std::string name, std::string help, std::vector<std::string> labels) {
  return add_or_die(
      std::make_shared<CounterFamily>(std::move(name), std::move(help), MetricKind::kCounter, std::move(labels)));
}

std::shared_ptr<GaugeFamily> register_gauge(std::string name, std::string help, std::vector<std::string> labels) {
  return add_or_die(
      std::make_shared<GaugeFamily>(std::move(name), std::move(help), MetricKind::kGauge, std::move(labels)));
}

std::shared_ptr<HistogramFamily> register_histogram(std::string name, std::string help,
                                                    std::vector<std::string> labels, std::vector<double> bounds) {
  return add_or_die(std::make_shared<HistogramFamily>(std::move(name), std::move(help), MetricKind::kHistogram,
                                                      std::move(labels), std::move(bounds)));
}

}  // namespace corvane::metrics
