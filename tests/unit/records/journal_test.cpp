// The journal on the disk: every commit synced before it returns, and the rows read by a user who may
// not write the journal (another user's file, a read-only mount) without changing anything there.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "as_nobody.h"
#include "journal_folder.h"
#include "records/journal.h"

namespace quennick::records {
namespace {

Record row(const std::string& port) {
  auto r = NewRecord("quennick-flash", "1.0");
  EXPECT_TRUE(r);
  r->port = port;
  r->fileName = "firmware.bin";
  r->result = ResultFlashed;
  return *r;
}

// The ports of the journal's rows as a reader sees them, oldest first, or why it could not read them.
std::string portsRead(const std::string& path) {
  auto j = Journal::OpenForReading(path);
  if (!j) return j.error().Text();
  auto rows = j->History({});
  if (!rows) return rows.error().Text();
  std::string out;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) out += (out.empty() ? "" : " ") + it->port;
  return out;
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Runs `body` in a forked child and returns what it returned (a child of its own, so that it may
// take a mount namespace of its own).
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// An auditor reading a station's journal: a file they may read but not write, in a folder they may not
// write. Closed by its writer (every row in the file itself), then held open by a writer whose newest
// row is still in the log beside it: every row either way, and nothing made on the disk.
TEST(JournalReading, AnotherUsersJournalIsReadWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  JournalFolder dir;
  const std::string path = dir.path + "/journal.sqlite3";
  {
    auto j = Journal::Open(path);
    ASSERT_TRUE(j) << j.error().Text();
    ASSERT_TRUE(j->Add(row("/dev/ttyUSB0")));
  }
  ::chmod(path.c_str(), 0644);
  const auto before = filesIn(dir.path);
  EXPECT_EQ(test_support::RunAsNobody([&] { return portsRead(path); }).output, "/dev/ttyUSB0");
  EXPECT_EQ(filesIn(dir.path), before);

  auto writer = Journal::Open(path);
  ASSERT_TRUE(writer) << writer.error().Text();
  ASSERT_TRUE(writer->Add(row("/dev/ttyUSB1")));
  EXPECT_EQ(test_support::RunAsNobody([&] { return portsRead(path); }).output, "/dev/ttyUSB0 /dev/ttyUSB1");
  ASSERT_TRUE(writer->Add(row("/dev/ttyUSB2")));
  EXPECT_EQ(test_support::RunAsNobody([&] { return portsRead(path); }).output,
            "/dev/ttyUSB0 /dev/ttyUSB1 /dev/ttyUSB2");
}

// A journal on a file system mounted read-only (a station's disk looked at elsewhere): its rows, as
// root too, whom a read-only mount holds back like anyone.
TEST(JournalReading, AJournalOnAReadOnlyMountIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  JournalFolder dir;
  const std::string read = inChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=1m") != 0)
      return "skip";
    const std::string path = dir.path + "/journal.sqlite3";
    {
      auto j = Journal::Open(path);
      if (!j || !j->Add(row("/dev/ttyUSB0")) || !j->Add(row("/dev/ttyACM1"))) return "not written";
    }
    if (::mount(nullptr, dir.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return std::string("remount: ") + std::strerror(errno);
    return portsRead(path);
  });
  if (read == "skip") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(read, "/dev/ttyUSB0 /dev/ttyACM1");
}

TEST(JournalReading, WhatCannotBeReadIsSaid) {
  JournalFolder dir;
  const std::string newer = dir.path + "/newer.sqlite3";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const struct {
    std::string path, error;
    core::ErrorKind kind;
  } cases[] = {
      {dir.path + "/missing.sqlite3",
       "cannot read the record journal " + dir.path + "/missing.sqlite3: no such file or directory",
       core::ErrorKind::NoDevice},
      {dir.path, "cannot read the record journal " + dir.path + ": it is a folder", core::ErrorKind::Unknown},
      {newer,
       "cannot read the record journal " + newer +
           ": written by a newer program (journal version 7, this program reads up to 2)",
       core::ErrorKind::Unknown},
  };
  for (const auto& c : cases) {
    auto j = Journal::OpenForReading(c.path);
    ASSERT_FALSE(j) << c.path;
    EXPECT_EQ(j.error().Text(), c.error);
    EXPECT_EQ(j.error().Kind(), c.kind) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/missing.sqlite3"));
}

// A VFS in front of the system's own that counts the syncs of every write-ahead log, and the locks
// refused because another connection held the file.
std::atomic<int> walSyncs{0};
std::atomic<int> locksRefused{0};
sqlite3_vfs* systemVfs = nullptr;

struct CountingFile {
  sqlite3_file base;
  bool wal;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
CountingFile* counting(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f); }

const sqlite3_io_methods countingMethods = {
    3,
    [](sqlite3_file* f) {
      sqlite3_file* r = counting(f)->real();
      return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return counting(f)->real()->pMethods->xRead(counting(f)->real(), b, n, o);
    },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return counting(f)->real()->pMethods->xWrite(counting(f)->real(), b, n, o);
    },
    [](sqlite3_file* f, sqlite3_int64 s) { return counting(f)->real()->pMethods->xTruncate(counting(f)->real(), s); },
    [](sqlite3_file* f, int flags) {
      if (counting(f)->wal) ++walSyncs;
      return counting(f)->real()->pMethods->xSync(counting(f)->real(), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* s) { return counting(f)->real()->pMethods->xFileSize(counting(f)->real(), s); },
    [](sqlite3_file* f, int l) {
      const int rc = counting(f)->real()->pMethods->xLock(counting(f)->real(), l);
      if (rc == SQLITE_BUSY) ++locksRefused;
      return rc;
    },
    [](sqlite3_file* f, int l) { return counting(f)->real()->pMethods->xUnlock(counting(f)->real(), l); },
    [](sqlite3_file* f, int* out) {
      return counting(f)->real()->pMethods->xCheckReservedLock(counting(f)->real(), out);
    },
    [](sqlite3_file* f, int op, void* arg) {
      return counting(f)->real()->pMethods->xFileControl(counting(f)->real(), op, arg);
    },
    [](sqlite3_file* f) { return counting(f)->real()->pMethods->xSectorSize(counting(f)->real()); },
    [](sqlite3_file* f) { return counting(f)->real()->pMethods->xDeviceCharacteristics(counting(f)->real()); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** p) {
      return counting(f)->real()->pMethods->xShmMap(counting(f)->real(), page, size, extend, p);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      return counting(f)->real()->pMethods->xShmLock(counting(f)->real(), offset, n, flags);
    },
    [](sqlite3_file* f) { counting(f)->real()->pMethods->xShmBarrier(counting(f)->real()); },
    [](sqlite3_file* f, int deleteFlag) {
      return counting(f)->real()->pMethods->xShmUnmap(counting(f)->real(), deleteFlag);
    },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return counting(f)->real()->pMethods->xFetch(counting(f)->real(), o, n, p);
    },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return counting(f)->real()->pMethods->xUnfetch(counting(f)->real(), o, p);
    },
};

int countingOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* c = counting(f);
  c->base.pMethods = nullptr;
  c->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = systemVfs->xOpen(systemVfs, name, c->real(), flags, outFlags);
  if (c->real()->pMethods) c->base.pMethods = &countingMethods;
  return rc;
}

// Every row written is on the disk when Add returns: each commit syncs the log it went to. Many builds
// of SQLite sync a WAL journal only at its checkpoints (a power loss takes the rows since); every
// connection here starts so, whatever this build's own default.
int syncAtCheckpointsOnly(sqlite3* db, const char**, const sqlite3_api_routines*) {
  return sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

// The counting VFS as every connection's while it lives.
struct CountingVfs {
  sqlite3_vfs vfs{};
  CountingVfs() {
    systemVfs = sqlite3_vfs_find(nullptr);
    vfs = *systemVfs;
    vfs.zName = "quennick-counting";
    vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + systemVfs->szOsFile;
    vfs.xOpen = countingOpen;
    EXPECT_EQ(sqlite3_vfs_register(&vfs, /*makeDflt=*/1), SQLITE_OK);
  }
  ~CountingVfs() {
    sqlite3_vfs_register(systemVfs, 1);
    sqlite3_vfs_unregister(&vfs);
  }
};

TEST(JournalSyncs, EveryCommitIsSyncedToTheDisk) {
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(syncAtCheckpointsOnly)), SQLITE_OK);
  CountingVfs counted;
  JournalFolder dir;
  {
    auto j = Journal::Open(dir.path + "/journal.sqlite3");
    ASSERT_TRUE(j) << j.error().Text();
    for (int commit = 1; commit <= 3; ++commit) {
      const int before = walSyncs;
      ASSERT_TRUE(j->Add(row("/dev/ttyUSB" + std::to_string(commit))));
      EXPECT_GE(walSyncs - before, 1) << "commit " << commit;
    }
  }
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(syncAtCheckpointsOnly));
}

// A journal being made while another writer holds its lock (stations started together): SQLite
// refuses the switch to WAL at once rather than waiting, and the opening tries again until the lock
// is given back. The other writer lets go only once the switch has been refused, whatever the load.
TEST(JournalOpening, AWriterHoldingTheLockAcrossTheWalSwitchIsWaitedFor) {
  CountingVfs counted;
  JournalFolder dir;
  const std::string path = dir.path + "/journal.sqlite3";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  locksRefused = 0;
  std::optional<core::Result<Journal>> opened;
  std::thread opener([&] { opened.emplace(Journal::Open(path)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (locksRefused == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(locksRefused, 0);
  EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  opener.join();
  sqlite3_close(holder);
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().Text() : "");
  EXPECT_TRUE((*opened)->Add(row("/dev/ttyUSB0")));
}

}  // namespace
}  // namespace quennick::records
