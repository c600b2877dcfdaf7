// ListBox1: the activity log list. Newest line on top, selected and in view at every drawn
// frame; rows clip at the right edge, the list never scrolls sideways.
//
// The state lives in ActivityLogModel; this widget measures, draws what the model says and
// sets the range it asks for.
//
// Tuning: see bench/README.md, "Log rows drawn by the log".
// Tuning: see bench/README.md, "Log lines at the next frame".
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
