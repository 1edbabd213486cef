/*
 * Gathers log lines for tests in one process-wide sink, which all LogCapture objects share, so
 * creating one empties what another had gathered, and writes record files straight to disk.
 */
#include "app/journal/testing/journal_testing.h"

#include <fstream>

#include <gtest/gtest.h>

namespace quillery::journal::testing {

namespace {

class CollectingSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
  }
  void flush() override {}
  // Returns a copy made under the lock, so later logging cannot change what the caller holds.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The sink is installed on first use; lines logged before that are not kept.
CollectingSink& sink() {
  static CollectingSink* instance = [] {
    auto* s = new CollectingSink();  // lives for the whole process
    log::set_logger(*s);
    log::set_max_level(log::Level::Info);
    return s;
  }();
  return *instance;
}

}  // namespace

LogCapture::LogCapture() { sink().clear(); }

std::vector<std::string> LogCapture::lines() const { return sink().lines(); }

std::vector<std::string> LogCapture::matching(std::string_view text) const {
  std::vector<std::string> out;
  for (const std::string& line : lines())
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

void LogCapture::clear() { sink().clear(); }

// The folder must already exist, since ofstream creates none. A failed assertion returns from this
// function only, so the calling test runs on without the file.
void write_record_file(const std::string& journal_dir, const UndoRecord& record) {
  auto text = serialize_record(record);
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  std::ofstream(journal_dir + "/" + record.id + ".json", std::ios::binary) << *text;
}

}  // namespace quillery::journal::testing
