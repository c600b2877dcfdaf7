// ListBox1: the activity log list. Newest line on top, selected and in view at every drawn
// frame; rows clip at the right edge, the list never scrolls sideways.
//
// The state lives in ActivityLogModel; this widget measures, draws what the model says and
// sets the range it asks for.
//
// Decision: rows drawn by the log itself, not built as widgets. Problem: the toolkit's list view
// resized itself up to the window at every frame with new lines, and in GTK 4.8 on X11 any
// layout that reaches the window costs X round trips. Figure: main-thread CPU a line at 1,000
// lines a second, 126 µs with the list view, 60 µs drawn (per frame 2.2 ms, 0.87 ms). Remove
// when the toolkit lays a window out without asking the X server (or the kiosk leaves X11).
//
// Decision: lines added between two frames reach the list as one change, at the next frame's
// tick. Problem: a burst of device bytes cost a selection, a scroll and a redraw a line.
// Figure: filling the log with 12,000 bytes took 2.47 CPU s a line at a time, 0.08 at a frame.
// Remove only with a toolkit whose list takes a batch as cheaply.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/scrolledwindow.h>
#include <pangomm/layout.h>
#include <sigc++/signal.h>

#include <string>
#include <utility>
#include <vector>

#include "window/activity_log_model.h"
#include "window/activity_log_row.h"

namespace corvent::app {

class ActivityLogView : public Gtk::ScrolledWindow, private LogRowsOwner {
 public:
  explicit ActivityLogView(std::size_t cap = ActivityLogModel::kCap);
  ~ActivityLogView() override;

  // Takes the line at once, as the log keeps it (the controller has cut it already, as
  // kiosk::BoundedLogLine says); the list shows it at its next frame, together with every other
  // line added before that frame.
  void AddLine(std::string line);
  // Shows the lines still waiting for a frame now, as the frame would.
  void Flush();

  // The lines as stored, and what the list shows of them.
  const ActivityLogModel& lines() const { return model_; }
  // Position of the selected line, or -1; lines waiting for a frame are not counted in.
  int selected() const { return model_.selected(); }
  void Select(int position);

  // The rows drawn last: the position of each and the text it shows (LogRowText).
  std::vector<std::pair<unsigned, std::string>> ShownRows() const;

  // Emitted once the lines added since the last frame are in the list, before that frame's
  // layout and drawing; for a line that changes nothing drawn (like every row in view, the
  // top selected and in view), at once, without a frame.
  sigc::signal<void()>& signal_shown() { return shown_; }

 private:
  struct DrawnRow {
    unsigned position;
    std::string text;
    Glib::RefPtr<Pango::Layout> layout;
  };

  void RowsAllocated(int width, int height) override;
  void RowsSnapshot(GtkSnapshot* snapshot, int width) override;
  void RowsStyleChanged() override;
  void RowsScrolled() override;

  // A frame's update: the pending lines, the range, the view's top, in that order.
  void Frame();
  void RequestFrame();
  // The one place the vertical range is set, as the model asks.
  void ApplyRange();
  void MeasureRowHeight();
  void Pressed(double y);
  bool KeyPressed(guint keyval);

  ActivityLogModel model_;
  guint tick_ = 0;
  sigc::connection bar_shown_;
  GtkWidget* rows_ = nullptr;
  std::vector<DrawnRow> drawn_;
  sigc::signal<void()> shown_;
};

}  // namespace corvent::app
