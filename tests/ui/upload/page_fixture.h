#pragma once
// The upload page in the headless harness, laid out as the frame loop lays it out while the upload
// screen is current, with a window whose frame requests are counted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/app_state.h"
#include "pages/upload.h"
#include "scripted_driver.h"
#include "ui/headless.h"
#include "ui/theme.h"

namespace quennick::testing {

class UploadPageTest : public ::testing::Test {
 protected:
  UploadPageTest() : win(keepAlive()), state(app::NewAppState(&win.window, "1.0")), page(pages::NewUploadPage()) {
    state.CurrentScreen = app::ScreenUpload;
    state.SelectedPort = "/dev/ttyUSB0";
    state.FirmwarePath = "/tmp/firmware.bin";
    state.FileValid = true;
  }

  // One frame: the upload page while its screen is current; any other screen is left blank.
  void Frame() {
    h.Frame([&](ui::Context& gtx) {
      if (state.CurrentScreen == app::ScreenUpload) page->Layout(gtx, theme, state);
    });
  }

  // Frames until `done` holds, each drawn when a frame is requested (or after a short wait), as the
  // window does; false when the deadline passes first.
  bool FramesUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t seen = win.Requests();
    while (std::chrono::steady_clock::now() < deadline) {
      Frame();
      if (done()) return true;
      win.WaitBeyond(seen, std::chrono::milliseconds(20));
      seen = win.Requests();
    }
    return false;
  }
  bool UntilSettled() {
    return FramesUntil([&] { return !state.Uploading; });
  }

  // Clicks the last line drawn that reads `text`: the buttons come after the log, whose wrapped lines
  // may read "Retry" too.
  void ClickText(const char* text) {
    std::optional<ui::RectF> r;
    for (const auto& op : h.Ops())
      if (op.kind == ui::OpKind::Text && op.text == text) r = op.rect;
    ASSERT_TRUE(r) << "no \"" << text << "\" on screen";
    h.Click(*r);
  }

  ui::Headless h{{800, 600}};
  const ui::Theme theme;
  CountingWindow& win;
  app::AppState state;
  std::unique_ptr<pages::UploadPage> page;

 private:
  // A worker may still request a frame after the test has seen its final message: the window it
  // holds outlives every test, as the real window outlives every worker.
  static CountingWindow& keepAlive() {
    static auto* windows = new std::vector<std::unique_ptr<CountingWindow>>();
    windows->push_back(std::make_unique<CountingWindow>());
    return *windows->back();
  }
};

}  // namespace quennick::testing
