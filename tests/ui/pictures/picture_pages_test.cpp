// The splash, instructions and completion screens: where the pictures and texts land, how the
// background is cropped, what happens without a picture, and how the buttons change the screen.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <cmath>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "assets/asset_set.h"
#include "pages/completion.h"
#include "pages/instructions.h"
#include "pages/splash.h"
#include "ui/headless.h"
#include "ui/theme.h"

namespace quennick::pages {
namespace {

using ui::Op;
using ui::OpKind;
using ui::RectF;

// ---- asset sets for the tests -------------------------------------------------------------------

std::span<const std::uint8_t> Embedded(const char* name) {
  auto bytes = assets::FS.Read(name);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes ? *bytes : std::span<const std::uint8_t>{};
}

// A PNG whose header is intact but whose picture data is cut short: it reads, but does not decode.
std::span<const std::uint8_t> Damaged(const char* name) {
  static std::list<std::vector<std::uint8_t>> kept;
  auto bytes = Embedded(name);
  kept.emplace_back(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 300));
  return kept.back();
}

// A small opaque JPEG, 300 × 200, written by stb_image_write.
std::span<const std::uint8_t> Jpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    const int w = 300, h = 200;
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 90);
    std::vector<std::uint8_t> out;
    auto append = [](void* context, void* data, int size) {
      auto* v = static_cast<std::vector<std::uint8_t>*>(context);
      auto* p = static_cast<std::uint8_t*>(data);
      v->insert(v->end(), p, p + size);
    };
    EXPECT_NE(stbi_write_jpg_to_func(append, &out, w, h, 3, rgb.data(), 90), 0);
    return out;
  }();
  return jpeg;
}

// The embedded set with some files left out and some put in (or replaced).
assets::AssetSet Set(std::vector<std::string> without,
                     std::vector<std::pair<std::string, std::span<const std::uint8_t>>> with = {}) {
  assets::AssetSet set = assets::FS;
  for (const auto& name : without) set.files.erase(name);
  for (const auto& [name, bytes] : with) set.files[name] = bytes;
  return set;
}

// ---- the wizard's three picture screens in a headless window --------------------------------------

struct Wizard {
  ui::Headless h;
  ui::Theme th;
  app::AppState state = app::NewAppState(nullptr, "1.0");
  std::unique_ptr<SplashPage> splash = NewSplashPage();
  std::unique_ptr<InstructionsPage> instructions = NewInstructionsPage();
  std::unique_ptr<CompletionPage> completion = NewCompletionPage();
  int exits = 0;
  app::Screen screenAtExit = app::ScreenSplash;

  explicit Wizard(ui::Size sizeDp = {800, 600}, app::Screen screen = app::ScreenSplash) : h(sizeDp) {
    state.CurrentScreen = screen;
    completion->exitProcess = [this] {
      ++exits;
      screenAtExit = state.CurrentScreen;
    };
  }
  // One frame of whichever screen is current; the other screens draw nothing here.
  void Frame() {
    h.Frame([&](ui::Context& gtx) {
      switch (state.CurrentScreen) {
        case app::ScreenSplash:
          splash->Layout(gtx, th, state);
          break;
        case app::ScreenInstructions:
          instructions->Layout(gtx, th, state);
          break;
        case app::ScreenCompletion:
          completion->Layout(gtx, th, state);
          break;
        default:
          break;
      }
    });
  }
  std::optional<Op> ImageOp(const std::optional<ui::Image>& img) const {
    if (!img) return std::nullopt;
    for (const Op& op : h.Ops())
      if (op.kind == OpKind::Image && op.image == &*img) return op;
    return std::nullopt;
  }
  int ImageCount() const {
    int n = 0;
    for (const Op& op : h.Ops()) n += op.kind == OpKind::Image;
    return n;
  }
  RectF Text(const char* text) const {
    auto r = h.FindText(text);
    EXPECT_TRUE(r.has_value()) << "no text \"" << text << "\"";
    return r.value_or(RectF{});
  }
  // The filled shape of the button whose label is `text`.
  Op Button(const char* text) const {
    const RectF t = Text(text);
    auto fill = h.TopFillAt((t.x0 + t.x1) / 2, (t.y0 + t.y1) / 2);
    EXPECT_TRUE(fill.has_value()) << "no button under \"" << text << "\"";
    return fill.value_or(Op{});
  }
  RectF ButtonFill(const char* text) const { return Button(text).rect; }
  float FontPx(const char* text) const {
    for (const Op& op : h.Ops())
      if (op.kind == OpKind::Text && op.text == text) return op.fontPx;
    return 0;
  }
};

