#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <cstring>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/file.h"
#include "engine/log/log_reader.h"
#include "engine/log/log_writer.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace corvane::engine {
namespace {

std::string payload(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) & 0xff);
  return s;
}

struct MemLog {
  std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
  std::unique_ptr<LogWriter> writer = std::make_unique<LogWriter>(std::make_unique<StringWritableFile>(bytes));
};

struct Fragment {
  uint64_t offset;
  uint8_t type;
  size_t len;
};

// Walks the framing of a log the way the format defines it, independently of the reader.
std::vector<Fragment> fragments(const std::string& log) {
  std::vector<Fragment> out;
  size_t off = 0;
  while (off < log.size()) {
    size_t in_block = off % kBlockSize;
    if (kBlockSize - in_block < kHeaderSize) {
      off += kBlockSize - in_block;
      continue;
    }
    const char* h = log.data() + off;
    size_t len = decode_fixed16(h + 4);
    uint8_t type = static_cast<uint8_t>(h[6]);
    uint32_t crc = crc32c::extend(crc32c::value(h + 6, 1), h + kHeaderSize, len);
    EXPECT_EQ(decode_fixed32(h), crc) << "at " << off;
    out.push_back({off, type, len});
    off += kHeaderSize + len;
  }
  return out;
}

std::vector<std::string> read_all(const std::string& log, WalReader** keep = nullptr) {
  static std::unique_ptr<WalReader> holder;
  holder = std::make_unique<WalReader>(std::make_unique<StringSequentialFile>(log));
  if (keep) *keep = holder.get();
  std::vector<std::string> out;
  while (true) {
    auto r = holder->read_record();
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok() || !r->has_value()) break;
    out.push_back(std::move(**r));
  }
  return out;
}

// Layout of single records written at block offset 0.
TEST(LogWriter, FragmentLayout) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint8_t, size_t>> frags;  // (type, length)
  } cases[] = {
      {32761, {{1, 32761}}},
      {32762, {{2, 32761}, {4, 1}}},
      {100000, {{2, 32761}, {3, 32761}, {3, 32761}, {4, 1717}}},
      {1, {{1, 1}}},
  };
  for (const auto& c : cases) {
    MemLog log;
    std::string p = payload(c.size, 3);
    ASSERT_TRUE(log.writer->add_record(p).ok());
    auto frags = fragments(*log.bytes);
    ASSERT_EQ(frags.size(), c.frags.size()) << c.size;
    std::string joined;
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].type, c.frags[i].first) << c.size << " fragment " << i;
      EXPECT_EQ(frags[i].len, c.frags[i].second) << c.size << " fragment " << i;
      // Every fragment after the first starts a block.
      if (i > 0) EXPECT_EQ(frags[i].offset % kBlockSize, 0u);
      joined.append(*log.bytes, frags[i].offset + kHeaderSize, frags[i].len);
    }
    EXPECT_EQ(joined, p);
    EXPECT_EQ(log.writer->block_offset() % kBlockSize, log.bytes->size() % kBlockSize);
  }
}

TEST(LogWriter, FullBlockRecordNeedsNoPadding) {
  MemLog log;
  ASSERT_TRUE(log.writer->add_record(payload(32761, 1)).ok());
  EXPECT_EQ(log.bytes->size(), kBlockSize);
  EXPECT_EQ(log.writer->block_offset(), kBlockSize);  // full: the next record starts a new block
  ASSERT_TRUE(log.writer->add_record("x").ok());
  EXPECT_EQ(log.bytes->size(), kBlockSize + kHeaderSize + 1);
  // The header of the checksum is the plain CRC of type byte and payload: no masking.
  const char* h = log.bytes->data() + kBlockSize;
  EXPECT_EQ(decode_fixed32(h), crc32c::value(std::string("\x01x", 2)));
  EXPECT_EQ(read_all(*log.bytes).size(), 2u);
}

