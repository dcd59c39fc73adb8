#pragma once
// A throwaway PostgreSQL server for the records' tests: initdb and pg_ctl run as `nobody` (the server
// refuses root) in a folder of its own, listening on a Unix socket there and nowhere else. Its
// superuser, "quennick", logs in with a password; Sql runs statements as it, as an administrator
// would with psql.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quennick::test_support {

class PgServer {
 public:
  static constexpr const char* Bin = "/usr/lib/postgresql/15/bin/";
  static constexpr const char* Password = "pw-7Zq!s3cret";

  PgServer() {
    char tmpl[] = "/tmp/qpgXXXXXX";  // short: a socket's path has a length limit
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/pw") << Password << "\n";
    ok_ = ::chown(dir_.c_str(), 65534, 65534) == 0 && ::chown((dir_ + "/pw").c_str(), 65534, 65534) == 0;
    ok_ = ok_ && run({std::string(Bin) + "initdb", "-D", dir_ + "/data", "-U", "quennick", "--pwfile=" + dir_ + "/pw",
                      "--auth=scram-sha-256", "-N", "--no-instructions", "-E", "UTF8", "--locale=C"}) == 0;
    if (!ok_) std::fprintf(stderr, "initdb failed: %s\n", log().c_str());
    ok_ = ok_ && Start();
  }
  ~PgServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  bool Ok() const { return ok_; }

  bool Start() {
    const bool started = run({std::string(Bin) + "pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-o",
                              "-k " + dir_ + " -c listen_addresses='' -c fsync=off", "start"}) == 0;
    if (!started) std::fprintf(stderr, "pg_ctl start failed: %s\n", log().c_str());
    return started;
  }
  // At once, as a crash or a pulled cable would leave it.
  void Stop() { run({std::string(Bin) + "pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}); }

  // The URL of the database, with the right password or another.
  std::string Url(const std::string& password = Password, const std::string& db = "postgres") const {
    return "postgresql://quennick:" + password + "@/" + db + "?host=" + dir_;
  }

  // Runs SQL (or, with a path starting "-f ", a file) as the superuser in `db` through psql, stopping
  // at the first error; psql's output (unaligned, tuples only) and its exit status.
  std::pair<int, std::string> Sql(const std::string& sql, const std::string& db = "postgres") const {
    const std::string out = dir_ + "/sql.out";
    std::vector<std::string> args = {
        std::string(Bin) + "psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-U", "quennick", "-d", db};
    if (sql.starts_with("-f ")) {
      args.insert(args.end(), {"-f", sql.substr(3)});
    } else {
      args.insert(args.end(), {"-c", sql});
    }
    const int status = run(args, out);
    std::ifstream f(out);
    std::string text(std::istreambuf_iterator<char>(f), {});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return {status, text};
  }
  const std::string& Dir() const { return dir_; }
  std::string log() const {
    std::string text;
    for (const char* name : {"/tool.log", "/log"}) {
      std::ifstream f(dir_ + name);
      text += std::string(std::istreambuf_iterator<char>(f), {});
    }
    return text;
  }

 private:
  // Runs a server program as `nobody` from the server's folder, its output into `out` (the tools' log
  // when empty); its exit status.
  int run(std::vector<std::string> args, const std::string& out = "") const {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);  // the child's reopened streams must not write the parent's buffers again
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::chdir(dir_.c_str()) != 0) ::_exit(126);
      ::setenv("LC_ALL", "C", 1);
      ::setenv("HOME", dir_.c_str(), 1);
      ::setenv("PGPASSWORD", Password, 1);
      const std::string log = dir_ + "/tool.log";
      if (!std::freopen(out.empty() ? log.c_str() : out.c_str(), out.empty() ? "a" : "w", stdout) ||
          !std::freopen(log.c_str(), "a", stderr))
        ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string dir_;
  bool ok_ = false;
};

}  // namespace quennick::test_support
