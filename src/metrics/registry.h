#pragma once
// A small Prometheus registry: counters, gauges and histograms, optionally labelled, and
// their rendering in the text exposition format. Value updates are lock-free; a labelled
// series is created under its family's lock on first use (keep the reference for hot paths).
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace corvane::metrics {

enum class MetricKind { kCounter, kGauge, kHistogram };

class Counter {
 public:
  // Negative or NaN increments are ignored: a counter only grows.
  void inc(double v = 1.0);
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void inc() { add(1.0); }
  void dec() { add(-1.0); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);
  const std::vector<double>& bounds() const { return bounds_; }
  // Per-bucket (not cumulative) counts; the last is the +Inf bucket.
  std::vector<uint64_t> bucket_counts() const;
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0.0};
};

// The common part of a family, as the registry sees it.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, MetricKind kind, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), kind_(kind), label_names_(std::move(label_names)) {}
  virtual ~FamilyBase() = default;
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  MetricKind kind() const { return kind_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  // Appends the family in the text format; nothing when it has no series yet.
  virtual void render(std::string& out) const = 0;

 private:
  std::string name_;
  std::string help_;
  MetricKind kind_;
  std::vector<std::string> label_names_;
};

template <typename M>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, MetricKind kind, std::vector<std::string> label_names,
         std::vector<double> bounds = {});

  // The series of these label values (one per label name, in order), created on first use.
  // A wrong number of values is a programming error and aborts.
  M& with(std::initializer_list<std::string_view> values) { return with_values(values.begin(), values.size()); }
  M& with(const std::vector<std::string>& values);
  // The series of an unlabelled family (it exists from registration on).
  M& get() { return with({}); }

  void render(std::string& out) const override;

 private:
  template <typename It>
  M& with_values(It first, size_t n);
  M* make() const;

  std::vector<double> bounds_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

class Registry {
 public:
  // Registers a family; fails when a family of that name is already registered.
  Status add(std::shared_ptr<FamilyBase> family);
  // Every family with at least one series, sorted by name, in the text format.
  std::string render() const;
  bool contains(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FamilyBase>, std::less<>> families_;
};

// The process-wide registry.
Registry& global_registry();

// Creates and registers a family in the process registry; a failed registration aborts
// with "failed to register <name>: <error>".
std::shared_ptr<CounterFamily> register_counter(std::string name, std::string help,
                                                std::vector<std::string> labels = {});
std::shared_ptr<GaugeFamily> register_gauge(std::string name, std::string help,
                                            std::vector<std::string> labels = {});
std::shared_ptr<HistogramFamily> register_histogram(std::string name, std::string help,
                                                    std::vector<std::string> labels, std::vector<double> bounds);

// Formats a sample value as the exposition format does ("0", "0.5", "+Inf", "NaN").
std::string format_value(double v);

}  // namespace corvane::metrics
