#pragma once
// What the receiver ran before an upload and runs after it, in words for the screens.
#include <optional>
#include <string>

namespace quennick::app {

// An application as it names itself: the project and version of its description (either may be
// empty), and its build where known ("Nov 30 2026 10:12:40, ELF e160c722f").
struct Application {
  std::string project, version, build;
};

// What an upload learnt of the receiver's firmware, as data.
struct ReceiverFacts {
  // Before the upload: what it was heard running, or its own line when it did not start; neither
  // when nothing telling was heard or it was not listened to.
  std::optional<Application> before;
  std::string beforeFailure;
  std::optional<Application> written;  // the firmware the upload took, once it took one
  std::optional<Application> after;    // what it was heard starting after the restart
};

// "quennick-receiver 2.3.0" as the application names itself; "(unnamed)" for a project without a
// name.
std::string ApplicationText(const Application& a);

// The change the upload made, for the completion screen: "quennick-receiver 2.3.0 → 2.4.1", the
// project said once when it is the same on both sides. What is not known says so: "unknown" for a
// receiver that said nothing telling before the upload, "did not start" for one heard failing, and the
// firmware written with "(start not seen)" when its start after the restart was not heard. Empty when
// nothing is known at all.
std::string VersionChange(const ReceiverFacts& facts);

}  // namespace quennick::app
