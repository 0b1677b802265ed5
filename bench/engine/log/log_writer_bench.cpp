// LogWriter throughput for 100-byte, 4 KiB and 100 KiB records into an output that discards
// the bytes (framing and checksum cost only).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/log/log_writer.h"

namespace corvane::engine {
namespace {

class NullFile : public WritableFile {
 public:
  Status append(std::string_view data) override {
    bytes_ += data.size();
    return Status();
  }
  Status flush() override { return Status(); }
  Status sync() override { return Status(); }
  Status close() override { return Status(); }
  uint64_t bytes_ = 0;
};

void BM_LogWriterAddRecord(benchmark::State& state) {
  const std::string record(static_cast<size_t>(state.range(0)), 'r');
  LogWriter writer(std::make_unique<NullFile>());
  for (auto _ : state) {
    Status st = writer.add_record(record);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWriterAddRecord)->Arg(100)->Arg(4096)->Arg(100 * 1024);

}  // namespace
}  // namespace corvane::engine
