#pragma once
// The configuration screen: the serial port and the firmware file are chosen here. At its first
// layout the ports are listed (the first one chosen) and the newest ".bin" file of the working
// directory is put into the path editor, so a user with everything in place needs no click before
// "Next >". From then on the port list follows the plug: receivers plugged in and pulled out show
// without "Refresh".
#include <memory>
#include <string>

#include "app/app_state.h"
#include "pages/file_selection.h"
#include "pages/port_follower.h"
#include "ports/ports.h"
#include "ui/context.h"
#include "ui/editor.h"
#include "ui/input.h"
#include "ui/layout.h"
#include "ui/theme.h"
#include "widgets/dropdown.h"

namespace quennick::pages {

struct ConfigurationPage {
  ui::Clickable backBtn;
  ui::Clickable nextBtn;
  ui::Clickable refreshBtn;
  ui::Clickable browseBtn;
  // The firmware path as the user sees and edits it; Return submits (and the page ignores it).
  ui::EditorState fileEditor;
  widgets::Dropdown portDropdown = widgets::NewDropdown({});
  bool initialized = false;
  // A path chosen in the file chooser on its worker thread, waiting for the next layout.
  PendingPath pendingPath;

  // Where the ports are listed from (the machine's /dev and /sys) and where the automatic choice looks for a file
  // (empty: the process's working directory). Tests point them at directories of their own.
  ports::Roots portRoots;
  std::string workDir;
  // Whether the list follows the ports as they come and go (from the first layout on); tests of
  // "Refresh" alone turn it off.
  bool followPorts = true;
  // The watcher's thread and its news; null before the first layout, when following is off, or when
  // the ports could not be watched ("Refresh" still lists them).
  std::unique_ptr<PortFollower> portFollower;

  ui::Dimensions Layout(ui::Context& gtx, const ui::Theme& th, app::AppState& state);
  // Lists the ports again into AvailablePorts and the dropdown; "No ports found" when there is none.
  // The chosen port is kept by its name: still listed, it stays chosen wherever it now stands; gone,
  // nothing is chosen. The first listing chooses the first port; a later one chooses only a port that
  // appeared since the list was last shown, when none is chosen (the receiver just plugged in), never
  // one that was there already (another board on the bench, left alone when the chosen one went).
  void refreshPorts(app::AppState& state);

 private:
  // Steps 1 to 8 of a frame: the first layout's work, a chosen path, the buttons, the list, the editor.
  void takeInput(ui::Context& gtx, app::AppState& state);
  // The page's rows, top to bottom.
  ui::Dimensions header(ui::Context& c, const ui::Theme& th);
  ui::Dimensions portSection(ui::Context& c, const ui::Theme& th);
  ui::Dimensions fileSection(ui::Context& c, const ui::Theme& th, const app::AppState& state);
  ui::Dimensions status(ui::Context& c, const ui::Theme& th, bool ready);
  ui::Dimensions navigation(ui::Context& c, const ui::Theme& th, bool ready);
  ui::Dimensions fieldRow(ui::Context& c, const ui::Theme& th, const ui::Widget& field, ui::Clickable& btn,
                          const char* text);
  ui::Dimensions editorBox(ui::Context& c, const ui::Theme& th);

  // Lists the ports again; `appeared` names ports the watcher saw come (again) since the last listing,
  // beside those the list did not hold.
  void listPorts(app::AppState& state, const std::vector<std::string>& appeared);
  // The watcher's news, taken while the port list is closed (an open list is not rebuilt under the
  // pointer).
  void followPlug(app::AppState& state);

  bool portsListed_ = false;
};

std::unique_ptr<ConfigurationPage> NewConfigurationPage();

}  // namespace quennick::pages
