#include "pages/configuration.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include "ports/ports.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/layout.h"

namespace quennick::pages {
namespace {

using namespace ui;

// "Next >" while the user may not go on yet: a hint only, the button still takes clicks.
const Color NextWaitingFill = Rgb(0x646464);
const Color NextWaitingText = Rgb(0xB4B4B4);
const Color EditorFill = Rgb(0xCFCFCF);
const Color EditorBorder = Rgb(0x000000);

Widget Gap() {
  return [](Context& c) { return Dimensions{c.Constraints.Min}; };
}

}  // namespace

std::unique_ptr<ConfigurationPage> NewConfigurationPage() { return std::make_unique<ConfigurationPage>(); }

void ConfigurationPage::refreshPorts(app::AppState& state) { listPorts(state, {}); }

void ConfigurationPage::listPorts(app::AppState& state, const std::vector<std::string>& appeared) {
  const bool first = !portsListed_;
  portsListed_ = true;
  auto ports = ports::GetAvailablePorts(portRoots);
  if (!ports) {
    // The entry only says there is no port; with AvailablePorts empty, choosing it changes nothing.
    // Whatever was chosen is gone with the list.
    state.AvailablePorts.clear();
    state.SelectedPort.clear();
    portDropdown.Options = {"No ports found"};
    portDropdown.Selected = -1;
    return;
  }
  const std::vector<std::string> before = std::exchange(state.AvailablePorts, *ports);
  portDropdown.Options = std::move(*ports);
  // The port the user chose, by its name: a port that moved in the list stays chosen, and a port that
  // took the place of one unplugged never is.
  const auto& listed = state.AvailablePorts;
  const auto at = std::ranges::find(listed, state.SelectedPort);
  if (!state.SelectedPort.empty() && at != listed.end()) {
    portDropdown.Selected = int(at - listed.begin());
    return;
  }
  state.SelectedPort.clear();
  portDropdown.Selected = -1;
  // Nothing chosen: the first listing takes the first port; later, the first port that has just come
  // (a receiver plugged in). A port that was there already may be another board on the bench: the
  // user picks it.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const bool came = std::ranges::find(before, listed[i]) == before.end() ||
                      std::ranges::find(appeared, listed[i]) != appeared.end();
    if (first || came) {
      state.SelectedPort = listed[i];
      portDropdown.Selected = int(i);
      return;
    }
  }
}

void ConfigurationPage::followPlug(app::AppState& state) {
  if (!portFollower || portDropdown.isOpen) return;
  auto news = portFollower->Take();
  if (!news) return;
  std::vector<std::string> appeared;
  for (const auto& change : *news)
    if (change.kind == ports::PortChange::Appeared) appeared.push_back(change.path);
  listPorts(state, appeared);
}

Dimensions ConfigurationPage::Layout(Context& gtx, const Theme& th, app::AppState& state) {
  takeInput(gtx, state);
  // Drawing. "Next >" has its normal look exactly when the user may go on from this screen; the
  // screen may already have changed above, and this frame still shows the page as it stood.
  const bool ready = state.canUpload();
  // One column filling the window, the navigation row pushed to the bottom.
  Context page = gtx.With(Constraints::Exact(gtx.Constraints.Max));
  const Dimensions dims = Column(
      page, {Rigid([&](Context& c) { return header(c, th); }), Rigid([&](Context& c) { return portSection(c, th); }),
             Rigid([&](Context& c) { return fileSection(c, th, state); }),
             Rigid([&](Context& c) { return status(c, th, ready); }), Flexed(1, Gap()),
             Rigid([&](Context& c) { return navigation(c, th, ready); })});
  // News held back while the list was open, and the list closed in this frame: one more frame shows it.
  if (!portDropdown.isOpen && portFollower && portFollower->Pending()) state.RequestFrame();
  return dims;
}