TEST(LogWriter, BlockTails) {
  // Seven bytes left: a zero-length First, then the payload as Last in the next block.
  {
    MemLog log;
    ASSERT_TRUE(log.writer->add_record(payload(kBlockSize - 2 * kHeaderSize, 1)).ok());
    ASSERT_EQ(log.writer->block_offset(), kBlockSize - kHeaderSize);
    ASSERT_TRUE(log.writer->add_record(payload(10, 2)).ok());
    auto f = fragments(*log.bytes);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1].type, 2);
    EXPECT_EQ(f[1].len, 0u);
    EXPECT_EQ(f[2].type, 4);
    EXPECT_EQ(f[2].len, 10u);
    EXPECT_EQ(f[2].offset, kBlockSize);
    auto recs = read_all(*log.bytes);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1], payload(10, 2));
  }
  // Three bytes left: three zero bytes, then the record starts the next block.
  {
    MemLog log;
    ASSERT_TRUE(log.writer->add_record(payload(kBlockSize - kHeaderSize - 3, 1)).ok());
    ASSERT_EQ(log.writer->block_offset(), kBlockSize - 3);
    ASSERT_TRUE(log.writer->add_record(payload(10, 2)).ok());
    EXPECT_EQ(log.bytes->substr(kBlockSize - 3, 3), std::string(3, '\0'));
    auto f = fragments(*log.bytes);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].offset, kBlockSize);
    EXPECT_EQ(f[1].type, 1);
    EXPECT_EQ(read_all(*log.bytes).size(), 2u);
  }
}

// A record written as head + body is byte for byte the record of the joined payload, wherever
// the split falls against the fragment boundaries.
TEST(LogWriter, TwoPartRecordEqualsJoinedRecord) {
  const size_t sizes[] = {0, 1, 9, kBlockSize - kHeaderSize - 9, kBlockSize - kHeaderSize, kBlockSize,
                          3 * kBlockSize + 5};
  const size_t heads[] = {0, 1, 9, kBlockSize - kHeaderSize + 3};
  for (size_t body_size : sizes) {
    for (size_t head_size : heads) {
      SCOPED_TRACE(::testing::Message() << "head " << head_size << " body " << body_size);
      const std::string head = payload(head_size, 1), body = payload(body_size, 2);
      MemLog split, joined;
      for (int i = 0; i < 2; ++i) {  // the second record starts mid-block
        ASSERT_TRUE(split.writer->add_record(head, body).ok());
        ASSERT_TRUE(joined.writer->add_record(head + body).ok());
      }
      ASSERT_TRUE(split.writer->flush().ok());
      ASSERT_TRUE(joined.writer->flush().ok());
      EXPECT_EQ(*split.bytes, *joined.bytes);
      if (head_size + body_size > 0)
        EXPECT_EQ(read_all(*split.bytes), (std::vector<std::string>{head + body, head + body}));
    }
  }
}

TEST(LogWriter, EmptyPayloadWritesNothing) {
  MemLog log;
  ASSERT_TRUE(log.writer->add_record("abc").ok());
  size_t size = log.bytes->size();
  ASSERT_TRUE(log.writer->add_record("").ok());
  EXPECT_EQ(log.bytes->size(), size);
  EXPECT_EQ(log.writer->block_offset(), size);
}

TEST(LogWriter, FileErrorIsReturnedAndSticks) {
  auto bytes = std::make_shared<std::string>();
  auto file = std::make_unique<StringWritableFile>(bytes);
  auto* raw = file.get();
  LogWriter writer(std::move(file));
  raw->fail_next_appends(1);
  Status st = writer.add_record("abc");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("injected append failure"), std::string::npos);
  // The file no longer tells where the block stands, so later appends are refused too.
  EXPECT_FALSE(writer.add_record("def").ok());
  EXPECT_TRUE(bytes->empty());
}

TEST(LogWriter, SyncIsTheOwnersCall) {
  auto bytes = std::make_shared<std::string>();
  auto file = std::make_unique<StringWritableFile>(bytes);
  auto* raw = file.get();
  LogWriter writer(std::move(file));
  ASSERT_TRUE(writer.add_record("abc").ok());
  EXPECT_EQ(raw->sync_count(), 0);
  ASSERT_TRUE(writer.sync().ok());
  EXPECT_EQ(raw->sync_count(), 1);
}

std::string five_records(std::vector<uint64_t>* starts = nullptr) {
  MemLog log;
  for (int i = 0; i < 5; ++i) {
    if (starts) starts->push_back(log.bytes->size());
    EXPECT_TRUE(log.writer->add_record(payload(100 + i, i)).ok());
  }
  return *log.bytes;
}

