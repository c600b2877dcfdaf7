// Panel1: the bottom strip with a raised one-pixel bevel. Places its children as the design
// does: the log aligned right at full inner height, the buttons at fixed offsets from the
// left; hidden children take no room.
#pragma once

#include <gtkmm/widget.h>

#include <vector>

namespace corvent::app {

class Panel : public Gtk::Widget {
 public:
  explicit Panel(double scale);
  ~Panel() override;

  // Children are placed at design positions; right_aligned ones stack from the right edge.
  void AddAt(Gtk::Widget& child, int left, int top, int width, int height);
  void AddRightAligned(Gtk::Widget& child, int width);
  void Remove(Gtk::Widget& child);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                     int& minimum_baseline, int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  struct Child {
    Gtk::Widget* widget;
    bool right_aligned;
    int left, top, width, height;  // design values
  };
  double scale_;
  std::vector<Child> children_;
};

}  // namespace corvent::app