float CentreX(const RectF& r) { return (r.x0 + r.x1) / 2; }

// ---- geometry at 800 × 600 dp ---------------------------------------------------------------------

TEST(PicturePages, SplashAt800x600) {
  Wizard w;
  w.Frame();
  auto logo = w.ImageOp(w.splash->logoImg);
  ASSERT_TRUE(logo);
  // 817 × 170 scaled to the window's width: 800 × 166, centred, 50 dp from the top.
  EXPECT_EQ(logo->rect, (RectF{0, 50, 800, 216}));
  const RectF title = w.Text("Receiver Firmware Uploader");
  EXPECT_EQ(title.y0, 216 + 30);
  EXPECT_NEAR(CentreX(title), 400, 1);
  EXPECT_EQ(w.FontPx("Receiver Firmware Uploader"), 34);
  const RectF version = w.Text("Version 1.0");
  EXPECT_NEAR(version.y0, title.y1 + 10, 1);
  EXPECT_NEAR(CentreX(version), 400, 1);
  EXPECT_EQ(w.FontPx("Version 1.0"), 16);
  EXPECT_EQ(w.h.TextColor("Version 1.0"), w.th.Fg);
  // "Next >" at the bottom right, 16 dp in from both edges, in the standard blue.
  const Op next = w.Button("Next >");
  EXPECT_EQ(next.rect.x1, 800 - 16);
  EXPECT_EQ(next.rect.y1, 600 - 16);
  EXPECT_EQ(next.color, ui::Rgb(0x3F51B5));
  EXPECT_EQ(w.ImageCount(), 2);  // the background and the logo, nothing else
}

TEST(PicturePages, CompletionAt800x600) {
  Wizard w({800, 600}, app::ScreenCompletion);
  w.Frame();
  auto logo = w.ImageOp(w.completion->logoImg);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->rect, (RectF{0, 80, 800, 246}));
  const RectF heading = w.Text("Upload Complete!");
  EXPECT_EQ(heading.y0, 246 + 30);
  EXPECT_EQ(w.FontPx("Upload Complete!"), 34);
  EXPECT_EQ(w.FontPx("Your Quennick Receiver"), 16);
  EXPECT_NEAR(CentreX(heading), 400, 1);
  // Two lines, each centred on the window's centre line, 40 dp below the gap under the heading.
  const RectF first = w.Text("Your Quennick Receiver");
  const RectF second = w.Text("has been successfully updated and reset.");
  EXPECT_NEAR(first.y0, heading.y1 + 20 + 40, 1);
  EXPECT_EQ(second.y0, first.y1);
  EXPECT_NEAR(CentreX(first), 400, 1);
  EXPECT_NEAR(CentreX(second), 400, 1);
  const RectF again = w.ButtonFill("Flash Another");
  const RectF close = w.ButtonFill("Close");
  EXPECT_EQ(again.x0, 16);
  EXPECT_EQ(close.x1, 800 - 16);
  EXPECT_EQ(again.y1, 600 - 16);
  EXPECT_EQ(close.y0, again.y0);
}

// What the receiver ran before and runs now, centred 12 dp under the message; nothing when the state
// holds nothing of it.
TEST(PicturePages, CompletionNamesTheChange) {
  Wizard w({800, 600}, app::ScreenCompletion);
  w.Frame();
  EXPECT_FALSE(w.h.FindText("quennick-receiver 2.3.0 → 2.4.1"));
  w.state.LastAttempt = app::AttemptFacts{};
  w.state.LastAttempt->receiver = app::ReceiverFacts{.before = app::Application{"quennick-receiver", "2.3.0", ""},
                                                     .written = app::Application{"quennick-receiver", "2.4.1", ""},
                                                     .after = app::Application{"quennick-receiver", "2.4.1", ""}};
  w.Frame();
  const RectF change = w.Text("quennick-receiver 2.3.0 → 2.4.1");
  const RectF second = w.Text("has been successfully updated and reset.");
  EXPECT_NEAR(change.y0, second.y1 + 12, 1);
  EXPECT_NEAR(CentreX(change), 400, 1);
  EXPECT_EQ(w.FontPx("quennick-receiver 2.3.0 → 2.4.1"), 16);
  EXPECT_LT(change.y1, w.ButtonFill("Close").y0);
}

