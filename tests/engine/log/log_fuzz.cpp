// Fuzzes the block log reader. Mode 0 reads arbitrary bytes as a log: the reader must neither
// crash nor read out of bounds, and must stay stopped once it stops. Mode 1 writes records of
// fuzzer-chosen lengths (spanning blocks), flips at most one byte, and checks that the reader
// returns a prefix of what was written: all of it when nothing was flipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/log/file.h"
#include "engine/log/log_reader.h"
#include "engine/log/log_writer.h"

using namespace corvane::engine;

namespace {

std::vector<std::string> read_all(const std::string& log) {
  WalReader reader(std::make_unique<StringSequentialFile>(log));
  std::vector<std::string> out;
  while (true) {
    auto r = reader.read_record();
    if (!r.ok()) std::abort();  // memory input never fails to read
    if (!r->has_value()) break;
    out.push_back(std::move(**r));
  }
  if (reader.finished()) {
    auto again = reader.read_record();
    if (!again.ok() || again->has_value()) std::abort();
  }
  if (reader.last_record_end() > log.size()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_all(in);
    return 0;
  }
  // Mode 1: pairs of bytes give record lengths; the last four bytes choose a byte to flip.
  std::vector<std::string> records;
  size_t i = 0;
  for (; i + 1 < in.size() && records.size() < 16; i += 2) {
    size_t len = (static_cast<uint8_t>(in[i]) << 8 | static_cast<uint8_t>(in[i + 1])) * 3 % 100000;
    std::string r(len, '\0');
    for (size_t k = 0; k < len; ++k) r[k] = static_cast<char>(k * 7 + records.size());
    records.push_back(std::move(r));
  }
  auto bytes = std::make_shared<std::string>();
  LogWriter writer(std::make_unique<StringWritableFile>(bytes));
  std::vector<std::string> written;
  for (const auto& r : records) {
    if (!writer.add_record(r).ok()) std::abort();
    if (!r.empty()) written.push_back(r);
  }
  bool flipped = false;
  if (in.size() >= 4 && !bytes->empty() && (data[0] & 2)) {
    size_t at = (static_cast<uint8_t>(in[in.size() - 1]) | static_cast<uint8_t>(in[in.size() - 2]) << 8 |
                 static_cast<size_t>(static_cast<uint8_t>(in[in.size() - 3])) << 16) %
                bytes->size();
    (*bytes)[at] ^= static_cast<char>(1 | static_cast<uint8_t>(in[in.size() - 4]));
    flipped = true;
  }
  auto got = read_all(*bytes);
  if (got.size() > written.size()) std::abort();
  for (size_t k = 0; k < got.size(); ++k)
    if (got[k] != written[k]) std::abort();
  if (!flipped && got.size() != written.size()) std::abort();
  return 0;
}
