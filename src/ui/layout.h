#pragma once
// The layout kit: constraints in, size out. Columns and rows of rigid and flexed children, insets,
// spacers, layered stacks and centring. A page written with it reads like its table.
#include <functional>
#include <vector>

#include "ui/context.h"

namespace quennick::ui {

using Widget = std::function<Dimensions(Context&)>;

enum class Axis { Horizontal, Vertical };
// Where the free space along the main axis goes when no child is flexed.
enum class Spacing { End, Start, SpaceBetween };
// How children are placed across the main axis.
enum class Alignment { Start, Middle, End };

struct FlexChild {
  bool flexed = false;
  float weight = 0;
  Widget widget;
};

inline FlexChild Rigid(Widget w) { return {false, 0, std::move(w)}; }
inline FlexChild Flexed(float weight, Widget w) { return {true, weight, std::move(w)}; }

// Rigid children are measured first, in order, each with at most the main-axis length still free
// (never below zero); flexed children then share what is left by weight, each forced to its share.
// Children are placed in their listed order. Across the main axis each child may take up to the
// parent's maximum; the flex is as wide as its widest child (at least the parent's minimum).
struct Flex {
  Axis axis = Axis::Vertical;
  Spacing spacing = Spacing::End;
  Alignment alignment = Alignment::Start;

  Dimensions Layout(Context& gtx, const std::vector<FlexChild>& children) const;
};

inline Dimensions Column(Context& gtx, const std::vector<FlexChild>& children) {
  return Flex{Axis::Vertical}.Layout(gtx, children);
}

struct Inset {
  float top = 0, right = 0, bottom = 0, left = 0;  // dp

  static Inset Uniform(float v) { return {v, v, v, v}; }
  Dimensions Layout(Context& gtx, const Widget& w) const;
};

// An empty box of the given size in dp.
Dimensions Spacer(Context& gtx, float widthDp, float heightDp);

// Layers drawn back to front. A stacked layer is measured with the stack's constraints (minimum
// zero); an expanded layer is laid out after them with its minimum at the stack's size. The stack is
// as large as its largest stacked layer.
struct StackChild {
  bool expanded = false;
  Widget widget;
};
inline StackChild Stacked(Widget w) { return {false, std::move(w)}; }
inline StackChild Expanded(Widget w) { return {true, std::move(w)}; }
Dimensions Stack(Context& gtx, const std::vector<StackChild>& layers);

// The child at its natural width within the whole available width, placed at the left offset
// (width - child) / 2 rounded down. Takes the full width.
Dimensions CenterH(Context& gtx, const Widget& w);
// The child at its natural size, centred both ways in all the space the constraints allow.
Dimensions Center(Context& gtx, const Widget& w);

// Lays `w` out with the given constraints and returns its size; its drawing stays where it was made.
Dimensions LayoutWith(Context& gtx, Constraints c, const Widget& w);

}  // namespace quennick::ui