TEST(PicturePages, InstructionsAt800x600) {
  Wizard w({800, 600}, app::ScreenInstructions);
  w.Frame();
  const RectF back = w.ButtonFill("< Back");
  const RectF next = w.ButtonFill("Next >");
  EXPECT_EQ(back.x0, 16);
  EXPECT_EQ(next.x1, 800 - 16);
  EXPECT_EQ(back.y1, 600 - 16);
  EXPECT_EQ(next.y0, back.y0);
  // The diagram (1200 × 700) is limited by the inset width: 768 × 448, centred in the area above the
  // buttons' row.
  auto diagram = w.ImageOp(w.instructions->diagramImg);
  ASSERT_TRUE(diagram);
  EXPECT_EQ(diagram->rect.x0, 16);
  EXPECT_EQ(diagram->rect.W(), 768);
  EXPECT_EQ(diagram->rect.H(), 448);
  const float areaBottom = back.y0 - 16;  // the row's own 16 dp inset above the buttons
  EXPECT_NEAR(diagram->rect.y0 - 16, areaBottom - 16 - diagram->rect.y1, 1);
  EXPECT_EQ(w.ImageCount(), 1);  // no background of its own
}

// ---- scaling with the window ----------------------------------------------------------------------

TEST(PicturePages, BackgroundCoversTheWindowCroppedAtTheRightOrTheBottom) {
  struct Case {
    ui::Size window;
    float u, v;  // the part of the picture shown
  };
  // The picture is 1200 × 846.
  for (const Case& c : {Case{{800, 600}, 800 / (1200 * 600 / 846.0f), 1},       // a little cut at the right
                        Case{{500, 800}, 500 / (1200 * 800 / 846.0f), 1},       // tall: cut at the right
                        Case{{1000, 400}, 1, 400 / (846 * 1000 / 1200.0f)}}) {  // wide: cut at the bottom
    for (app::Screen screen : {app::ScreenSplash, app::ScreenCompletion}) {
      SCOPED_TRACE(testing::Message() << c.window.x << "x" << c.window.y << " screen " << screen);
      Wizard w(c.window, screen);
      w.Frame();
      auto bg = w.ImageOp(screen == app::ScreenSplash ? w.splash->backgroundImg : w.completion->backgroundImg);
      ASSERT_TRUE(bg);
      EXPECT_EQ(bg->rect, (RectF{0, 0, float(c.window.x), float(c.window.y)}));
      EXPECT_EQ(bg->uv.x0, 0);
      EXPECT_EQ(bg->uv.y0, 0);
      EXPECT_NEAR(bg->uv.x1, c.u, 1e-3);
      EXPECT_NEAR(bg->uv.y1, c.v, 1e-3);
      // Drawn first, under everything else.
      EXPECT_EQ(w.h.Ops().front().image, bg->image);
    }
  }
}

TEST(PicturePages, LogoFollowsTheWidthOrTheHeightLeftToIt) {
  // Tall: limited by the width. Short and wide: by the height below the top spacer, however little
  // that leaves for the rows below. The buttons stay whole in the window's bottom corners, over the
  // logo when they must.
  {
    Wizard w({500, 800});
    w.Frame();
    EXPECT_EQ(w.ImageOp(w.splash->logoImg)->rect, (RectF{0, 50, 500, 50 + 104}));
  }
  {
    Wizard w({1600, 300});
    w.Frame();
    // 250 dp left below the spacer: 817 × 250/170 = 1201 wide, centred at (1600 − 1201) / 2.
    EXPECT_EQ(w.ImageOp(w.splash->logoImg)->rect, (RectF{199, 50, 1400, 300}));
    const RectF next = w.ButtonFill("Next >");
    EXPECT_EQ(next.x1, 1600 - 16);
    EXPECT_EQ(next.y1, 300 - 16);
    EXPECT_GT(next.H(), 30);
  }
  {
    Wizard w({1600, 300}, app::ScreenCompletion);
    w.Frame();
    EXPECT_EQ(w.ImageOp(w.completion->logoImg)->rect.H(), 300 - 80);
    const RectF again = w.ButtonFill("Flash Another");
    EXPECT_EQ(again.x0, 16);
    EXPECT_EQ(again.y1, 300 - 16);
    EXPECT_EQ(w.ButtonFill("Close").y1, 300 - 16);
    // Still clickable there.
    w.h.Click(again.x0 + 4, again.y0 + 4);
    w.Frame();
    EXPECT_EQ(w.state.CurrentScreen, app::ScreenConfiguration);
  }
}

