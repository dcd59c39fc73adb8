// The station's journal end to end: one row per attempt whatever runs at once, the row's fields, the
// history by MAC, and a journal that cannot be opened stopping the run before any port is touched.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "records/journal.h"

#include "records_support.h"

namespace quennick::e2e {
namespace {

// Two processes of four ports each, at once, into the default journal: eight rows, one per attempt,
// each with its own id; a receiver that is no ESP32 leaves a failed row without a MAC.
TEST(Journal, ParallelPortsAndProcessesLeaveOneRowPerAttempt) {
  TempDir dir;
  const auto file = appImage(dir);
  Sims first = startSims(4, 0), second = startSims(3, 4);
  devsim::Options s2;
  s2.chipMagic = devsim::ESP32_S2_MAGIC;
  auto other = devsim::Simulator::Start(s2);
  ASSERT_TRUE(other);
  second.push_back(std::move(*other));

  TempDir dir2;  // the second process's output files; its journal is the first's
  auto a = FlashArgs(first, file),
       b = FlashArgs(second, file, {"--records-db", dir.File("state/quennick/flash-records.sqlite3")});
  const auto pa = SpawnProgram(dir, a), pb = SpawnProgram(dir2, b);
  const auto oa = WaitProgram(pa), ob = WaitProgram(pb);
  EXPECT_EQ(oa.status, 0) << oa.out << oa.err;
  EXPECT_EQ(ob.status, 1) << ob.out << ob.err;
  EXPECT_TRUE(std::filesystem::exists(dir.File("state/quennick/flash-records.sqlite3")));

  const auto rows = history(dir, {});
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(ids(rows).size(), 8u);
  std::set<std::string> ports;
  for (const auto& r : rows) ports.insert(r["port"].get<std::string>());
  EXPECT_EQ(ports.size(), 8u);
  for (const auto& r : rows) {
    const bool s2Port = r["port"] == second.back()->PortPath();
    EXPECT_EQ(r["result"], s2Port ? "failed" : "flashed") << r.dump();
    EXPECT_EQ(r["mac"].is_null(), s2Port) << r.dump();
    EXPECT_EQ(r["error"].is_null(), !s2Port) << r.dump();
    EXPECT_EQ(r["project"], "quennick-receiver");
    EXPECT_EQ(r["firmware_version"], "2.4.1");
    EXPECT_EQ(r["file_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(r["bytes"], MinImage);
    EXPECT_EQ(r["program"], "quennick-flash");
    EXPECT_EQ(r["sent"], false);
    if (s2Port) {
      EXPECT_TRUE(r["start_verdict"].is_null()) << r.dump();  // it failed before the restart
    } else {
      EXPECT_EQ(r["start_verdict"], "started") << r.dump();
    }
  }

  // By MAC, in any spelling: that receiver's row alone.
  const auto one = history(dir, {"--mac", "24-0A-C4-00-00-05"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["port"], second[1]->PortPath());
  EXPECT_EQ(history(dir, {"--limit", "3"}).size(), 3u);
}

// A journal that cannot be opened ends the run (exit 2) before any port is opened, naming the path,
// the reason and the ways out; --no-records then flashes.
TEST(Journal, UnopenableJournalStopsBeforeAnyPort) {
  TempDir dir;
  const auto file = appImage(dir);
  std::ofstream(dir.File("plain")) << "x";
  std::filesystem::create_directories(dir.File("folder.sqlite3"));
  sqlite(dir.File("newer.sqlite3"), "PRAGMA user_version = 7");
  std::ofstream(dir.File("garbage.sqlite3")) << std::string(4096, 'g');
  const struct {
    std::string path, reason;
  } cases[] = {
      {dir.File("plain/records.sqlite3"), "cannot make the folder " + dir.File("plain") + ": not a directory"},
      {dir.File("folder.sqlite3"), "it is a folder"},
      {dir.File("newer.sqlite3"), "written by a newer program (journal version 7, this program reads up to 2)"},
      {dir.File("garbage.sqlite3"), "file is not a database"},
  };
  Sims sims = startSims(1);
  for (const auto& c : cases) {
    const auto o = RunProgram(dir, FlashArgs(sims, file, {"--records-db", c.path}));
    EXPECT_EQ(o.status, 2) << c.path << o.out << o.err;
    EXPECT_EQ(o.err, "quennick-flash: cannot open the record journal " + c.path + ": " + c.reason +
                         "\nName another file with --records-db PATH, or flash without a record with --no-records.\n");
    EXPECT_EQ(sims[0]->GetStats().requests, 0) << c.path;
  }
  const auto o = RunProgram(dir, FlashArgs(sims, file, {"--no-records", "--records-db", cases[0].path}));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
}

// Where the journal cannot be, said in the system's words and in which folder: one this user may not
// make, one they may not write in, one they may not even look into, another user's file; and a disk
// with no room left.
TEST(Journal, WhyTheJournalCannotBeOpenedIsSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  const auto file = appImage(dir);
  const auto folder = [&](const std::string& name, mode_t mode) {
    std::filesystem::create_directories(dir.File(name));
    ::chmod(dir.File(name).c_str(), mode);
  };
  folder("locked", 0755);
  folder("private/inside", 0755);
  ::chmod(dir.File("private").c_str(), 0700);
  folder("shared", 0777);
  sqlite(dir.File("shared/root.sqlite3"), "PRAGMA user_version = 0");
  ::chmod(dir.File("shared/root.sqlite3").c_str(), 0644);
  const std::string wayOut =
      "\nName another file with --records-db PATH, or flash without a record with --no-records.\n";
  const struct {
    std::string path, reason;
  } cases[] = {
      {dir.File("locked/new/records.sqlite3"),
       "cannot make the folder " + dir.File("locked/new") + ": permission denied"},
      {dir.File("locked/records.sqlite3"),
       "cannot make a file in the folder " + dir.File("locked") + ": permission denied"},
      {dir.File("private/inside/records.sqlite3"),
       "cannot reach the folder " + dir.File("private/inside") + ": permission denied"},
      {dir.File("shared/root.sqlite3"), "cannot write to it: permission denied"},
  };
  Sims sims = startSims(1);
  for (const auto& c : cases) {
    const auto o = RunProgram(dir, FlashArgs(sims, file, {"--records-db", c.path}), /*asNobody=*/true);
    EXPECT_EQ(o.status, 2) << c.path << o.out << o.err;
    EXPECT_EQ(o.err, "quennick-flash: cannot open the record journal " + c.path + ": " + c.reason + wayOut);
  }

  // A disk with no room: a small file system of its own, filled, in a mount namespace of the program's.
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
  const auto full = dir.File("full");
  std::filesystem::create_directories(full);
  std::string command = "mount -t tmpfs -o size=64k tmpfs " + full + " && (cat /dev/zero > " + full +
                        "/filler 2>/dev/null; true) && exec";
  for (const auto& a : FlashArgs(sims, file, {"--records-db", full + "/records.sqlite3"})) command += " '" + a + "'";
  const auto o = RunProgram(dir, {"/usr/bin/unshare", "-m", "/bin/sh", "-c", command});
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_EQ(o.err, "quennick-flash: cannot open the record journal " + full +
                       "/records.sqlite3: the disk is full\nMake room on its disk, name another file with "
                       "--records-db PATH, or flash without a record with --no-records.\n");
  EXPECT_EQ(sims[0]->GetStats().requests, 0);
}

// --history reads a journal its reader may not write: another user's file in a folder they may not
// write, with its newest row still in the log beside it, as text and as JSON.
TEST(Journal, HistoryReadsAJournalItsReaderMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  const auto file = appImage(dir);
  Sims sims = startSims(2);
  const std::string journal = dir.File("station/records.sqlite3");
  std::filesystem::create_directories(dir.File("station"));
  for (const auto& sim : sims) {
    const auto o = RunProgram(dir, {QUENNICK_FLASH_BIN, "--records-db", journal, sim->PortPath(), file});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
  }
  ::chmod(journal.c_str(), 0644);
  const auto read = [&](std::vector<std::string> options) {
    std::vector<std::string> args = {QUENNICK_FLASH_BIN, "--history", "--records-db", journal};
    args.insert(args.end(), options.begin(), options.end());
    return RunProgram(dir, args, /*asNobody=*/true);
  };
  auto o = read({});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Lines(o.out).size(), 2u) << o.out;
  EXPECT_TRUE(o.out.contains("  " + sims[1]->PortPath() + "  ")) << o.out;

  // A writer holding the journal open, its row in the log: read too.
  auto writer = records::Journal::Open(journal);
  ASSERT_TRUE(writer) << writer.error().Text();
  auto extra = records::NewRecord("quennick-flash", "1.0");
  ASSERT_TRUE(extra);
  extra->port = "/dev/ttyUSB-written-last";
  extra->fileName = "firmware.bin";
  extra->result = records::ResultFlashed;
  ASSERT_TRUE(writer->Add(*extra));
  o = read({"--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(Lines(o.out).size(), 3u) << o.out;
  EXPECT_EQ(nlohmann::json::parse(Lines(o.out)[0])["port"], "/dev/ttyUSB-written-last");
}

// The record options' mistakes are bad arguments (exit 2), said before anything else happens.
TEST(Journal, RecordOptionsRefuseWhatDoesNotGoTogether) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--history", "x.bin"}, "--history takes no file and no port"},
      {{"--history", "--push-records"}, "--history and --push-records go one at a time"},
      {{"--history", "--no-records"}, "--history reads the records; --no-records turns them off"},
      {{"--push-records"}, "--push-records needs a database: --records URL or QUENNICK_RECORDS_URL"},
      {{"--mac", "24:0a:c4:00:00:01", "/dev/null", "x.bin"}, "--mac and --limit go with --history"},
      {{"--history", "--mac", "24:0a:c4"}, "--mac 24:0a:c4: not a MAC (six bytes in hex, e.g. 24:0a:c4:5e:71:9b)"},
      {{"--history", "--limit", "0"}, "--limit 0: not a count of rows (a whole number from 1)"},
      {{"--history", "--records"}, "--records needs a database URL"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {QUENNICK_FLASH_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto o = RunProgram(dir, args);
    EXPECT_EQ(o.status, 2) << c.error;
    EXPECT_EQ(o.err, "quennick-flash: " + c.error + "\nTry 'quennick-flash --help' for more.\n");
  }
}

}  // namespace
}  // namespace quennick::e2e

namespace quennick::e2e {
namespace {

// A receiver that refuses the compressed write and is written plain: its row keeps why, in --json
// and in the text lines.
TEST(Journal, PlainRewriteAfterAFailedCompressedWriteIsKept) {
  TempDir dir;
  test_support::ImageSpec spec;
  spec.size = MinImage;
  spec.likeFirmware = true;
  spec.project = "quennick-receiver";
  spec.version = "2.4.1";
  const auto file = dir.File("firmware.bin");
  ASSERT_TRUE(test_support::WriteFirmwareImage(file, spec));
  devsim::Options refusing;
  refusing.faults.failCommand = devsim::OP_FLASH_DEFL_DATA;
  refusing.faults.error = devsim::ERR_DEFLATE;
  Sims sims = startSims(1, 0, refusing);
  auto o = RunProgram(dir, FlashArgs(sims, file));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const auto rows = history(dir, {});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0]["plain_after"].is_string()) << rows[0].dump();
  const std::string why = rows[0]["plain_after"];
  EXPECT_TRUE(why.ends_with("command failed: status=0x01, error=0x0b")) << why;
  o = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history"});
  EXPECT_TRUE(o.out.contains("  flashed  ")) << o.out;
  EXPECT_TRUE(o.out.contains("  plain write after a compressed one failed: " + why + "\n")) << o.out;
}

// Processes that open a new journal at the same moment (stations started together) all open it:
// none is told "database is locked" for meeting another in the journal's making. Whether they meet
// depends on the machine's load; JournalOpening.AWriterHoldingTheLockAcrossTheWalSwitchIsWaitedFor
// (records_tests) makes the meeting happen on purpose.
TEST(Journal, ProcessesOpeningANewJournalAtOnceAllOpenIt) {
  TempDir dir;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.File("new-" + std::to_string(round) + ".sqlite3");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // all start as the pipe closes
        auto journal = records::Journal::Open(path);
        if (!journal) std::fprintf(stderr, "%s\n", journal.error().Text().c_str());
        ::_exit(journal ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t pid : children) {
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
  }
}

// A journal of the first layout (one "sent" mark for every database): its rows are kept, read with
// the later columns empty, and go once more to the next database named.
TEST(Journal, FirstLayoutJournalIsBroughtUpToDate) {
  TempDir dir;
  const std::string path = dir.File("old.sqlite3");
  sqlite(path,
         "CREATE TABLE records (id TEXT PRIMARY KEY NOT NULL, recorded_at TEXT NOT NULL, station TEXT NOT NULL,"
         " program TEXT NOT NULL, program_version TEXT NOT NULL, port TEXT NOT NULL, mac TEXT, chip TEXT,"
         " file_name TEXT NOT NULL, file_sha256 TEXT, file_md5 TEXT, project TEXT, firmware_version TEXT,"
         " bytes INTEGER NOT NULL, wire_bytes INTEGER, result TEXT NOT NULL, error TEXT, start_verdict TEXT,"
         " seconds REAL NOT NULL, attempt INTEGER NOT NULL, sent INTEGER NOT NULL DEFAULT 0);"
         "CREATE INDEX records_unsent ON records(sent) WHERE sent = 0;"
         "INSERT INTO records VALUES ('00000000-0000-4000-8000-000000000001', '2026-01-01T00:00:00.000Z', 's', "
         "'quennick-flash', '1.0', '/dev/ttyUSB0', NULL, NULL, 'fw.bin', NULL, NULL, NULL, NULL, 838860, NULL, "
         "'failed', 'x', NULL, 1.5, 1, 1);"
         "PRAGMA user_version = 1;");
  const auto rows = history(dir, {"--records-db", path});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["result"], "failed");
  EXPECT_TRUE(rows[0]["plain_after"].is_null());
  EXPECT_EQ(rows[0]["sent"], false);  // which database took it is not known: it goes again
  // --json's keys, in the order it has always printed them.
  const auto o = RunProgram(dir, {QUENNICK_FLASH_BIN, "--history", "--json", "--records-db", path});
  ASSERT_EQ(Lines(o.out).size(), 1u) << o.out << o.err;
  const auto shown = nlohmann::ordered_json::parse(Lines(o.out)[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : shown.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "recorded_at",
                                            "station",
                                            "program",
                                            "program_version",
                                            "port",
                                            "mac",
                                            "chip",
                                            "file_name",
                                            "file_sha256",
                                            "file_md5",
                                            "project",
                                            "firmware_version",
                                            "bytes",
                                            "wire_bytes",
                                            "result",
                                            "error",
                                            "start_verdict",
                                            "seconds",
                                            "attempt",
                                            "plain_after",
                                            "before_project",
                                            "before_version",
                                            "before_build",
                                            "sent",
                                            "set_aside"}));
}

}  // namespace
}  // namespace quennick::e2e