TEST(WalReader, FlippedPayloadByteIsDamageNotEndOfFile) {
  std::vector<uint64_t> starts;
  std::string log = five_records(&starts);
  log[starts[2] + kHeaderSize + 50] ^= 0x01;
  WalReader* reader = nullptr;
  auto recs = read_all(log, &reader);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], payload(100, 0));
  EXPECT_EQ(recs[1], payload(101, 1));
  EXPECT_TRUE(reader->finished());
  EXPECT_TRUE(reader->intact_after_stop());
  EXPECT_EQ(reader->end_state(), ReaderEnd::kDamaged);
  EXPECT_EQ(reader->last_record_end(), starts[2]);
  // Once stopped, it stays stopped.
  auto again = reader->read_record();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
}

// Ways a log can end early; each leaves the records before the spot readable.
TEST(WalReader, StopsAtTornOrBadFragments) {
  std::vector<uint64_t> starts;
  const std::string base = five_records(&starts);
  struct Case {
    const char* name;
    std::string log;
    size_t records;
    ReaderEnd end;
  };
  auto with = [&](auto edit) {
    std::string s = base;
    edit(s);
    return s;
  };
  std::vector<Case> cases = {
      {"intact", base, 5, ReaderEnd::kEndOfFile},
      {"last payload cut", base.substr(0, base.size() - 3), 4, ReaderEnd::kTornTail},
      {"last header cut", base.substr(0, starts[4] + 3), 4, ReaderEnd::kEndOfFile},
      {"last crc flipped", with([&](std::string& s) { s[starts[4]] ^= 0x40; }), 4, ReaderEnd::kTornTail},
      {"crc flipped in middle", with([&](std::string& s) { s[starts[1] + 2] ^= 0x40; }), 1, ReaderEnd::kDamaged},
      {"type 5", with([&](std::string& s) { s[starts[3] + 6] = 5; }), 3, ReaderEnd::kDamaged},
      {"middle without first", with([&](std::string& s) {
         s[starts[3] + 6] = 3;  // re-checksummed so only the type is wrong
         encode_fixed32(&s[starts[3]], crc32c::extend(crc32c::value(&s[starts[3] + 6], 1),
                                                      &s[starts[3] + kHeaderSize], 103));
       }),
       3, ReaderEnd::kDamaged},
      {"length past block", with([&](std::string& s) { s[starts[4] + 5] = 0x7f; }), 4, ReaderEnd::kTornTail},
      {"zero-length file", "", 0, ReaderEnd::kEndOfFile},
      // A wiped header with records behind it in the same block is damage, not block filler.
      {"header zeroed in middle", with([&](std::string& s) { std::fill_n(&s[starts[2]], kHeaderSize, '\0'); }), 2,
       ReaderEnd::kDamaged},
      {"last header zeroed", with([&](std::string& s) { std::fill_n(&s[starts[4]], kHeaderSize, '\0'); }), 4,
       ReaderEnd::kTornTail},
      {"zeros after last record", base + std::string(100, '\0'), 5, ReaderEnd::kEndOfFile},
  };
  for (const auto& c : cases) {
    WalReader* reader = nullptr;
    auto recs = read_all(c.log, &reader);
    EXPECT_EQ(recs.size(), c.records) << c.name;
    EXPECT_EQ(reader->end_state(), c.end) << c.name << ": " << reader_end_name(reader->end_state());
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i], payload(100 + i, i)) << c.name;
    if (c.records > 0 && c.records < 5) EXPECT_EQ(reader->last_record_end(), starts[c.records]) << c.name;
  }
}

TEST(WalReader, FragmentedRecordEdges) {
  // A record over three blocks comes back whole; cut before its Last it is dropped.
  MemLog log;
  ASSERT_TRUE(log.writer->add_record("head").ok());
  std::string big = payload(70000, 9);
  ASSERT_TRUE(log.writer->add_record(big).ok());
  std::string full = *log.bytes;
  auto recs = read_all(full);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1], big);

  WalReader* reader = nullptr;
  recs = read_all(full.substr(0, 2 * kBlockSize), &reader);
  EXPECT_EQ(recs.size(), 1u);
  EXPECT_TRUE(reader->finished());
  EXPECT_EQ(reader->end_state(), ReaderEnd::kTornTail);

  // Zero filler inside an open record ends reading; outside one it is skipped.
  std::string zeroed = full;
  std::fill(zeroed.begin() + kBlockSize, zeroed.begin() + 2 * kBlockSize, '\0');
  recs = read_all(zeroed, &reader);
  EXPECT_EQ(recs.size(), 1u);
  EXPECT_TRUE(reader->finished());

  MemLog padded;
  ASSERT_TRUE(padded.writer->add_record("one").ok());
  padded.bytes->resize(kBlockSize, '\0');
  MemLog second;
  ASSERT_TRUE(second.writer->add_record("two").ok());
  recs = read_all(*padded.bytes + *second.bytes);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1], "two");

  // A First followed by a Full: the unfinished record is dropped silently.
  MemLog a;
  ASSERT_TRUE(a.writer->add_record(payload(kBlockSize, 1)).ok());
  std::string first_only = a.bytes->substr(0, kBlockSize);  // the First fragment
  MemLog b;
  ASSERT_TRUE(b.writer->add_record("after").ok());
  recs = read_all(first_only + *b.bytes);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], "after");
}