TEST(PicturePages, DiagramSpansTheHeightInAWideWindow) {
  Wizard w({1400, 500}, app::ScreenInstructions);
  w.Frame();
  auto diagram = w.ImageOp(w.instructions->diagramImg);
  ASSERT_TRUE(diagram);
  EXPECT_EQ(diagram->rect.y0, 16);
  const float areaH = w.ButtonFill("< Back").y0 - 16;  // the diagram area ends where the row's inset starts
  EXPECT_EQ(diagram->rect.H(), areaH - 32);
  EXPECT_NEAR(CentreX(diagram->rect), 700, 1);
}

// ---- pictures that are missing or damaged ---------------------------------------------------------

TEST(PicturePages, WithoutTheLogoTheTextsMoveUp) {
  const auto set = Set({"logo.png"});
  for (app::Screen screen : {app::ScreenSplash, app::ScreenCompletion}) {
    Wizard w({800, 600}, screen);
    w.splash->assetSet = w.completion->assetSet = &set;
    w.Frame();
    if (screen == app::ScreenSplash) {
      EXPECT_FALSE(w.splash->logoImg);
      EXPECT_TRUE(w.splash->backgroundImg);
      EXPECT_EQ(w.Text("Receiver Firmware Uploader").y0, 80);
    } else {
      EXPECT_FALSE(w.completion->logoImg);
      EXPECT_TRUE(w.completion->backgroundImg);
      EXPECT_EQ(w.Text("Upload Complete!").y0, 110);
    }
    EXPECT_EQ(w.ImageCount(), 1);
  }
}

TEST(PicturePages, DamagedBackgroundLeavesTheWindowWhiteAndTheRestInPlace) {
  for (const auto& set : {Set({}, {{"background.png", Damaged("background.png")}}), Set({"background.png"})}) {
    Wizard splash;
    splash.splash->assetSet = &set;
    splash.Frame();
    EXPECT_FALSE(splash.splash->backgroundImg);
    ASSERT_TRUE(splash.splash->logoImg);
    EXPECT_EQ(splash.ImageCount(), 1);           // only the logo
    EXPECT_FALSE(splash.h.TopFillAt(400, 400));  // nothing painted: the window's white
    for (const char* text : {"Receiver Firmware Uploader", "Version 1.0", "Next >"})
      EXPECT_TRUE(splash.h.HasText(text));

    Wizard done({800, 600}, app::ScreenCompletion);
    done.completion->assetSet = &set;
    done.Frame();
    EXPECT_FALSE(done.completion->backgroundImg);
    EXPECT_EQ(done.ImageOp(done.completion->logoImg)->rect.y0, 80);
    EXPECT_EQ(done.ImageCount(), 1);
    for (const char* text : {"Upload Complete!", "Your Quennick Receiver", "Flash Another", "Close"})
      EXPECT_TRUE(done.h.HasText(text));
  }
}

TEST(PicturePages, DiagramCandidates) {
  struct Case {
    const char* what;
    assets::AssetSet set;
    int width;  // of the diagram shown, 0 for the fallback text
  };
  const Case cases[] = {
      {"the drawn diagram", Set({}, {{"receiver.jpeg", Jpeg()}}), 1200},
      {"missing, no JPEG", Set({"connection-diagram.png"}), 0},
      {"damaged, no JPEG", Set({}, {{"connection-diagram.png", Damaged("connection-diagram.png")}}), 0},
      {"missing, with a JPEG", Set({"connection-diagram.png"}, {{"receiver.jpeg", Jpeg()}}), 300},
      {"damaged, with a JPEG",
       Set({}, {{"connection-diagram.png", Damaged("connection-diagram.png")}, {"receiver.jpeg", Jpeg()}}), 300},
      {"a PNG under the JPEG's name", Set({"connection-diagram.png"}, {{"receiver.jpeg", Embedded("logo.png")}}), 817},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Wizard w({800, 600}, app::ScreenInstructions);
    w.instructions->assetSet = &c.set;
    w.Frame();
    const bool fallback = w.h.HasText("[Connection Diagram - Image not found]");
    if (c.width == 0) {
      EXPECT_FALSE(w.instructions->diagramImg);
      EXPECT_TRUE(fallback);
      EXPECT_NEAR(CentreX(w.Text("[Connection Diagram - Image not found]")), 400, 1);
      EXPECT_EQ(w.ImageCount(), 0);
    } else {
      ASSERT_TRUE(w.instructions->diagramImg);
      EXPECT_EQ(w.instructions->diagramImg->width, c.width);
      EXPECT_FALSE(fallback);
      EXPECT_TRUE(w.ImageOp(w.instructions->diagramImg));
    }
    EXPECT_TRUE(w.h.HasText("< Back"));
    EXPECT_TRUE(w.h.HasText("Next >"));
  }
}