void ConfigurationPage::takeInput(Context& gtx, app::AppState& state) {
  // 1. The one-time work of the first layout: the ports, then the newest firmware file.
  if (!initialized) {
    initialized = true;
    // Watched before they are listed, so that nothing plugged in between is missed.
    if (followPorts) {
      auto follower = PortFollower::Start(portRoots, state.Window);
      if (follower)
        portFollower = std::move(*follower);
      else
        std::fprintf(stderr, "quennick-uploader: the port list follows no plug (\"Refresh\" lists it again): %s\n",
                     follower.error().Text().c_str());
    }
    refreshPorts(state);
    auto chosen = workDir.empty() ? autoSelectBinFile(state) : autoSelectBinFile(state, workDir);
    if (chosen) fileEditor.SetText(*chosen);
  }
  // Back from an upload attempt: the file may have been cut or replaced since it was judged.
  if (std::exchange(state.JudgeFileAgain, false)) validateFile(state);
  // Receivers plugged in or pulled out since the last frame. A chosen port pulled out greys "Next >":
  // the keyboard focus left there would sit on a button that does nothing, so it goes to the port
  // list, where the next step is.
  const bool hadPort = !state.SelectedPort.empty();
  followPlug(state);
  if (hadPort && state.SelectedPort.empty() && nextBtn.focused) portDropdown.triggerBtn.wantFocus = true;
  // 2. A path handed over by the file chooser.
  if (auto path = pendingPath.Take()) {
    fileEditor.SetText(*path);
    state.FirmwarePath = *path;
    validateFile(state);
  }
  // 3.-6. The buttons.
  if (backBtn.Clicked()) state.GoBack();
  if (nextBtn.Clicked() && state.CanGoNext()) state.GoNext();
  if (refreshBtn.Clicked()) refreshPorts(state);
  if (browseBtn.Clicked()) std::thread(openFileBrowser, std::ref(pendingPath), state.Window).detach();
  // 7. The dropdown's choice, when it names one of the ports.
  const int sel = portDropdown.Selected;
  if (sel >= 0 && std::size_t(sel) < state.AvailablePorts.size())
    state.SelectedPort = state.AvailablePorts[std::size_t(sel)];
  // 8. Every edit judges the path afresh; Return (submit) does nothing.
  for (ui::EditorEvent ev : fileEditor.TakeEvents()) {
    if (ev != ui::EditorEvent::Change) continue;
    state.FirmwarePath = fileEditor.text;
    validateFile(state);
  }

  // The keyboard focus of a screen that appears: the port list while it is open, "Next >" when the user
  // may go on, otherwise the first control that needs input.
  if (gtx.Appeared) {
    if (portDropdown.isOpen)
      portDropdown.triggerBtn.wantFocus = true;  // the open list keeps the keyboard
    else if (state.canUpload())
      nextBtn.wantFocus = true;
    else if (state.SelectedPort.empty())
      portDropdown.triggerBtn.wantFocus = true;
    else
      fileEditor.wantFocus = true;
  }
}

Dimensions ConfigurationPage::header(Context& c, const Theme& th) {
  return Inset::Uniform(16).Layout(c, [&](Context& c2) {
    return CenterH(
        c2, [&](Context& c3) { return Label(c3, {.sizeSp = th.TextSize * 1.5f, .color = th.Fg}, "Upload Firmware"); });
  });
}

// A titled section's row: a flexed field and a button 8 dp to its right.
Dimensions ConfigurationPage::fieldRow(Context& c, const Theme& th, const Widget& field, Clickable& btn,
                                       const char* text) {
  return Flex{Axis::Horizontal, Spacing::End, Alignment::Start}.Layout(
      c, {Flexed(1, field), Rigid([&](Context& c2) {
            return Inset{0, 0, 0, 8}.Layout(c2, [&](Context& c3) { return Button(c3, btn, StandardButton(th, text)); });
          })});
}