// How a stop is told apart: a record the end of the file cut short, or one whose bytes are all
// there and do not check out; and where reading stopped.
TEST(WalReader, StopReportsWhetherTheEndOfTheFileCutTheRecord) {
  MemLog log;
  ASSERT_TRUE(log.writer->add_record(payload(100, 1)).ok());
  ASSERT_TRUE(log.writer->add_record(payload(2 * kBlockSize, 2)).ok());  // three fragments
  ASSERT_TRUE(log.writer->flush().ok());
  const std::string whole = *log.bytes;
  const uint64_t second = kHeaderSize + 100;
  struct Case {
    const char* name;
    std::string bytes;
    bool cut;
    uint64_t stop;
  };
  std::string flipped = whole;
  flipped[second + kHeaderSize + 5] ^= 0x10;
  std::string zeroed = whole.substr(0, second + kHeaderSize + 50) + std::string(200, '\0');
  std::string bad_type = whole;
  bad_type[second + 6] = 9;
  const Case cases[] = {
      {"cut inside the first fragment", whole.substr(0, second + 20), true, second},
      {"cut between fragments", whole.substr(0, kBlockSize), true, kBlockSize},
      {"checksum mismatch with all bytes present", flipped.substr(0, kBlockSize), false, second},
      {"zeros up to the end of the file", zeroed.substr(0, std::min(zeroed.size(), kBlockSize)), true, second},
      {"bad fragment type", bad_type.substr(0, kBlockSize), false, second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalReader* r = nullptr;
    auto recs = read_all(c.bytes, &r);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(r->end_state(), ReaderEnd::kTornTail);
    EXPECT_EQ(r->cut_by_end_of_file(), c.cut);
    EXPECT_EQ(r->last_record_end(), second);
    if (c.cut && c.stop != second) EXPECT_EQ(r->stop_offset(), c.stop);
    if (!c.cut) EXPECT_EQ(r->stop_offset(), c.stop);
  }
}

TEST(WalReader, ReadsOnAfterPlainEndOfFile) {
  // A reader that hit the end of a growing log picks up what was appended later, also when the
  // log ended in the middle of a block.
  class GrowingFile : public SequentialFile {
   public:
    explicit GrowingFile(std::shared_ptr<std::string> data) : data_(std::move(data)) {}
    Result<size_t> read(char* buf, size_t n) override {
      size_t take = std::min(n, data_->size() - pos_);
      std::memcpy(buf, data_->data() + pos_, take);
      pos_ += take;
      return take;
    }
    std::shared_ptr<std::string> data_;
    size_t pos_ = 0;
  };
  MemLog log;
  WalReader reader(std::make_unique<GrowingFile>(log.bytes));
  ASSERT_TRUE(log.writer->add_record(payload(30000, 1)).ok());
  auto r = reader.read_record();
  ASSERT_TRUE(r.ok() && r->has_value());
  r = reader.read_record();
  ASSERT_TRUE(r.ok() && !r->has_value());
  EXPECT_EQ(reader.end_state(), ReaderEnd::kEndOfFile);
  ASSERT_TRUE(log.writer->add_record(payload(5000, 2)).ok());
  r = reader.read_record();
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, payload(5000, 2));
}

