#include <gtest/gtest.h>

#include <fcntl.h>
#include <imgui.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "firmware_image.h"
#include "pages/configuration.h"
#include "pages/file_selection.h"
#include "port_tree.h"
#include "ui/button.h"
#include "ui/headless.h"
#include "ui/theme.h"

namespace quennick::pages {
namespace {

namespace fs = std::filesystem;
using namespace ui;

const Color Blue = Rgb(0x3F51B5);
const Color Grey = Rgb(0x646464);
const Color GreyText = Rgb(0xB4B4B4);

// A temporary directory, removed with its contents.
struct TempDir {
  TempDir() {
    std::string tmpl = fs::temp_directory_path() / "qconfig-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// A sparse file of exactly `size` bytes.
void MakeSparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// An application image of exactly `size` bytes that the receiver would start (the shared generator).
void MakeImage(const std::string& path, std::size_t size, test_support::ImageSpec spec = {}) {
  spec.size = size;
  ASSERT_TRUE(test_support::WriteFirmwareImage(path, spec)) << path;
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The configuration page over a port directory and a working directory of its own, on its screen.
// Choosers are looked for in an empty PATH, so a click that reached "Browse..." could start nothing.
struct ConfigurationTest : testing::Test {
  TempDir work, noTools;
  test_support::PortTree ports;
  Theme th;
  app::AppState state = app::NewAppState(nullptr, "1.0");
  std::unique_ptr<ConfigurationPage> page = NewConfigurationPage();
  Headless h{{800, 600}};
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

  void SetUp() override {
    ::setenv("PATH", noTools.path.c_str(), 1);
    page->portRoots = ports.Roots();
    page->workDir = work.path;
    state.CurrentScreen = app::ScreenConfiguration;
  }
  void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }

  void Frame() {
    h.Frame([&](Context& gtx) { page->Layout(gtx, th, state); });
  }
  void ClickAndFrame(const RectF& r) {
    h.Click(r);
    Frame();
  }
  // Where the last frame put the pointer target of a button or the editor.
  RectF TargetOf(const void* target) const {
    for (const Op& op : h.Ops()) {
      if (op.kind == OpKind::Hit && op.target == target) return op.rect;
    }
    ADD_FAILURE() << "no target drawn";
    return {};
  }
  RectF Next() const { return TargetOf(&page->nextBtn); }
  RectF EditorBox() const {
    for (const Op& op : h.Ops()) {
      if (op.kind == OpKind::Editor) return op.rect;
    }
    ADD_FAILURE() << "no editor drawn";
    return {};
  }
  // The row `text` of the open port list.
  std::optional<RectF> Row(const std::string& text) const {
    for (const Op& op : h.Ops()) {
      if (op.kind == OpKind::Text && op.deferred && op.text == text) return op.rect;
    }
    return std::nullopt;
  }
  // The texts drawn in the ordinary pass (the page without the open list).
  bool Shows(const std::string& text) const {
    for (const Op& op : h.Ops()) {
      if (op.kind == OpKind::Text && !op.deferred && op.text == text) return true;
    }
    return false;
  }
  void ExpectNextLook(Color fill, Color text) const {
    const RectF n = Next();
    EXPECT_EQ(h.TopFillAt(n.x0 + 3, (n.y0 + n.y1) / 2)->color, fill);
    EXPECT_EQ(h.TextColor("Next >"), text);
  }
  // Keys of the harness for the editor's actions (ImGui's key indices).
  static constexpr int BackspaceKey = 8, EscapeKey = 27, DeleteKey = 127, LeftKey = 300;
  void MapKeys() {
    ImGui::SetCurrentContext(h.Driver().Imgui());
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Escape] = EscapeKey;
    io.KeyMap[ImGuiKey_Delete] = DeleteKey;
    io.KeyMap[ImGuiKey_LeftArrow] = LeftKey;
    io.KeyMap[ImGuiKey_A] = 'A';
    io.KeyMap[ImGuiKey_X] = 'X';
    io.KeyMap[ImGuiKey_V] = 'V';
    io.KeyMap[ImGuiKey_Z] = 'Z';
    io.KeyMap[ImGuiKey_Y] = 'Y';
  }
  // What one frame showed of the path.
  struct Shown {
    std::string editor, path, verdict;  // verdict: the line drawn under the editor, "" when none
    bool status = false;
    Color next;
  };
  Shown Capture() const {
    Shown s{.editor = page->fileEditor.text, .path = state.FirmwarePath};
    for (const Op& op : h.Ops()) {
      if (op.kind == OpKind::Text && (op.text.starts_with("✓") || op.text.starts_with("✗"))) s.verdict = op.text;
    }
    s.status = Shows("Status: Ready to upload");
    const RectF n = Next();
    s.next = h.TopFillAt(n.x0 + 3, (n.y0 + n.y1) / 2)->color;
    return s;
  }
  // Key `key` (with Ctrl) down for one frame, which is captured, then up for one more.
  Shown Key(int key, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeysDown[key] = true;
    Frame();
    Shown s = Capture();
    io.KeysDown[key] = false;
    io.KeyCtrl = false;
    Frame();
    return s;
  }
  // The frame showed `text` in the editor, and the path, verdict, status and "Next >" of that text.
  void ExpectTruthful(const Shown& s, const std::string& text) const {
    EXPECT_EQ(s.editor, text);
    EXPECT_EQ(s.path, text);
    app::AppState judged;
    judged.FirmwarePath = text;
    validateFile(judged);
    EXPECT_EQ(s.verdict, judged.ValidationMsg);
    EXPECT_EQ(s.status, judged.FileValid);
    EXPECT_EQ(s.next, judged.FileValid ? Blue : Grey);
  }
  // Holds Backspace over two frames, once per character, until the focused editor is empty.
  void EraseEditor() {
    ImGui::SetCurrentContext(h.Driver().Imgui());
    for (int i = 0; i < 1000 && !page->fileEditor.text.empty(); ++i) {
      ImGui::GetIO().KeysDown[8] = true;
      Frame();
      ImGui::GetIO().KeysDown[8] = false;
      Frame();
    }
  }
};

TEST_F(ConfigurationTest, TheFirstLayoutChoosesThePortAndTheNewestFile) {
  ports.AddSimulator("ttyUSB0");
  ports.AddSimulator("ttyS0");  // no USB port: filtered out
  MakeImage(work / "old.bin", 1000000);
  const timespec longAgo[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (work / "old.bin").c_str(), longAgo, 0), 0);
  MakeImage(work / "firmware.bin", 1048576);
  Frame();

