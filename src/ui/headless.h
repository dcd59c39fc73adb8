#pragma once
// A page under test without a window: the real theme and fonts, a fixed window size and scale,
// synthetic pointer and keyboard input fed frame by frame, and queries over what was drawn.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/frame.h"

namespace quennick::ui {

class Headless {
 public:
  // A window of `sizeDp` at `scale` pixels per dp.
  explicit Headless(Size sizeDp = {800, 600}, float scale = 1);

  // Lays out and draws one frame; the clock moves on by `dt` seconds first.
  void Frame(const LayoutFn& layout, double dt = 1.0 / 60);
  // Whether the last frame asked for another (an animation, or a focus it does not show yet), as the
  // window would draw one.
  bool MoreWanted() const { return moreWanted_; }
  void Resize(Size sizeDp);

  // Input, in pixels of the window, delivered to the targets of the last frame.
  void Move(float x, float y);
  void Press(float x, float y);
  void Release(float x, float y);
  void Click(float x, float y);  // press and release at once
  void Click(const RectF& r) { Click((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2); }
  void Wheel(float x, float y, float notches);
  void Key(ui::Key k);
  // Typing into the text editor that has the focus: text goes in at the next frame.
  void Type(std::string_view text);
  void PressEnter();  // for the next frame

  // What the last frame drew.
  const std::vector<Op>& Ops() const { return driver_.LastOps().All(); }
  // The first text operation whose line is exactly `text`, in drawing order.
  std::optional<RectF> FindText(std::string_view text) const;
  bool HasText(std::string_view text) const { return FindText(text).has_value(); }
  // Every line of text drawn, in drawing order.
  std::vector<std::string> Texts() const;
  // The topmost filled rectangle (not text) that covers (x, y), or nullopt.
  std::optional<Op> TopFillAt(float x, float y) const;
  // The colour of the text operation for `text`.
  std::optional<Color> TextColor(std::string_view text) const;

  Size WindowPx() const { return windowPx_; }
  float Scale() const { return scale_; }
  double Now() const { return now_; }
  FrameDriver& Driver() { return driver_; }

 private:
  FrameDriver driver_;
  Size windowPx_;
  float scale_;
  double now_ = 1000;
  bool enterNext_ = false;
  bool moreWanted_ = false;
};

}  // namespace quennick::ui