TEST(PicturePages, FallbackTextWrapsAndStaysCentredInANarrowWindow) {
  const auto set = Set({"connection-diagram.png"});
  Wizard w({200, 400}, app::ScreenInstructions);
  w.instructions->assetSet = &set;
  w.Frame();
  std::vector<RectF> lines;
  for (const Op& op : w.h.Ops())
    if (op.kind == OpKind::Text && op.fontPx == 16) lines.push_back(op.rect);
  ASSERT_GE(lines.size(), 2u);
  float left = lines[0].x0, right = 0;
  for (const RectF& r : lines) {
    EXPECT_EQ(r.x0, left);  // start-aligned within the block
    right = std::max(right, r.x1);
    EXPECT_LE(r.x1, 200 - 16);
  }
  EXPECT_NEAR((left + right) / 2, 100, 1);  // the block centred
}

// ---- loading once ---------------------------------------------------------------------------------

TEST(PicturePages, PicturesAreLoadedAtTheFirstLayoutOnly) {
  Wizard w;
  const auto empty = assets::AssetSet{};
  // Nothing is read before the page is first shown.
  EXPECT_FALSE(w.splash->logoImg);
  w.Frame();
  ASSERT_TRUE(w.splash->logoImg && w.splash->backgroundImg);
  const auto* logoPixels = w.splash->logoImg->rgba.data();
  // From now on the set has nothing: a page that loaded again would lose its pictures.
  w.splash->assetSet = &empty;
  w.h.Click(w.Text("Next >"));
  w.Frame();
  w.Frame();
  ASSERT_EQ(w.state.CurrentScreen, app::ScreenInstructions);
  ASSERT_TRUE(w.instructions->diagramImg);
  w.instructions->assetSet = &empty;
  w.h.Click(w.Text("< Back"));
  w.Frame();
  w.Frame();
  ASSERT_EQ(w.state.CurrentScreen, app::ScreenSplash);
  ASSERT_TRUE(w.splash->logoImg);
  EXPECT_EQ(w.splash->logoImg->rgba.data(), logoPixels);
  EXPECT_TRUE(w.ImageOp(w.splash->logoImg));
  EXPECT_TRUE(w.ImageOp(w.splash->backgroundImg));
  w.h.Click(w.Text("Next >"));
  w.Frame();
  w.Frame();
  EXPECT_TRUE(w.ImageOp(w.instructions->diagramImg));

  // A picture that failed is not tried again either.
  Wizard bare({800, 600}, app::ScreenInstructions);
  bare.instructions->assetSet = &empty;
  bare.Frame();
  bare.instructions->assetSet = &assets::FS;
  bare.Frame();
  EXPECT_FALSE(bare.instructions->diagramImg);
  EXPECT_TRUE(bare.h.HasText("[Connection Diagram - Image not found]"));
}

// ---- the buttons ----------------------------------------------------------------------------------

TEST(PicturePages, ClicksChangeTheScreenFromTheFollowingFrame) {
  struct Step {
    const char* button;
    app::Screen to;
    const char* shownAfter;  // a text of the screen shown the frame after
  };
  Wizard w;
  w.Frame();
  const char* shown = "Receiver Firmware Uploader";
  for (const Step& s :
       {Step{"Next >", app::ScreenInstructions, "< Back"},
        Step{"< Back", app::ScreenSplash, "Receiver Firmware Uploader"},
        Step{"Next >", app::ScreenInstructions, "< Back"}, Step{"Next >", app::ScreenConfiguration, nullptr}}) {
    SCOPED_TRACE(s.button);
    w.h.Click(w.Text(s.button));
    w.Frame();  // the click is handled here; this frame still shows the old screen
    EXPECT_EQ(w.state.CurrentScreen, s.to);
    EXPECT_TRUE(w.h.HasText(shown));
    w.Frame();
    if (s.shownAfter)
      EXPECT_TRUE(w.h.HasText(s.shownAfter));
    else
      EXPECT_TRUE(w.h.Texts().empty());
    if (s.shownAfter) shown = s.shownAfter;
  }
}

