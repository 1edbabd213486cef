// Test support for the journal: captured log lines and records written
// straight into a journal folder (as an apply would leave them).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/journal/record.h"
#include "base/log/log.h"

namespace quillery::journal::testing {

// Installs (once per process) a sink that keeps every log line as
// "LEVEL message", and lets a test read and clear them.
class LogCapture {
 public:
  LogCapture();
  std::vector<std::string> lines() const;
  // Lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const;
  void clear();
};

// Writes `record` as "{id}.json" into `journal_dir` with the store's own
// serializer (the id is kept as given).
void write_record_file(const std::string& journal_dir, const UndoRecord& record);

}  // namespace quillery::journal::testing
