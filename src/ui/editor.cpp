#include "ui/editor.h"

#include "ui/label.h"

namespace quennick::ui {

Dimensions Editor(Context& gtx, EditorState& state) {
  const float px = gtx.Sp(state.style.sizeSp);
  const Size size = gtx.Constraints.Constrain({gtx.Constraints.Max.x, int(LineHeight(gtx, px))});
  const RectF r{0, 0, float(size.x), float(size.y)};
  gtx.Ops->Add({.kind = OpKind::Editor, .rect = r, .fontPx = px, .target = &state});
  AddHit(*gtx.Ops, r, HitKind::Editor, &state);
  return {size};
}

}  // namespace quennick::ui
