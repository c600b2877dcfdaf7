/*
 * A GTK widget that places its own children at scaled design positions and draws its bevel by
 * hand. Adding a child makes the panel its parent and records its design values; allocation
 * multiplies them by scale_ each time, so the stored numbers stay unscaled. The panel does not own
 * its children: one that is to be destroyed first must go through Remove.
 */
#include "window/panel.h"

#include <gtkmm/snapshot.h>

#include "window/layout.h"

namespace corvent::app {

Panel::Panel(double scale) : Glib::ObjectBase("CorventPanel"), scale_(scale) {
  set_name("Panel1");
  add_css_class("panel");
  set_overflow(Gtk::Overflow::HIDDEN);
}

Panel::~Panel() {
  // GTK expects a widget to have no children left when it is finalized, so those still listed are
  // detached here.
  for (auto& child : children_) child.widget->unparent();
}

void Panel::AddAt(Gtk::Widget& child, int left, int top, int width, int height) {
  child.set_parent(*this);
  children_.push_back({&child, false, left, top, width, height});
}

void Panel::AddRightAligned(Gtk::Widget& child, int width) {
  child.set_parent(*this);
  children_.push_back({&child, true, 0, 0, width, 0});
}

// A widget that is not listed is ignored. The loop returns right after erasing, as the iterator is
// no longer valid.
void Panel::Remove(Gtk::Widget& child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->widget == &child) {
      child.unparent();
      children_.erase(it);
      return;
    }
  }
}

Gtk::SizeRequestMode Panel::get_request_mode_vfunc() const {
  return Gtk::SizeRequestMode::CONSTANT_SIZE;
}

void Panel::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                          int& minimum_baseline, int& natural_baseline) const {
  // -1 tells GTK that there is no baseline.
  minimum_baseline = natural_baseline = -1;
  if (orientation == Gtk::Orientation::VERTICAL) {
    minimum = natural = layout::Scaled(layout::kPanelHeight, scale_);
  } else {
    // A minimum of zero keeps the panel from forcing the window wider than its screen; the design
    // width is only the natural size.
    minimum = 0;
    natural = layout::Scaled(layout::kNormalClientWidth, scale_);
  }
}

void Panel::size_allocate_vfunc(int width, int height, int) {
  const int bevel = layout::Scaled(layout::kPanelBevel, scale_);
  // The free right edge, moved left by each visible right-aligned child. At scale 1 and width 1150
  // it starts at 1149, so the log, 621 wide, spans 528 to 1149.
  int right = width - bevel;
  for (auto& child : children_) {
    if (!child.widget->get_visible()) continue;
    // Children are measured first so the toolkit never sees an unmeasured allocation; the
    // design sizes are exact and win over the theme's minimums.
    int min = 0, nat = 0, mb = 0, nb = 0;
    child.widget->measure(Gtk::Orientation::HORIZONTAL, -1, min, nat, mb, nb);
    child.widget->measure(Gtk::Orientation::VERTICAL, -1, min, nat, mb, nb);
    Gtk::Allocation a;
    if (child.right_aligned) {
      const int w = layout::Scaled(child.width, scale_);
      right -= w;
      // Clamped because a height smaller than both bevels would give a negative size.
      a = Gtk::Allocation(right, bevel, w, std::max(0, height - 2 * bevel));
    } else {
      a = Gtk::Allocation(layout::Scaled(child.left, scale_), layout::Scaled(child.top, scale_),
                          layout::Scaled(child.width, scale_),
                          layout::Scaled(child.height, scale_));
    }
    child.widget->size_allocate(a, -1);
  }
}

void Panel::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const int w = get_width(), h = get_height();
  const int b = layout::Scaled(layout::kPanelBevel, scale_);
  const Gdk::RGBA light("#ffffff"), dark("#808080");
  snapshot->append_color(light, Gdk::Rectangle(0, 0, w, b));
  snapshot->append_color(light, Gdk::Rectangle(0, 0, b, h));
  // Drawn after the light edges, so dark wins in the two corners they share, bottom left and top
  // right.
  snapshot->append_color(dark, Gdk::Rectangle(0, h - b, w, b));
  snapshot->append_color(dark, Gdk::Rectangle(w - b, 0, b, h));
  // This override replaces the default drawing of children, so each must be drawn here, after the
  // bevel and so on top of it.
  for (auto& child : children_) snapshot_child(*child.widget, snapshot);
}

}  // namespace corvent::app
