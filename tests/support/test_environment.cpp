// Linked into every test program: the simulated receivers start at once (their lines as EN rises,
// without a start-up time), the uploads take the application's information block alone (no
// second of listening after it) and do not listen before the loader for what the receiver ran, so
// the many uploads that are not about the start spend no time on it. A test about what the receiver
// ran asks for it (UploadOptions::beforeWindow, --before-wait). A test about the start asks for real starts (RealStarts
// in real_starts.h); a variable already set by whoever runs the tests is left as it is.
#include <cstdlib>

namespace {

const bool environmentSet = [] {
  ::setenv("QUENNICK_DEVSIM_INSTANT_START", "1", 0);
  ::setenv("QUENNICK_START_SETTLE", "0", 0);
  ::setenv("QUENNICK_BEFORE_WAIT", "0", 0);
  return true;
}();

}  // namespace
