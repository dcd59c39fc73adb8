#pragma once
// A folder of the test's own for a journal, under /tmp, removed with what it holds. Others may look
// in (a test reads it as another user), not write.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace quennick::records {

struct JournalFolder {
  std::string path;
  JournalFolder() {
    char tmpl[] = "/tmp/quennick-journal-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);
  }
  ~JournalFolder() { std::filesystem::remove_all(path); }
  JournalFolder(const JournalFolder&) = delete;
  JournalFolder& operator=(const JournalFolder&) = delete;
};

}  // namespace quennick::records