namespace quennick::e2e {
namespace {

// The journal and its write-ahead log are the station's own (0600) in a folder anyone may read; a
// system that gives no random numbers makes the row's id an error, not a wait for ever.
TEST(Journal, PrivateFilesAndNoRandomNumbersIsAnError) {
  TempDir dir;
  ::chmod(dir.File("").c_str(), 0755);
  const mode_t was = ::umask(022);
  const std::string path = dir.File("journal.sqlite3");
  {
    auto journal = records::Journal::Open(path);
    ASSERT_TRUE(journal) << journal.error().Text();
    auto row = records::NewRecord("quennick-flash", "1.0");
    ASSERT_TRUE(row);
    row->port = "/dev/ttyUSB0";
    row->fileName = "fw.bin";
    row->result = records::ResultFlashed;
    ASSERT_TRUE(journal->Add(*row));
    for (const auto& f : {path, path + "-wal"}) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
  ::umask(was);

  // A child whose getrandom fails (a seccomp filter answers ENOSYS) asks for an id.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(3);
    const auto id = records::NewUuid();
    ::_exit(!id && id.error().Text() == "no random numbers for the record's id: Function not implemented" ? 0 : 1);
  }
  int st = 0;
  const bool ended = PollUntil([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(5));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  EXPECT_TRUE(ended) << "the id was waited for";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
}  // namespace quennick::e2e
