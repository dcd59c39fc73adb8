#include "widgets/dropdown.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ui/button.h"
#include "ui/label.h"
#include "ui/layout.h"

namespace quennick::widgets {
namespace {

using namespace ui;

// Border lines are one device pixel wide at every scale.
constexpr int BorderPx = 1;
constexpr float MaxHeightDp = 200;
constexpr float TriggerInsetDp = 8;
constexpr float ArrowGapDp = 8;
constexpr float RowInsetDp = 8;

const Color TriggerFill = Rgb(0xCFCFCF);
const Color BorderColor = Rgb(0x000000);
const Color ListBackground = Rgb(0xFFFFFF);
const Color RowChosen = Rgb(0xE6E6FA);
const Color RowHovered = Rgb(0xF5F5F5);
const Color RowAtRest = Rgb(0xFFFFFF);

bool Chosen(const Dropdown& d) { return d.Selected >= 0 && std::size_t(d.Selected) < d.Options.size(); }

// The boxed field: the chosen option (or "Select...") and the arrow, over a grey fill with a black
// border. The whole box is the trigger's clickable area; it shows no highlight of its own.
Dimensions layoutTriggerButton(Context& gtx, const Theme& th, Dropdown& d) {
  const LabelStyle text{.sizeSp = th.TextSize, .color = th.Fg};
  const std::string& shown = Chosen(d) ? d.Options[std::size_t(d.Selected)] : std::string("Select...");
  const char* arrow = d.isOpen ? "▲" : "▼";
  auto back = [&](Context& c) {
    const Size s = c.Constraints.Min;
    const float w = float(s.x), h = float(s.y), b = float(BorderPx);
    Ops& ops = *c.Ops;
    Fill(ops, {0, 0, w, h}, TriggerFill);
    Fill(ops, {0, 0, w, b}, BorderColor);
    Fill(ops, {0, h - b, w, h}, BorderColor);
    Fill(ops, {0, 0, b, h}, BorderColor);
    Fill(ops, {w - b, 0, w, h}, BorderColor);
    AddHit(ops, {0, 0, w, h}, HitKind::Click, &d.triggerBtn);
    return Dimensions{s};
  };
  auto front = [&](Context& c) {
    return Inset::Uniform(TriggerInsetDp).Layout(c, [&](Context& c2) {
      return Flex{Axis::Horizontal, Spacing::SpaceBetween, Alignment::Start}.Layout(
          c2, {Flexed(1, [&](Context& c3) { return Label(c3, text, shown); }), Rigid([&](Context& c3) {
                 return Inset{0, 0, 0, ArrowGapDp}.Layout(c3, [&](Context& c4) { return Label(c4, text, arrow); });
               })});
    });
  };
  const Dimensions dims = Stack(gtx, {Expanded(back), Stacked(front)});
  if (d.triggerBtn.focused) FocusRing(gtx, {0, 0, float(dims.size.x), float(dims.size.y)});
  return dims;
}

// The keys of a focused dropdown. Closed: Return or Space opens the list at the chosen option, the
// arrows, Home and End choose at once. Open: they move the highlight, Return chooses it and closes,
// Escape closes. Typing finds the first option that ends in what was typed (a port's last characters,
// "USB1"); a pause of a second starts a new search.
void takeKeys(Dropdown& d, double now) {
  const int n = int(d.Options.size());
  for (Key k : std::exchange(d.triggerBtn.keys, {})) {
    int& at = d.isOpen ? d.highlighted : d.Selected;
    switch (k) {
      case Key::Return:
      case Key::Space:
        if (!d.isOpen) {
          d.isOpen = true;
          d.highlighted = Chosen(d) ? d.Selected : (n > 0 ? 0 : -1);
        } else {
          if (d.highlighted >= 0 && d.highlighted < n) d.Selected = d.highlighted;
          d.isOpen = false;
        }
        break;
      case Key::Escape:
        d.isOpen = false;
        break;
      case Key::Up:
        if (n > 0) at = (at < 0 || at >= n) ? n - 1 : std::max(0, at - 1);
        break;
      case Key::Down:
        if (n > 0) at = (at < 0 || at >= n) ? 0 : std::min(n - 1, at + 1);
        break;
      case Key::Home:
        if (n > 0) at = 0;
        break;
      case Key::End:
        if (n > 0) at = n - 1;
        break;
      default:
        break;
    }
  }
  std::string typed = std::exchange(d.triggerBtn.typed, {});
  std::erase_if(typed, [](char c) { return c == ' ' || c == '\t'; });
  if (typed.empty()) return;
  if (now - d.typedAt > 1.0) d.typeAhead.clear();
  d.typedAt = now;
  d.typeAhead += typed;
  const auto lower = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string want = lower(d.typeAhead);
  for (int i = 0; i < n; ++i) {
    if (!lower(d.Options[std::size_t(i)]).ends_with(want)) continue;
    (d.isOpen ? d.highlighted : d.Selected) = i;
    break;
  }
}

// One option row: its fill (chosen, hovered or at rest) under its label, all one clickable area.
Dimensions layoutOption(Context& gtx, const Theme& th, Dropdown& d, int i) {
  Clickable& btn = d.optionButtons[std::size_t(i)];
  auto back = [&](Context& c) {
    const Size s = c.Constraints.Min;
    const RectF r{0, 0, float(s.x), float(s.y)};
    Color fill = RowAtRest;
    if (i == d.Selected)
      fill = RowChosen;
    else if (btn.hovered || i == d.highlighted)
      fill = RowHovered;
    Fill(*c.Ops, r, fill);
    AddHit(*c.Ops, r, HitKind::Click, &btn);
    return Dimensions{s};
  };
  auto front = [&](Context& c) {
    return Inset::Uniform(RowInsetDp).Layout(c, [&](Context& c2) {
      return Label(c2, {.sizeSp = th.TextSize, .color = th.Fg}, d.Options[std::size_t(i)]);
    });
  };
  return Stack(gtx, {Expanded(back), Stacked(front)});
}

// The open list, triggerWidth wide and at most 200 dp tall: side and bottom borders, a white
// background, and the scrolling rows. It blocks pointer input everywhere on it, so a click on its
// border or background never reaches what lies beneath.
Dimensions layoutOptions(Context& gtx, const Theme& th, Dropdown& d, int triggerWidth) {
  const int maxHeight = gtx.Dp(MaxHeightDp);
  const int contentWidth = std::max(0, triggerWidth - 2 * BorderPx);
  auto back = [&](Context& c) {
    const Size s = c.Constraints.Min;
    const float w = float(s.x), h = float(s.y), b = float(BorderPx);
    Ops& ops = *c.Ops;
    AddHit(ops, {0, 0, w, h}, HitKind::Block, nullptr);
    Fill(ops, {0, 0, b, h}, BorderColor);
    Fill(ops, {w - b, 0, w, h}, BorderColor);
    Fill(ops, {0, h - b, w, h}, BorderColor);
    Fill(ops, {b, 0, w - b, h - b}, ListBackground);
    return Dimensions{s};
  };
  auto front = [&](Context& c) {
    // Insets of one device pixel (not dp) on the left, right and bottom; none at the top.
    const std::size_t start = c.Ops->Mark();
    const Constraints inner{{contentWidth, 0}, {contentWidth, std::max(0, maxHeight - BorderPx)}};
    Dimensions list = LayoutWith(c, inner, [&](Context& k) {
      return LayoutList(k, th, d.list, int(d.Options.size()), [&](Context& row, int i) {
        // Rows are as wide as the content; the list clips them where its scroll strip begins.
        Context r = row.With({{contentWidth, 0}, {contentWidth, row.Constraints.Max.y}});
        return layoutOption(r, th, d, i);
      });
    });
    c.Ops->Shift(start, {BorderPx, 0});
    return Dimensions{{list.size.x + 2 * BorderPx, list.size.y + BorderPx}};
  };
  return LayoutWith(gtx, {{triggerWidth, 0}, {triggerWidth, maxHeight}}, [&](Context& c) {
    return Stack(c, {Expanded(back), Stacked(front)});
  });
}

}  // namespace

Dropdown NewDropdown(std::vector<std::string> options) {
  Dropdown d;
  d.optionButtons.resize(options.size());
  d.Options = std::move(options);
  return d;
}

Dimensions Dropdown::Layout(Context& gtx, const Theme& th) {
  while (optionButtons.size() < Options.size()) optionButtons.emplace_back();
  triggerBtn.takesKeys = true;
  if (triggerBtn.Clicked()) {
    isOpen = !isOpen;
    // Opened by a click as by a key: the keys start from the chosen option.
    highlighted = isOpen && Chosen(*this) ? Selected : -1;
  }
  // The row the keys move to is scrolled into view, however many ports the list holds.
  const bool wasOpen = isOpen;
  const int wasHighlighted = highlighted;
  takeKeys(*this, gtx.Now);
  if (isOpen && (!wasOpen || highlighted != wasHighlighted)) list.reveal = highlighted;
  // Every row's clicks are taken, also those of rows beyond the current options; the highest wins.
  for (std::size_t i = 0; i < optionButtons.size(); ++i) {
    if (optionButtons[i].Clicked()) {
      Selected = int(i);
      isOpen = false;
    }
  }

  // The open list owns the keyboard, however it was opened and whatever had the focus before (a
  // screen shown again with the list still open): the arrows move in it, Return chooses, Escape
  // closes it and leaves the focus on the trigger, and no other control takes a key meanwhile.
  triggerBtn.holdsKeys = isOpen;
  if (isOpen && !triggerBtn.focused) triggerBtn.wantFocus = true;

  const Dimensions trigger = layoutTriggerButton(gtx, th, *this);
  if (isOpen && !Options.empty()) {
    // Drawn after everything else and on top, its first pixel row on the trigger's bottom border.
    Ops& ops = *gtx.Ops;
    const std::size_t start = ops.Mark();
    ops.PushDeferred();
    layoutOptions(gtx, th, *this, trigger.size.x);
    ops.PopDeferred();
    ops.Shift(start, {0, trigger.size.y - BorderPx});
  }
  return trigger;
}

}  // namespace quennick::widgets