Dimensions ConfigurationPage::portSection(Context& c, const Theme& th) {
  const LabelStyle body{.sizeSp = th.TextSize, .color = th.Fg};
  return Inset::Uniform(16).Layout(c, [&](Context& c2) {
    return Column(c2, {
                          Rigid([&](Context& k) { return Label(k, body, "Serial Port"); }),
                          Rigid([](Context& k) { return Spacer(k, 0, 8); }),
                          Rigid([&](Context& k) {
                            return fieldRow(
                                k, th, [&](Context& f) { return portDropdown.Layout(f, th); }, refreshBtn, "Refresh");
                          }),
                      });
  });
}

// The editor in a #CFCFCF box with a one-pixel black border, the same look as the dropdown's trigger.
Dimensions ConfigurationPage::editorBox(Context& c, const Theme& th) {
  fileEditor.style = {.sizeSp = th.TextSize,
                      .color = th.Fg,
                      .hint = "Path to firmware.bin file",
                      .hintColor = MulAlpha(th.Fg, 0xBB),
                      .selectionColor = MulAlpha(th.ContrastBg, 0x60)};
  auto back = [](Context& k) {
    const Size s = k.Constraints.Min;
    const float w = float(s.x), h = float(s.y);
    Fill(*k.Ops, {0, 0, w, h}, EditorBorder);
    Fill(*k.Ops, {1, 1, w - 1, h - 1}, EditorFill);
    return Dimensions{s};
  };
  auto front = [&](Context& k) {
    return Inset::Uniform(8).Layout(k, [&](Context& k2) { return Editor(k2, fileEditor); });
  };
  const Dimensions box = Stack(c, {Expanded(back), Stacked(front)});
  if (fileEditor.active) FocusRing(c, {0, 0, float(box.size.x), float(box.size.y)});
  return box;
}

Dimensions ConfigurationPage::fileSection(Context& c, const Theme& th, const app::AppState& state) {
  const LabelStyle body{.sizeSp = th.TextSize, .color = th.Fg};
  return Inset::Uniform(16).Layout(c, [&](Context& c2) {
    return Column(c2, {
                          Rigid([&](Context& k) { return Label(k, body, "Firmware File"); }),
                          Rigid([](Context& k) { return Spacer(k, 0, 8); }),
                          Rigid([&](Context& k) {
                            return fieldRow(
                                k, th, [&](Context& e) { return editorBox(e, th); }, browseBtn, "Browse...");
                          }),
                          Rigid([](Context& k) { return Spacer(k, 0, 4); }),
                          Rigid([&](Context& k) {
                            if (state.ValidationMsg.empty()) return Dimensions{};
                            return Label(k, {.sizeSp = th.TextSize * 0.875f, .color = th.Fg}, state.ValidationMsg);
                          }),
                          // What the valid file holds, so that one release is not taken for another.
                          Rigid([&](Context& k) {
                            if (state.FileHeadline.empty()) return Dimensions{};
                            return Inset{2, 0, 0, 0}.Layout(k, [&](Context& k2) {
                              return Label(k2, {.sizeSp = th.TextSize * 0.875f, .color = th.Fg}, state.FileHeadline);
                            });
                          }),
                      });
  });
}

Dimensions ConfigurationPage::status(Context& c, const Theme& th, bool ready) {
  if (!ready) return Dimensions{};
  return Inset::Uniform(16).Layout(
      c, [&](Context& c2) { return Label(c2, {.sizeSp = th.TextSize, .color = th.Fg}, "Status: Ready to upload"); });
}

Dimensions ConfigurationPage::navigation(Context& c, const Theme& th, bool ready) {
  ButtonStyle next = StandardButton(th, "Next >");
  if (!ready) {
    next.background = NextWaitingFill;
    next.color = NextWaitingText;
  }
  return Inset::Uniform(16).Layout(c, [&](Context& c2) {
    return Flex{Axis::Horizontal, Spacing::SpaceBetween}.Layout(
        c2, {Rigid([&](Context& k) { return Button(k, backBtn, StandardButton(th, "< Back")); }), Flexed(1, Gap()),
             Rigid([&](Context& k) { return Button(k, nextBtn, next); })});
  });
}

}  // namespace quennick::pages
