// ListBox1: the activity log list. Newest line on top, selected and in view at every drawn
// frame; rows clip at the right edge, the list never scrolls sideways.
//
// The rows are drawn by the log itself rather than built as widgets: a new line then changes
// what the rows show and the scroll bar's range, and never the size of anything, so the
// window is not laid out again for every line the device sends.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/scrolledwindow.h>
#include <pangomm/layout.h>
#include <sigc++/signal.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/activity_log_lines.h"

namespace corvent::app {

class ActivityLogView : public Gtk::ScrolledWindow {
 public:
  explicit ActivityLogView(std::size_t cap = ActivityLogLines::kCap);
  ~ActivityLogView() override;

  // Takes the line at once; the list shows it at its next frame, together with every other
  // line added before that frame.
  void AddLine(std::string line);

  const ActivityLogLines& lines() const { return lines_; }
  // Position of the selected line, or -1. Shows the lines still waiting for a frame first,
  // so it answers for the log as it stands.
  int selected() const;
  void Select(int position);

  // The rows drawn last: the position of each and the text it shows.
  std::vector<std::pair<unsigned, std::string>> ShownRows() const;

  // Emitted once the lines added since the last frame are in the list, before that frame's
  // layout and drawing; for a line that changes nothing drawn (like every row in view, the
  // top selected and in view), at once, without a frame.
  sigc::signal<void()>& signal_shown() { return shown_; }

  // The rows' drawing area calls back into the log.
  friend struct LogRowsAccess;

 private:
  struct DrawnRow {
    unsigned position;
    std::string text;
    Glib::RefPtr<Pango::Layout> layout;
  };

  // Makes the waiting lines the list's, selects the top line and brings it into view; false
  // when no line was waiting.
  bool Show();
  void Allocated(int width, int height);
  void Draw(GtkSnapshot* snapshot, int width);
  void StyleChanged();
  int RowHeight();
  // The rows drawn last show the lines in view as they stand now, and the selection.
  bool DrawnRowsCurrent();
  double RangeFor(std::size_t lines);
  // Leaves the range as it stands, noting whether it is behind, when the range the lines ask
  // for would change nothing drawn; true then.
  bool HoldRange();
  void UpdateRange(bool lazy);
  // The scroll bar is an overlay indicator that is faded out.
  bool ScrollBarHidden();
  // The scrolled window's vertical adjustment, once it has handed it over.
  GtkAdjustment* Vertical() const;
  // Where the view's top is, in pixels from the first row's top.
  double ViewTop() const;
  // The rows that the view's current position and height cover: [first, end).
  std::pair<unsigned, unsigned> RowsInView();
  void ScrollToRow(unsigned row);
  void Pressed(double y);
  bool KeyPressed(guint keyval);

  ActivityLogLines lines_;
  bool waiting_ = false;
  guint tick_ = 0;
  int selected_ = -1;
  int row_height_ = 0;
  int height_ = 0;
  bool range_behind_ = false;  // the scroll range waits for the view to move
  sigc::connection bar_shown_;
  GtkWidget* rows_ = nullptr;
  std::vector<DrawnRow> drawn_;
  int drawn_selected_ = -1;
  sigc::signal<void()> shown_;
};

}  // namespace corvent::app
