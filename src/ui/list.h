#pragma once
// A vertically scrolling list with a scroll indicator in a strip along its right edge.
#include <functional>

#include "ui/color.h"
#include "ui/context.h"

namespace quennick::ui {

struct Theme;

struct ListState {
  float offset = 0;  // pixels scrolled from the top of the content
  // From the last layout, for the input that arrives before the next one.
  float content = 0;   // the content's height
  float viewport = 0;  // the visible height
  float track = 0;     // the length the thumb moves along
  bool thumbHovered = false;
  // An element to bring into view at the next layout (-1: none): the list scrolls by the least that
  // shows it whole, then forgets the request.
  int reveal = -1;

  void ScrollBy(float px) { offset += px; }
  // Dragging the thumb by `px` along its track moves the content by the same fraction.
  void DragBy(float px) {
    if (track > 0 && content > viewport) offset += px * (content - viewport) / track;
  }
};

using ListElement = std::function<Dimensions(Context&, int index)>;

// Lays out `count` elements one under another, each given the list's width less the scrollbar strip,
// scrolled by state.offset (kept within the content), clipped to the list's area. The scrollbar strip
// (10 dp) is always kept; its thumb shows only when the content is taller than the list. The list
// takes all the space its constraints allow.
Dimensions LayoutList(Context& gtx, const Theme& th, ListState& state, int count, const ListElement& element);

}  // namespace quennick::ui