// A reader at the live end of a log sees a fragment cut short by the end of the file. That is a
// torn tail even when the writer completes the fragment (and adds more) while the reader looks
// for intact records behind the stop: only what the file held when its end was seen counts.
TEST(WalReader, TailBeingWrittenIsTornNotDamaged) {
  class CompletingFile : public SequentialFile {
   public:
    CompletingFile(std::string partial, std::string full) : data_(std::move(partial)), full_(std::move(full)) {}
    Result<size_t> read(char* buf, size_t n) override {
      size_t take = std::min(n, data_.size() - pos_);
      if (take == 0 && ++ends_ == 2) data_ = full_;  // the writer catches up
      std::memcpy(buf, data_.data() + pos_, take);
      pos_ += take;
      return take;
    }

   private:
    std::string data_, full_;
    size_t pos_ = 0;
    int ends_ = 0;
  };
  std::vector<uint64_t> starts;
  const std::string full = five_records(&starts);
  WalReader reader(std::make_unique<CompletingFile>(full.substr(0, starts[2] + 30), full));
  for (int i = 0; i < 2; ++i) {
    auto r = reader.read_record();
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ(**r, payload(100 + i, i));
  }
  auto r = reader.read_record();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(reader.end_state(), ReaderEnd::kTornTail) << reader_end_name(reader.end_state());
  EXPECT_FALSE(reader.intact_after_stop());
  EXPECT_EQ(reader.last_record_end(), starts[2]);
}

TEST(WalReader, ReadFailureIsAnError) {
  std::string log = five_records();
  auto file = std::make_unique<StringSequentialFile>(log);
  file->fail_after(10);
  WalReader reader(std::move(file));
  auto r = reader.read_record();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Corruption: read error");
}

TEST(WalReader, PosixFilesRoundTrip) {
  auto dir = std::filesystem::temp_directory_path() / ("corvane_log_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "000001.wal").string();
  {
    auto file = open_writable_file(path, 4096);
    ASSERT_TRUE(file.ok()) << file.status();
    LogWriter writer(std::move(*file));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer.add_record(payload(1000 * i + 1, i)).ok());
    ASSERT_TRUE(writer.sync().ok());
  }
  auto in = open_sequential_file(path);
  ASSERT_TRUE(in.ok());
  WalReader reader(std::move(*in));
  for (int i = 0; i < 50; ++i) {
    auto r = reader.read_record();
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
    EXPECT_EQ(**r, payload(1000 * i + 1, i));
  }
  auto r = reader.read_record();
  ASSERT_TRUE(r.ok() && !r->has_value());
  EXPECT_FALSE(open_sequential_file((dir / "missing").string()).ok());
  std::filesystem::remove_all(dir);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A log framed by an independent writer (a Python script with its own CRC-32C) reads back
// record by record, and our writer produces the very same bytes.
TEST(WalReader, ReadsFixtureOfIndependentWriter) {
  const char* python = "/usr/bin/python3";
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  if (!std::filesystem::exists(python) || src == nullptr) GTEST_SKIP() << "no python3 or source dir";
  auto dir = std::filesystem::temp_directory_path() / ("corvane_log_fixture_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto log_path = dir / "fixture.log";
  auto exp_path = dir / "fixture.expected";
  std::string cmd = std::string(python) + " " + src + "/tests/engine/log/write_fixture.py " +
                    log_path.string() + " " + exp_path.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string log = slurp(log_path);
  std::string exp = slurp(exp_path);
  std::filesystem::remove_all(dir);

  std::vector<std::string> expected;
  for (size_t off = 0; off < exp.size();) {
    uint32_t n = decode_fixed32(exp.data() + off);
    expected.push_back(exp.substr(off + 4, n));
    off += 4 + n;
  }
  ASSERT_EQ(expected.size(), 9u);

  // The fixture holds every fragment kind, including a zero-length First.
  std::set<uint8_t> kinds;
  bool empty_first = false;
  for (const auto& f : fragments(log)) {
    kinds.insert(f.type);
    empty_first |= f.type == 2 && f.len == 0;
  }
  EXPECT_EQ(kinds, (std::set<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(empty_first);

  WalReader reader(std::make_unique<StringSequentialFile>(log));
  for (size_t i = 0; i < expected.size(); ++i) {
    auto r = reader.read_record();
    ASSERT_TRUE(r.ok() && r->has_value()) << "record " << i;
    EXPECT_EQ(**r, expected[i]) << "record " << i;
  }
  auto r = reader.read_record();
  ASSERT_TRUE(r.ok() && !r->has_value());
  EXPECT_EQ(reader.end_state(), ReaderEnd::kEndOfFile);
  EXPECT_EQ(reader.last_record_end(), log.size());

  MemLog ours;
  for (const auto& rec : expected) ASSERT_TRUE(ours.writer->add_record(rec).ok());
  EXPECT_TRUE(*ours.bytes == log) << "framing differs from the independent writer";
}

}  // namespace
}  // namespace corvane::engine
