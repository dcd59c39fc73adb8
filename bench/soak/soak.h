#pragma once
// The soak with faults: uploads as quennick-flash makes them (the driver on a thread per port, a port
// and a clock that a Ctrl-C could stop) against simulated receivers whose faults are drawn at random
// from a seed. Every attempt is judged against the fault its receiver drew for it; descriptors,
// threads and memory are measured between uploads. Shared by the benchmark (1,000 uploads) and the
// suite's short form.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quennick::soak {

struct Options {
  int uploads = 1000;  // in all, over every port
  int ports = 4;
  double rate = 0.25;  // the share of attempts that meet a fault
  std::uint64_t seed = 1;
  // After these many uploads (every port between two attempts) the figures are taken.
  std::vector<int> checkpoints = {1, 3, 10, 100, 1000};
  // Each attempt's line as it ends, when set (from the ports' threads, one line at a time).
  std::function<void(const std::string&)> progress;
};

struct Figures {
  int uploads = 0;
  long fds = 0;      // open descriptors, less the one that lists them
  long holders = 0;  // of which another opener's hold of a receiver's line (a chaos fault)
  long threads = 0;
  long rssKb = 0;
  long heapKb = 0;   // what malloc holds from the system, in every arena
  long inUseKb = 0;  // of which in use
  int arenas = 0;    // malloc's arenas
};

struct Report {
  int uploads = 0, successes = 0, failures = 0;
  std::map<std::string, int> failuresByKind;  // the fault that made each failure
  std::map<std::string, int> passedThrough;   // faults that struck and were come through (garbage), or
                                              // did not strike at all
  int recoveries = 0;                         // a clean attempt after a failure on its port, succeeded
  std::vector<std::string> wrong;             // every wrong result, described; must stay empty
  std::vector<Figures> figures;
  std::vector<std::uint64_t> portSeeds;  // each receiver's chaos seed
  double seconds = 0;
};

// The seed of port `index`'s receiver in a soak of `seed`.
std::uint64_t PortSeed(std::uint64_t seed, int index);

Report Run(const Options& options);

// The report as the benchmark prints it.
std::string Format(const Options& options, const Report& report);

}  // namespace quennick::soak
