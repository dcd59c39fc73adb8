// Linked into every test program: the simulated receivers start at once (their lines as EN rises,
// without a start-up time) and the uploads take the application's information block alone (no
// second of listening after it), so the many uploads that are not about the start spend no time on
// it. A test about the start asks for real starts (RealStarts in real_starts.h); a variable already
// set by whoever runs the tests is left as it is.
#include <cstdlib>

namespace {

const bool environmentSet = [] {
  ::setenv("QUENNICK_DEVSIM_INSTANT_START", "1", 0);
  ::setenv("QUENNICK_START_SETTLE", "0", 0);
  return true;
}();

}  // namespace