  const std::string port = ports.Dev("ttyUSB0");
  EXPECT_EQ(state.AvailablePorts, std::vector<std::string>{port});
  EXPECT_EQ(state.SelectedPort, port);
  EXPECT_EQ(page->portDropdown.Selected, 0);
  EXPECT_EQ(page->fileEditor.text, work / "firmware.bin");
  EXPECT_EQ(state.FirmwarePath, work / "firmware.bin");
  EXPECT_TRUE(state.FileValid);
  for (const char* text : {"Upload Firmware", "Serial Port", "Firmware File", "Refresh", "Browse...", "< Back",
                           "✓ File is valid (1.00 MB)", "Status: Ready to upload"}) {
    EXPECT_TRUE(Shows(text)) << text;
  }
  EXPECT_TRUE(Shows(port));
  ExpectNextLook(Blue, Rgb(0xFFFFFF));

  // The layout: header 24 sp centred in 16 dp; sections 16 dp in; the verdict 14 sp; the navigation
  // row at the bottom corners.
  const RectF title = *h.FindText("Upload Firmware");
  EXPECT_EQ(title.y0, 16);
  EXPECT_NEAR((title.x0 + title.x1) / 2, 400, 1);
  const RectF serial = *h.FindText("Serial Port");
  EXPECT_EQ(serial.x0, 16);
  EXPECT_EQ(serial.y0, 16 + 24 + 16 + 16);
  const RectF trigger = TargetOf(&page->portDropdown.triggerBtn);
  const RectF refresh = TargetOf(&page->refreshBtn);
  EXPECT_EQ(trigger.x0, 16);
  EXPECT_EQ(trigger.y0, serial.y1 + 8);
  EXPECT_EQ(trigger.x1 + 8, refresh.x0);
  EXPECT_EQ(refresh.x1, 784);
  EXPECT_EQ(refresh.y0, trigger.y0);  // aligned at the top
  for (const Op& op : h.Ops()) {
    if (op.kind == OpKind::Text && op.text.starts_with("✓")) {
      EXPECT_EQ(op.fontPx, 14);
    }
  }
  EXPECT_EQ(TargetOf(&page->backBtn).x0, 16);
  EXPECT_EQ(TargetOf(&page->backBtn).y1, 584);
  EXPECT_EQ(Next().x1, 784);
  EXPECT_EQ(Next().y1, 584);