TEST(PicturePages, FlashAnotherStartsOverKeepingTheChoices) {
  Wizard w({800, 600}, app::ScreenCompletion);
  w.state.SelectedPort = "/dev/ttyUSB0";
  w.state.FirmwarePath = "/tmp/receiver.bin";
  w.state.FileValid = true;
  w.state.UploadComplete = true;
  w.state.UploadProgress = 1;
  w.state.AddLog("✓ Upload complete");
  w.Frame();
  w.h.Click(w.Text("Flash Another"));
  w.Frame();
  EXPECT_EQ(w.state.CurrentScreen, app::ScreenConfiguration);
  EXPECT_TRUE(w.h.HasText("Upload Complete!"));  // still drawn in the frame that handled the click
  EXPECT_EQ(w.state.SelectedPort, "/dev/ttyUSB0");
  EXPECT_EQ(w.state.FirmwarePath, "/tmp/receiver.bin");
  EXPECT_TRUE(w.state.UploadLogs.empty());
  EXPECT_EQ(w.state.UploadProgress, 0);
  EXPECT_FALSE(w.state.UploadComplete);
  EXPECT_EQ(w.exits, 0);
}

// "Copy details" stands between "Flash Another" and "Close", which keep their corners, and puts the
// attempt's details on the clipboard.
TEST(PicturePages, CompletionCopiesTheDetails) {
  Wizard w({800, 600}, app::ScreenCompletion);
  w.state.UploadComplete = true;
  w.state.AddLog("✓ Receiver started quennick-receiver 2.4.1");
  w.state.LastAttempt =
      app::AttemptFacts{.port = "/dev/ttyUSB0", .mac = "24:0a:c4:5e:71:9b", .after = "quennick-receiver 2.4.1"};
  w.Frame();
  const RectF again = w.ButtonFill("Flash Another"), copy = w.ButtonFill("Copy details"), close = w.ButtonFill("Close");
  EXPECT_EQ(again.x0, 16);
  EXPECT_EQ(close.x1, 800 - 16);
  EXPECT_EQ(again.y1, 600 - 16);
  EXPECT_EQ(copy.y0, again.y0);
  EXPECT_LT(again.x1, copy.x0);
  EXPECT_LT(copy.x1, close.x0);

  ImGui::SetCurrentContext(w.h.Driver().Imgui());
  ImGui::SetClipboardText("");
  w.h.Click(w.Text("Copy details"));
  w.Frame();
  const std::string copied = ImGui::GetClipboardText();
  EXPECT_EQ(copied, app::SupportDetails(w.state));
  EXPECT_TRUE(copied.contains("Result: flashed\nPort: /dev/ttyUSB0\n")) << copied;
  EXPECT_TRUE(copied.contains("Receiver after: quennick-receiver 2.4.1\n")) << copied;
  EXPECT_TRUE(w.h.HasText("✓ Details copied"));
  EXPECT_EQ(w.state.CurrentScreen, app::ScreenCompletion);
  EXPECT_EQ(w.exits, 0);
}

TEST(PicturePages, CloseEndsTheProgramAfterFlashAnotherWithoutDrawing) {
  Wizard w({800, 600}, app::ScreenCompletion);
  w.Frame();
  w.h.Click(w.Text("Close"));
  w.Frame();
  EXPECT_EQ(w.exits, 1);
  EXPECT_EQ(w.screenAtExit, app::ScreenCompletion);
  EXPECT_TRUE(w.h.Texts().empty());  // the frame is not finished

  Wizard both({800, 600}, app::ScreenCompletion);
  both.Frame();
  both.h.Click(both.Text("Flash Another"));
  both.h.Click(both.Text("Close"));
  both.Frame();
  EXPECT_EQ(both.exits, 1);
  EXPECT_EQ(both.screenAtExit, app::ScreenConfiguration);  // DoAgain ran first
}

}  // namespace
}  // namespace quennick::pages
