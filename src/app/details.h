#pragma once
// What a support desk asks about an upload attempt, as data the attempt itself learnt (never read
// back out of its log), and the text "Copy details" puts on the clipboard.
#include <optional>
#include <string>

#include "app/version_change.h"

namespace quennick::app {

struct AttemptFacts {
  std::string port;
  // The firmware the attempt read: its file's name as chosen, and, once read, the bytes' SHA-256 and
  // the project and version of the application's description (none without one).
  std::string file;
  std::string sha256;
  std::optional<std::string> project, version;
  // The receiver, once identified: its chip and factory MAC.
  std::string chip, mac;
  // What it ran before the upload and what it started after, as named for people ("quennick-receiver
  // 2.4.1", "did not start: <its line>"); empty when nothing was heard.
  std::string before, after;
  // The same as data: the completion screen names the change from them.
  ReceiverFacts receiver;
};

struct AppState;

// The button on the failure and completion screens, before and after it copied the details.
inline constexpr const char* CopyDetailsLabel = "Copy details";
inline constexpr const char* DetailsCopiedLabel = "✓ Details copied";

// The details of the attempt shown: the program and its version, the outcome, the port, the file,
// the receiver, then the log as shown. A fact not known reads "-". Ends in a newline.
std::string SupportDetails(const AppState& state);

}  // namespace quennick::app