  // The editor box: the editor 8 dp inside a #CFCFCF field with a 1 px black border; the hint and
  // selection colours derived from the theme.
  const RectF ed = EditorBox();
  const RectF browse = TargetOf(&page->browseBtn);
  EXPECT_EQ(ed.x0, 16 + 8);
  EXPECT_EQ(ed.x1 + 8 + 8, browse.x0);
  EXPECT_EQ(h.TopFillAt(ed.x0 - 8, ed.y0)->color, Rgb(0x000000));
  EXPECT_EQ(h.TopFillAt(ed.x0 - 7, ed.y0 - 7)->color, Rgb(0xCFCFCF));
  EXPECT_EQ(h.TopFillAt(ed.x1 + 7, ed.y1 + 7)->color, Rgb(0x000000));
  EXPECT_EQ(page->fileEditor.style.hint, "Path to firmware.bin file");
  EXPECT_EQ(page->fileEditor.style.hintColor, Rgba(0x000000BB));
  EXPECT_EQ(page->fileEditor.style.selectionColor, Rgba(0x3F51B560));
  EXPECT_EQ(page->fileEditor.style.sizeSp, 16);
}

// A valid file names what it holds under its verdict, so that one release is not taken for another;
// a file that is not valid names nothing.
TEST_F(ConfigurationTest, AValidFileNamesItsFirmwareUnderTheVerdict) {
  ports.AddSimulator("ttyUSB0");
  MakeImage(work / "firmware.bin", 1048576, {.version = "2.4.1", .buildTime = "10:42:13"});
  Frame();
  const std::string named = "quennick-receiver 2.4.1 · built Dec 15 2026 10:42";
  ASSERT_TRUE(Shows(named));
  const RectF verdict = *h.FindText("✓ File is valid (1.00 MB)");
  const RectF line = *h.FindText(named);
  EXPECT_EQ(line.x0, verdict.x0);
  EXPECT_GE(line.y0, verdict.y1);
  EXPECT_LT(line.y1, h.FindText("Status: Ready to upload")->y0);

  MakeImage(work / "other.bin", 1048576, {.project = "", .version = "", .buildDate = "", .buildTime = ""});
  page->pendingPath.Put(work / "other.bin");
  Frame();
  EXPECT_TRUE(Shows("(unnamed)"));
  EXPECT_FALSE(Shows(named));

  MakeSparse(work / "small.bin", 1000);
  page->pendingPath.Put(work / "small.bin");
  Frame();
  EXPECT_EQ(state.FileHeadline, "");
  EXPECT_FALSE(Shows("(unnamed)"));
}

// The open port list lies over the file section and takes the clicks meant for what is beneath.
TEST_F(ConfigurationTest, TheOpenPortListTakesClicksOverTheEditorAndBrowse) {
  for (int i = 0; i < 6; ++i) ports.AddSimulator("ttyUSB" + std::to_string(i));
  MakeImage(work / "firmware.bin", 1048576);
  Frame();
  const RectF ed = EditorBox();
  const RectF browse = TargetOf(&page->browseBtn);
  ClickAndFrame(TargetOf(&page->portDropdown.triggerBtn));
  ASSERT_TRUE(page->portDropdown.isOpen);

  // Over the editor: a row is chosen, the editor gets neither the click nor the typing after it.
  const float y = (ed.y0 + ed.y1) / 2;
  std::string rowText;
  for (int i = 0; i < 6; ++i) {
    auto r = Row(ports.Dev("ttyUSB" + std::to_string(i)));
    if (r && r->y0 - 8 <= y && y < r->y1 + 8) rowText = ports.Dev("ttyUSB" + std::to_string(i));
  }
  ASSERT_FALSE(rowText.empty()) << "the list does not reach the editor";
  h.Click(ed.x1 - 5, y);
  EXPECT_FALSE(h.Driver().In().EditorAt(ed.x1 - 5, y));
  Frame();
  h.Type("x");
  Frame();
  Frame();
  EXPECT_EQ(page->fileEditor.text, work / "firmware.bin");
  EXPECT_FALSE(page->portDropdown.isOpen);
  EXPECT_EQ(state.SelectedPort, rowText);

  // Over "Browse...": the list ends 8 dp left of "Refresh", and "Browse..." is wider, so the list's
  // right border lies over the first pixel column of "Browse..."; that column takes no click.
  ClickAndFrame(TargetOf(&page->portDropdown.triggerBtn));
  const RectF trigger = TargetOf(&page->portDropdown.triggerBtn);
  ASSERT_LT(browse.x0, trigger.x1) << "the list does not reach \"Browse...\"";
  h.Click(browse.x0 + 0.5f, (browse.y0 + browse.y1) / 2);
  EXPECT_EQ(page->browseBtn.clicks, 0);
  Frame();
  EXPECT_TRUE(page->portDropdown.isOpen);
  // Below the list, "Browse..." is reached (the check above could have failed).
  ClickAndFrame(trigger);
  h.Click(browse.x0 + 0.5f, (browse.y0 + browse.y1) / 2);
  EXPECT_EQ(page->browseBtn.clicks, 1);
  page->browseBtn.clicks = 0;  // not handled: no chooser is started
  Frame();
  Frame();  // the editor sees a new press only after a frame without one

  // Closed, the editor takes a click and typing again (the check above could have failed).
  ASSERT_FALSE(page->portDropdown.isOpen);
  h.Click(ed.x1 - 5, y);
  Frame();
  Frame();
  h.Type("x");
  Frame();
  EXPECT_EQ(page->fileEditor.text, work / "firmware.binx");
}

TEST_F(ConfigurationTest, NextIsGreyAndIgnoredUntilTheFileIsValid) {
  ports.AddSimulator("ttyUSB0");
  MakeSparse(work / "small.bin", 1000);
  Frame();
  EXPECT_EQ(state.ValidationMsg, "✗ File too small: 0.00 MB (min: 0.8 MB)");
  EXPECT_TRUE(Shows("✗ File too small: 0.00 MB (min: 0.8 MB)"));
  EXPECT_FALSE(Shows("Status: Ready to upload"));
  ExpectNextLook(Grey, GreyText);
  // Still a button: hover feedback derived from the grey, and clicks taken and ignored.
  h.Move(Next().x0 + 5, Next().y0 + 5);
  Frame();
  ExpectNextLook(Hovered(Grey), GreyText);
  h.Click(Next());
  EXPECT_EQ(page->nextBtn.clicks, 1);
  Frame();
  EXPECT_EQ(page->nextBtn.clicks, 0);
  EXPECT_EQ(state.CurrentScreen, app::ScreenConfiguration);

  // A path handed over by the chooser is applied at the next layout.
  MakeImage(work / "chosen.bin", 2097152);
  page->pendingPath.Put(work / "chosen.bin");
  Frame();
  EXPECT_EQ(page->fileEditor.text, work / "chosen.bin");
  EXPECT_EQ(state.FirmwarePath, work / "chosen.bin");
  EXPECT_TRUE(Shows("✓ File is valid (2.00 MB)"));
  EXPECT_TRUE(Shows("Status: Ready to upload"));
  EXPECT_FALSE(page->pendingPath.Take());
  h.Move(0, 0);
  Frame();
  ExpectNextLook(Blue, Rgb(0xFFFFFF));
  ClickAndFrame(Next());
  EXPECT_EQ(state.CurrentScreen, app::ScreenUpload);
}

TEST_F(ConfigurationTest, TypingJudgesThePathAndClearingHidesVerdictAndStatus) {
  ports.AddSimulator("ttyUSB0");
  MakeImage(work / "firmware.bin", 1048576);
  Frame();
  const RectF next = Next();
  const RectF ed = EditorBox();
  h.Click(ed.x1 - 5, (ed.y0 + ed.y1) / 2);
  Frame();
  Frame();
  h.Type("x");
  Frame();
  Frame();
  EXPECT_EQ(state.FirmwarePath, work / "firmware.binx");
  EXPECT_TRUE(Shows("✗ File must have .bin extension"));
  EXPECT_FALSE(Shows("Status: Ready to upload"));
  ExpectNextLook(Grey, GreyText);
  // Return submits, which the page ignores.
  h.PressEnter();
  Frame();
  Frame();
  EXPECT_EQ(state.FirmwarePath, work / "firmware.binx");

  h.Click(ed.x1 - 5, (ed.y0 + ed.y1) / 2);
  Frame();
  EraseEditor();
  Frame();
  EXPECT_EQ(page->fileEditor.text, "");
  EXPECT_EQ(state.FirmwarePath, "");
  EXPECT_EQ(state.ValidationMsg, "");
  EXPECT_FALSE(state.FileValid);
  EXPECT_EQ(state.FileSize, 1048576);
  for (const Op& op : h.Ops()) {
    EXPECT_FALSE(op.kind == OpKind::Text && (op.text.starts_with("✗") || op.text.starts_with("✓")));
  }
  EXPECT_FALSE(Shows("Status: Ready to upload"));
  ExpectNextLook(Grey, GreyText);
  EXPECT_EQ(Next(), next);  // the navigation row stays at the bottom
}

// Whatever the user does in the editor, the frame that shows the new text shows its path, verdict,
// status and "Next >" too, and Escape's old text is the path again.
// A folder named with U+1F4C1: the chooser's path, edited (a character typed and taken back), is the
// path of the file, valid, and what the upload will open.
TEST_F(ConfigurationTest, APathWithAFolderEmojiSurvivesAnEdit) {
  ports.AddSimulator("ttyUSB0");
  fs::create_directories(work / "\U0001F4C1 Builds");
  const std::string good = work / "\U0001F4C1 Builds/firmware.bin";
  MakeImage(good, 1048576);
  MapKeys();
  Frame();
  page->pendingPath.Put(good);
  Frame();
  ASSERT_TRUE(state.FileValid) << state.ValidationMsg;
  const RectF ed = EditorBox();
  h.Click(ed.x1 - 2, (ed.y0 + ed.y1) / 2);  // the caret at the end
  Frame();
  Frame();
  h.Type("x");
  Frame();
  EXPECT_EQ(state.FirmwarePath, good + "x");
  ExpectTruthful(Key(BackspaceKey), good);
  EXPECT_TRUE(state.FileValid) << state.ValidationMsg;
  EXPECT_TRUE(Shows("Status: Ready to upload"));
}

TEST_F(ConfigurationTest, EveryEditIsThePathInTheFrameThatShowsIt) {
  ports.AddSimulator("ttyUSB0");
  const std::string good = work / "firmware.bin", small = work / "small.bin";
  MakeImage(good, 1048576);
  MakeSparse(small, 1000);
  MapKeys();
  Frame();
  const RectF ed = EditorBox();
  h.Click(ed.x1 - 2, (ed.y0 + ed.y1) / 2);  // the caret at the end
  Frame();
  Frame();
  const std::string cut = good.substr(0, good.size() - 1);  // ".../firmware.bi"

  struct Step {
    const char* what;
    std::function<Shown()> act;
    std::string want;
  };
  const std::vector<Step> steps = {
      {"typing",
       [&] {
         h.Type("x");
         Frame();
         return Capture();
       },
       good + "x"},
      {"Backspace", [&] { return Key(BackspaceKey); }, good},
      {"Delete",
       [&] {
         Key(LeftKey);
         return Key(DeleteKey);
       },
       cut},
      {"undo", [&] { return Key('Z', true); }, good},
      {"redo", [&] { return Key('Y', true); }, cut},
      {"select all and cut",
       [&] {
         Key('A', true);
         return Key('X', true);
       },
       ""},
      {"paste", [&] { return Key('V', true); }, cut},
      {"paste over a selection",
       [&] {
         ImGui::SetClipboardText(small.c_str());
         Key('A', true);
         return Key('V', true);
       },
       small},
      {"Escape: the text from before the editing", [&] { return Key(EscapeKey); }, good},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ExpectTruthful(step.act(), step.want);
  }
  // Escape ended the editing: typing goes nowhere, and the path stays.
  h.Type("y");
  Frame();
  ExpectTruthful(Capture(), good);
  ClickAndFrame(Next());
  EXPECT_EQ(state.CurrentScreen, app::ScreenUpload);
  EXPECT_EQ(state.FirmwarePath, good);
}

// A selection drag that began in the field follows the pointer past its edge, out of the window too:
// to the end of the text on the right, to its start on the left.
TEST_F(ConfigurationTest, ASelectionDragFollowsThePointerOutOfTheField) {
  ports.AddSimulator("ttyUSB0");
  MakeImage(work / "firmware.bin", 1048576);
  MapKeys();
  Frame();
  const RectF ed = EditorBox();
  const float y = (ed.y0 + ed.y1) / 2;
  struct Case {
    const char* what;
    float from, to;
  };
  const Case cases[] = {
      {"from the start, out on the right", ed.x0 + 1, ed.x1 + 300},
      {"from the end, out on the left", ed.x1 - 2, ed.x0 - 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    page->pendingPath.Put(work / "firmware.bin");
    Frame();
    Frame();
    h.Press(c.from, y);
    Frame();
    h.Move(c.to, y);
    Frame();
    h.Driver().In().PointerLeft();
    Frame();
    h.Release(c.to, y);
    Frame();
    ExpectTruthful(Key('X', true), "");  // everything was selected, and is cut
  }
}

// A refresh keeps the chosen port by its name. One unplugged never hands the choice to another port,
// a newcomer or one left alone in the list; with nothing chosen, "Next >" is grey and the status line
// is gone until the user picks a port.
TEST_F(ConfigurationTest, ARefreshKeepsThePortByItsName) {
  page->followPorts = false;  // "Refresh" alone lists the ports again
  MakeImage(work / "firmware.bin", 1048576);
  ports.AddSimulator("ttyUSB0");
  ports.AddSimulator("ttyUSB1");
  Frame();
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB0"));  // the first listing chooses the first port
  ClickAndFrame(TargetOf(&page->portDropdown.triggerBtn));
  ClickAndFrame(*Row(ports.Dev("ttyUSB1")));
  Frame();
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB1"));
  const auto refresh = [&] {
    ClickAndFrame(TargetOf(&page->refreshBtn));
    Frame();
  };
  const auto expectNothingChosen = [&] {
    EXPECT_EQ(state.SelectedPort, "");
    EXPECT_EQ(page->portDropdown.Selected, -1);
    EXPECT_FALSE(Shows("Status: Ready to upload"));
    ExpectNextLook(Grey, GreyText);
    ClickAndFrame(Next());
    EXPECT_EQ(state.CurrentScreen, app::ScreenConfiguration);
  };

  // Moved: a new port sorts first; ttyUSB1 stays chosen at its new place.
  ports.AddSimulator("ttyACM0");
  refresh();
  EXPECT_EQ(state.AvailablePorts,
            (std::vector<std::string>{ports.Dev("ttyACM0"), ports.Dev("ttyUSB0"), ports.Dev("ttyUSB1")}));
  EXPECT_EQ(page->portDropdown.Selected, 2);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB1"));
  EXPECT_TRUE(Shows(ports.Dev("ttyUSB1")));
  EXPECT_TRUE(Shows("Status: Ready to upload"));

  // Vanished, and nothing new: nothing chosen, nothing ready; a port that was there already may be
  // another board on the bench, and is not chosen in its place.
  fs::remove(ports.Dev("ttyUSB1"));
  refresh();
  EXPECT_EQ(state.AvailablePorts, (std::vector<std::string>{ports.Dev("ttyACM0"), ports.Dev("ttyUSB0")}));
  EXPECT_TRUE(Shows("Select..."));
  expectNothingChosen();

  // A receiver plugged in while none is chosen is chosen, wherever it sorts; one more plugged in
  // beside it is not.
  ports.AddSimulator("ttyUSB2");
  refresh();
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB2"));
  EXPECT_EQ(page->portDropdown.Selected, 2);
  EXPECT_TRUE(Shows("Status: Ready to upload"));
  ExpectNextLook(Blue, Rgb(0xFFFFFF));
  ports.AddSimulator("ttyACM1");
  refresh();
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB2"));

  // None at all: "No ports found", nothing chosen.
  for (const char* name : {"ttyACM0", "ttyACM1", "ttyUSB0", "ttyUSB2"}) fs::remove(ports.Dev(name));
  refresh();
  EXPECT_TRUE(state.AvailablePorts.empty());
  EXPECT_EQ(page->portDropdown.Options, std::vector<std::string>{"No ports found"});
  expectNothingChosen();

  // Ports again after none: the first of those that came is chosen.
  ports.AddSimulator("ttyUSB4");
  ports.AddSimulator("ttyUSB3");
  refresh();
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB3"));
  EXPECT_EQ(page->portDropdown.Selected, 0);
}

// The list follows the plug without "Refresh": a receiver plugged in while none is chosen is listed
// and chosen, the chosen one is kept by its name while others come, and pulled out it is no longer
// chosen ("Next >" greys) while the list shows what is left. The watcher's thread asks for a frame
// for each change; an open list is not rebuilt under the pointer, and shows the news once closed.
TEST_F(ConfigurationTest, ThePortListFollowsThePlug) {
  std::atomic<int> frameRequests = 0;
  core::Window window{.invalidate = [&] { ++frameRequests; }};
  state.Window = &window;
  MakeImage(work / "firmware.bin", 1048576);
  Frame();
  ASSERT_NE(page->portFollower, nullptr);
  EXPECT_EQ(page->portDropdown.Options, std::vector<std::string>{"No ports found"});
  // Frames until `done`, as the window draws them when asked; a change arrives within seconds.
  const auto framesUntil = [&](const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
      Frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  const auto listed = [&](std::vector<std::string> names) {
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(ports.Dev(n));
    return [this, paths] { return state.AvailablePorts == paths; };
  };

  // The watcher's thread asks for the frame that shows the change: no frame is drawn until it has.
  const int asked = frameRequests;
  ports.AddSimulator("ttyUSB3");
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       frameRequests == asked && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(frameRequests, asked) << "no frame was asked for";
  ASSERT_TRUE(framesUntil(listed({"ttyUSB3"})));
  Frame();
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB3"));
  EXPECT_TRUE(Shows(ports.Dev("ttyUSB3")));
  EXPECT_TRUE(Shows("Status: Ready to upload"));

  ports.AddSimulator("ttyUSB1");  // sorts before the chosen one
  ASSERT_TRUE(framesUntil(listed({"ttyUSB1", "ttyUSB3"})));
  Frame();
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB3"));
  EXPECT_EQ(page->portDropdown.Selected, 1);

  // Pulled out while "Next >" has the keyboard: the focus goes to the port list, not left on a grey button.
  page->nextBtn.wantFocus = true;
  Frame();
  ASSERT_TRUE(page->nextBtn.focused);
  fs::remove(ports.Dev("ttyUSB3"));
  ASSERT_TRUE(framesUntil(listed({"ttyUSB1"})));
  Frame();
  EXPECT_EQ(state.SelectedPort, "");
  EXPECT_TRUE(Shows("Select..."));
  EXPECT_FALSE(Shows("Status: Ready to upload"));
  ExpectNextLook(Grey, GreyText);
  EXPECT_FALSE(page->nextBtn.focused);
  EXPECT_TRUE(page->portDropdown.triggerBtn.focused);

  // Open, the list stays as it was drawn while the news waits.
  ClickAndFrame(TargetOf(&page->portDropdown.triggerBtn));
  ASSERT_TRUE(page->portDropdown.isOpen);
  ports.AddSimulator("ttyUSB0");
  ASSERT_TRUE(framesUntil([&] { return page->portFollower->Pending(); }));
  for (int i = 0; i < 3; ++i) Frame();
  EXPECT_EQ(page->portDropdown.Options, std::vector<std::string>{ports.Dev("ttyUSB1")});
  EXPECT_TRUE(Row(ports.Dev("ttyUSB1")));
  EXPECT_FALSE(Row(ports.Dev("ttyUSB0")));
  h.Key(Key::Escape);
  Frame();
  ASSERT_FALSE(page->portDropdown.isOpen);
  Frame();
  EXPECT_EQ(state.AvailablePorts, (std::vector<std::string>{ports.Dev("ttyUSB0"), ports.Dev("ttyUSB1")}));
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB0"));
  EXPECT_TRUE(Shows("Status: Ready to upload"));
}

// The whole screen by keyboard: where the focus starts, the Tab order through the port list, Refresh,
// the path field, "Browse...", "< Back" and "Next >" (out of the path field too), the port list's
// keys, and Return pressing the focused button. The focus mark is a ring in #3F51B5 around the control.
TEST_F(ConfigurationTest, TheKeyboardDrivesTheScreen) {
  MakeImage(work / "firmware.bin", 1048576);
  ports.AddSimulator("ttyUSB0");
  ports.AddSimulator("ttyUSB1");
  ports.AddSimulator("ttyUSB12");
  const auto appear = [&] {
    h.Frame([&](Context& gtx) {
      gtx.Appeared = true;
      page->Layout(gtx, th, state);
    });
  };
  const auto key = [&](ui::Key k) {
    h.Key(k);
    Frame();
    Frame();  // a choice reaches SelectedPort at the next frame
  };
  const auto ringAround = [&](const RectF& r) {
    const auto fill = h.TopFillAt(r.x0 - 3, (r.y0 + r.y1) / 2);  // 2 dp out, 2 dp wide
    return fill && fill->color == Blue;
  };
  appear();
  Frame();
  // Everything in place: the forward button has the focus, with its ring.
  EXPECT_TRUE(page->nextBtn.focused);
  EXPECT_TRUE(ringAround(Next()));

  // Tab order, round and back; the path field is a stop, and Tab leaves it.
  struct Stop {
    const char* name;
    std::function<bool()> has;
  };
  const Stop order[] = {
      {"port list", [&] { return page->portDropdown.triggerBtn.focused; }},
      {"Refresh", [&] { return page->refreshBtn.focused; }},
      {"path field", [&] { return page->fileEditor.active; }},
      {"Browse...", [&] { return page->browseBtn.focused; }},
      {"< Back", [&] { return page->backBtn.focused; }},
      {"Next >", [&] { return page->nextBtn.focused; }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Stop& stop : order) {
      key(ui::Key::Tab);
      EXPECT_TRUE(stop.has()) << "Tab to " << stop.name;
    }
  }
  for (int i = 4; i >= 0; --i) {
    key(ui::Key::ShiftTab);
    EXPECT_TRUE(order[i].has()) << "Shift+Tab to " << order[i].name;
  }
  ASSERT_TRUE(page->portDropdown.triggerBtn.focused);
  EXPECT_FALSE(page->fileEditor.active);
  EXPECT_TRUE(ringAround(TargetOf(&page->portDropdown.triggerBtn)));

  // The port list, closed: the arrows, Home and End choose at once.
  key(ui::Key::Down);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB1"));
  key(ui::Key::End);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB12"));
  key(ui::Key::Home);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB0"));
  key(ui::Key::Up);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB0"));  // no wrapping past the first
  // Open: Return opens it at the chosen port, the arrows move the highlight, Return chooses and closes.
  key(ui::Key::Return);
  EXPECT_TRUE(page->portDropdown.isOpen);
  key(ui::Key::Down);
  key(ui::Key::Down);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB0"));  // only highlighted so far
  key(ui::Key::Return);
  EXPECT_FALSE(page->portDropdown.isOpen);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB12"));
  // Escape closes without choosing.
  key(ui::Key::Return);
  key(ui::Key::Home);
  key(ui::Key::Escape);
  EXPECT_FALSE(page->portDropdown.isOpen);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB12"));
  // Typing a port's last characters finds it; after a pause a new search begins.
  h.Driver().In().TypeText("usb");
  h.Driver().In().TypeText("1");
  Frame();
  Frame();
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB1"));
  h.Frame([&](Context& gtx) { page->Layout(gtx, th, state); }, 2.0);
  h.Driver().In().TypeText("0");
  Frame();
  Frame();
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB0"));

  // Return presses the focused button.
  key(ui::Key::ShiftTab);
  ASSERT_TRUE(page->nextBtn.focused);
  key(ui::Key::Return);
  EXPECT_EQ(state.CurrentScreen, app::ScreenUpload);
}

// A port list opened with the mouse owns the keyboard, whatever had the focus: Down moves in it and
// Return chooses there, never pressing "Next >" for the port the user was moving away from. Meanwhile
// Tab and a click on the path field take nothing from it; Escape closes it and leaves the focus on it.
// Shown again with the list still open, the screen gives the keyboard to the list.
TEST_F(ConfigurationTest, AListOpenedWithTheMouseOwnsTheKeyboard) {
  MakeImage(work / "firmware.bin", 1048576);
  for (const char* name : {"ttyUSB0", "ttyUSB1"}) ports.AddSimulator(name);
  const auto appear = [&] {
    h.Frame([&](Context& gtx) {
      gtx.Appeared = true;
      page->Layout(gtx, th, state);
    });
    Frame();
  };
  const auto key = [&](ui::Key k) {
    h.Key(k);
    Frame();
    Frame();  // a choice reaches SelectedPort at the next frame
  };
  appear();
  ASSERT_TRUE(page->nextBtn.focused);  // ready: the first port and the file
  const RectF trigger = TargetOf(&page->portDropdown.triggerBtn);

  ClickAndFrame(trigger);
  ASSERT_TRUE(page->portDropdown.isOpen);
  key(ui::Key::Down);
  key(ui::Key::Return);
  EXPECT_EQ(state.CurrentScreen, app::ScreenConfiguration) << "Return pressed \"Next >\"";
  EXPECT_FALSE(page->portDropdown.isOpen);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB1"));
  EXPECT_TRUE(page->portDropdown.triggerBtn.focused);

  // Open again: Tab and Shift+Tab stay in the list. The keys typed right after them, before the next
  // frame, are the list's too: Up (or Down) and Return choose there, never pressing the control Tab
  // would have moved to.
  const std::pair<ui::Key, ui::Key> moves[] = {{ui::Key::Tab, ui::Key::Up}, {ui::Key::ShiftTab, ui::Key::Down}};
  for (const auto& [tab, arrow] : moves) {
    ClickAndFrame(trigger);
    ASSERT_TRUE(page->portDropdown.isOpen);
    h.Key(tab);
    h.Key(arrow);
    h.Key(ui::Key::Return);
    Frame();
    Frame();
    EXPECT_FALSE(page->portDropdown.isOpen);
    EXPECT_TRUE(page->portDropdown.triggerBtn.focused);
    EXPECT_EQ(state.SelectedPort, ports.Dev(arrow == ui::Key::Up ? "ttyUSB0" : "ttyUSB1"));
  }
  // The path field clicked beside the open list takes no typing.
  ClickAndFrame(trigger);
  key(ui::Key::Tab);
  EXPECT_TRUE(page->portDropdown.triggerBtn.focused);
  const RectF ed = EditorBox();
  ASSERT_LE(Row(ports.Dev("ttyUSB1"))->y1 + 8, ed.y0) << "the list covers the path field";
  h.Click(ed.x0 + 5, (ed.y0 + ed.y1) / 2);
  Frame();
  Frame();
  h.Type("x");
  key(ui::Key::Up);
  EXPECT_EQ(page->fileEditor.text, work / "firmware.bin");
  EXPECT_TRUE(page->portDropdown.isOpen);
  key(ui::Key::Escape);
  EXPECT_FALSE(page->portDropdown.isOpen);
  EXPECT_TRUE(page->portDropdown.triggerBtn.focused);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB1"));  // Escape chose nothing

  // Left with the list open and shown again: the list, not "Next >", has the keyboard.
  ClickAndFrame(trigger);
  ClickAndFrame(TargetOf(&page->backBtn));
  ASSERT_EQ(state.CurrentScreen, app::ScreenInstructions);
  h.Frame([](Context&) {});  // another screen: the list's trigger is gone, and its focus with it
  state.CurrentScreen = app::ScreenConfiguration;
  appear();
  ASSERT_TRUE(page->portDropdown.isOpen);
  key(ui::Key::Up);
  key(ui::Key::Return);
  EXPECT_EQ(state.CurrentScreen, app::ScreenConfiguration);
  EXPECT_EQ(state.SelectedPort, ports.Dev("ttyUSB0"));
}

// One focus at a time: the path field taken by a click takes the focus from whatever had it (the port
// list just used with the mouse, "Next >" focused as the screen appeared), and the one ring drawn is
// the field's; Tab moves that one ring on to "Browse...", Shift+Tab back to the field.
TEST_F(ConfigurationTest, ThePathFieldClickedTakesTheFocusFromEveryOtherControl) {
  MakeImage(work / "firmware.bin", 1048576);
  for (const char* name : {"ttyUSB0", "ttyUSB1"}) ports.AddSimulator(name);
  // The focus rings drawn: each is four thin bars in the ring's colour, the top and bottom ones first.
  const auto rings = [&] {
    std::vector<RectF> out;
    const auto& ops = h.Ops();
    const auto bar = [&](std::size_t i) {
      return ops[i].kind == OpKind::Fill && ops[i].color == FocusRingColor && ops[i].rounding == 0 &&
             (ops[i].rect.H() <= 2 || ops[i].rect.W() <= 2);
    };
    for (std::size_t i = 0; i + 3 < ops.size(); ++i) {
      if (bar(i) && bar(i + 1) && bar(i + 2) && bar(i + 3) && ops[i].rect.x0 == ops[i + 1].rect.x0) {
        out.push_back({ops[i].rect.x0, ops[i].rect.y0, ops[i + 1].rect.x1, ops[i + 1].rect.y1});
        i += 3;
      }
    }
    return out;
  };
  const auto around = [](const RectF& ring, const RectF& r) {
    return ring.x0 < r.x0 && ring.y0 < r.y0 && ring.x1 > r.x1 && ring.y1 > r.y1 && r.x0 - ring.x0 < 16;
  };
  // The frames the window draws for an event: the event's own and those they ask for.
  const auto settle = [&] {
    Frame();
    for (int i = 0; i < 10 && h.MoreWanted(); ++i) Frame();
  };
  const auto clickField = [&] {
    const RectF ed = EditorBox();
    h.Click(ed.x1 - 5, (ed.y0 + ed.y1) / 2);
    settle();
  };
  struct Case {
    const char* before;
    std::function<void()> focus;  // gives the focus to another control first
    std::function<bool()> had;
  };
  const Case cases[] = {
      {"the port list, chosen from with the mouse",
       [&] {
         ClickAndFrame(TargetOf(&page->portDropdown.triggerBtn));
         ClickAndFrame(*Row(ports.Dev("ttyUSB1")));
         Frame();
       },
       [&] { return page->portDropdown.triggerBtn.focused; }},
      {"\"Next >\", focused as the screen appeared",
       [&] {
         h.Frame([&](Context& gtx) {
           gtx.Appeared = true;
           page->Layout(gtx, th, state);
         });
         Frame();
       },
       [&] { return page->nextBtn.focused; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    h.Frame([](Context&) {});  // another screen between the cases: no control keeps the focus
    settle();
    c.focus();
    settle();
    ASSERT_TRUE(c.had());
    ASSERT_EQ(rings().size(), 1u);
    clickField();
    ASSERT_TRUE(page->fileEditor.active);
    EXPECT_FALSE(c.had());
    const auto drawn = rings();
    ASSERT_EQ(drawn.size(), 1u) << "focus rings after the click on the path field";
    EXPECT_TRUE(around(drawn[0], EditorBox()));
    h.Key(ui::Key::Tab);
    settle();
    EXPECT_TRUE(page->browseBtn.focused);
    EXPECT_FALSE(page->fileEditor.active);
    ASSERT_EQ(rings().size(), 1u) << "focus rings after Tab out of the path field";
    EXPECT_TRUE(around(rings()[0], TargetOf(&page->browseBtn)));
    // By key: Shift+Tab takes the field again, and the ring with it.
    h.Key(ui::Key::ShiftTab);
    settle();
    EXPECT_TRUE(page->fileEditor.active);
    EXPECT_FALSE(page->browseBtn.focused);
    ASSERT_EQ(rings().size(), 1u) << "focus rings after Shift+Tab into the path field";
    EXPECT_TRUE(around(rings()[0], EditorBox()));
  }
}

// Where the focus starts when the screen appears and "Next >" cannot be pressed yet: the port list
// while no port is chosen, otherwise the path field.
TEST_F(ConfigurationTest, TheFocusStartsOnTheFirstControlThatNeedsInput) {
  for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyUSB2"}) ports.AddSimulator(name);
  const auto appear = [&] {
    h.Frame([&](Context& gtx) {
      gtx.Appeared = true;
      page->Layout(gtx, th, state);
    });
    Frame();
  };
  appear();  // the first port is chosen; no file
  EXPECT_TRUE(page->fileEditor.active);
  EXPECT_FALSE(page->nextBtn.focused);
  h.Type("x");
  Frame();
  EXPECT_EQ(page->fileEditor.text, "x");  // typing goes straight into the field

  fs::remove(ports.Dev("ttyUSB0"));
  page->refreshBtn.clicks = 1;
  Frame();
  ASSERT_EQ(state.SelectedPort, "");
  appear();
  EXPECT_TRUE(page->portDropdown.triggerBtn.focused);
  EXPECT_FALSE(page->fileEditor.active);
}

TEST_F(ConfigurationTest, WithoutPortsTheListOffersNoPortsFound) {
  MakeImage(work / "firmware.bin", 1048576);
  Frame();
  EXPECT_TRUE(Shows("Select..."));
  ClickAndFrame(TargetOf(&page->portDropdown.triggerBtn));
  ASSERT_TRUE(Row("No ports found"));
  ClickAndFrame(*Row("No ports found"));
  Frame();
  EXPECT_TRUE(Shows("No ports found"));
  EXPECT_FALSE(page->portDropdown.isOpen);
  EXPECT_EQ(state.SelectedPort, "");
  EXPECT_FALSE(Shows("Status: Ready to upload"));
  ExpectNextLook(Grey, GreyText);
}

// The page's own state survives leaving the screen: an open list is still open on return.
TEST_F(ConfigurationTest, AVisitLaterKeepsEverythingAndTheFirstLayoutRunsOnce) {
  ports.AddSimulator("ttyUSB0");
  MakeImage(work / "firmware.bin", 1048576);
  Frame();
  ClickAndFrame(TargetOf(&page->portDropdown.triggerBtn));
  ClickAndFrame(TargetOf(&page->backBtn));
  EXPECT_EQ(state.CurrentScreen, app::ScreenInstructions);
  MakeSparse(work / "newer.bin", 1000);
  ports.AddSimulator("ttyACM0");
  state.CurrentScreen = app::ScreenConfiguration;
  Frame();
  EXPECT_TRUE(page->portDropdown.isOpen);
  EXPECT_TRUE(Row(ports.Dev("ttyUSB0")));
  EXPECT_EQ(page->fileEditor.text, work / "firmware.bin");
  EXPECT_EQ(state.AvailablePorts, std::vector<std::string>{ports.Dev("ttyUSB0")});
}

// After the size verdicts, the bytes as the receiver's bootloader will judge them: each refusal is
// shown under the editor and leaves "Next >" grey, and a click on it goes nowhere; a good image is
// valid and makes it blue.
TEST_F(ConfigurationTest, FilesTheReceiverWouldNotStartAreRefused) {
  ports.AddSimulator("ttyUSB0");
  Frame();
  const std::string file = work / "firmware.bin";
  auto good = [] { return test_support::MakeFirmwareImage({.size = 1048576}); };
  struct Case {
    const char* verdict;
    std::function<std::vector<std::uint8_t>()> bytes;
  };
  const Case cases[] = {
      {"✗ Not a firmware image for the receiver",
       [] {
         std::vector<std::uint8_t> d(900000);
         for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::uint8_t(i * 131 + (i >> 9));
         return d;
       }},
      {"✗ Firmware is for an ESP32-S3, not the receiver's ESP32",
       [] { return test_support::MakeFirmwareImage({.size = 1048576, .chipId = 9}); }},
      {"✗ Firmware is for chip id 77, not the receiver's ESP32",
       [] { return test_support::MakeFirmwareImage({.size = 1048576, .chipId = 77}); }},
      {"✗ Firmware image is cut short (segment 3 ends after the file)",
       [] {
         auto d = test_support::MakeFirmwareImage({.size = 1600 * 1024});
         d.resize(1000 * 1024);
         return d;
       }},
      {"✗ Firmware image is damaged (checksum does not match)",
       [&] {
         auto d = good();
         d[700000] ^= 0x40;
         return d;
       }},
      {"✗ Firmware image is damaged (SHA-256 does not match)",
       [&] {
         auto d = good();
         d[3] ^= 0x01;
         return d;
       }},
      {"✗ This is the bootloader (bootloader.bin), not the receiver's firmware",
       [] { return test_support::MakeFirmwareImage({.size = 1048576, .bootloader = true}); }},
      {"✗ This is a merged image (bootloader, partition table and firmware): choose the firmware's own .bin",
       [] { return test_support::MakeMergedImage({.size = 1000000}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    WriteBytes(file, c.bytes());
    page->pendingPath.Put(file);
    Frame();
    EXPECT_FALSE(state.FileValid);
    EXPECT_TRUE(Shows(c.verdict));
    EXPECT_FALSE(Shows("Status: Ready to upload"));
    ExpectNextLook(Grey, GreyText);
    ClickAndFrame(Next());
    EXPECT_EQ(state.CurrentScreen, app::ScreenConfiguration);
    h.Move(1, 1);  // off the button, so that the next look is not its hover
  }
  WriteBytes(file, good());
  page->pendingPath.Put(file);
  Frame();
  EXPECT_TRUE(Shows("✓ File is valid (1.00 MB)"));
  ExpectNextLook(Blue, th.ContrastFg);
}

// The file is read when its path changes (or it comes back from an upload), not at every frame: a
// file spoilt on disk after it was judged keeps its verdict until then; the upload judges the bytes
// it reads anyway.
TEST_F(ConfigurationTest, TheFileIsNotReadAtEveryFrame) {
  ports.AddSimulator("ttyUSB0");
  MakeImage(work / "firmware.bin", 1048576);
  Frame();
  ASSERT_TRUE(state.FileValid);
  WriteBytes(work / "firmware.bin", std::vector<std::uint8_t>(1048576, 0));
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_TRUE(state.FileValid);
  EXPECT_TRUE(Shows("✓ File is valid (1.00 MB)"));
  page->pendingPath.Put(work / "firmware.bin");  // chosen again
  Frame();
  EXPECT_TRUE(Shows("✗ Not a firmware image for the receiver"));
}

// Back from a failed upload, and after "Flash Another": the file is judged afresh, since it may have
// been cut or replaced while it was being flashed.
TEST_F(ConfigurationTest, TheFileIsJudgedAfreshAfterAnUpload) {
  ports.AddSimulator("ttyUSB0");
  MakeImage(work / "firmware.bin", 1048576);
  Frame();
  ASSERT_TRUE(state.FileValid);
  for (bool failed : {true, false}) {
    SCOPED_TRACE(failed ? "< Back after a failure" : "Flash Another");
    MakeImage(work / "firmware.bin", 1048576);
    state.FirmwarePath = work / "firmware.bin";
    validateFile(state);
    state.GoNext();
    ASSERT_EQ(state.CurrentScreen, app::ScreenUpload);
    fs::resize_file(work / "firmware.bin", 100);
    if (failed) {
      state.UploadError = core::Error("failed to read firmware file: file too small: 0.00 MB (min: 0.8 MB)");
      state.GoBack();
    } else {
      state.DoAgain();
    }
    ASSERT_EQ(state.CurrentScreen, app::ScreenConfiguration);
    Frame();
    EXPECT_FALSE(state.FileValid);
    EXPECT_EQ(state.ValidationMsg, "✗ File too small: 0.00 MB (min: 0.8 MB)");
    EXPECT_TRUE(Shows("✗ File too small: 0.00 MB (min: 0.8 MB)"));
  }
}

}  // namespace
}  // namespace quennick::pages
