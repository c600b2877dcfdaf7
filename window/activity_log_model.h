// The activity log's state, without the toolkit: its lines (newest first, capped in number so
// that months of device traffic keep memory flat), the selection, where the view stands, the
// scroll range the lines ask for against the one last set, and the rows last drawn. The widget
// (window/activity_log_view) tells it what the toolkit measured and draws what it says.
//
// Lines are stored as given, already cut by the controller (kiosk::BoundedLogLine).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvent::app {

class ActivityLogModel {
 public:
  static constexpr std::size_t kCap = 10000;

  explicit ActivityLogModel(std::size_t cap = kCap) : cap_(cap) {}

  // Puts the line on top, waiting for the next flush; returns true when the oldest line was
  // dropped to make room. Costs the same at any size.
  bool AddLine(std::string line);
  std::size_t size() const { return lines_.size(); }
  const std::string& at(std::size_t index) const { return lines_.at(index); }
  std::size_t cap() const { return cap_; }

  // Lines added since the last flush.
  bool pending() const { return pending_; }
  // Whether the pending lines change what is drawn: false when the top line is selected and in
  // view, every row drawn still shows the line now at its place, and the range may wait.
  bool PendingChangesDrawing() const;
  // Takes the pending lines as shown: selects the top line and asks for it in view (see
  // TakeTopWanted). False when no line was pending.
  bool Flush();

  // Position of the selected line, or -1. Lines not yet flushed are not counted in.
  int selected() const { return selected_; }
  // Selects the line at the position, or nothing if there is none; true when that changed.
  bool Select(int position);
  // Asks for the row in view; TakeTopWanted says where the view's top must go for it.
  void BringIntoView(unsigned row) { row_wanted_ = row; }
  // The view's top for the row asked for, when the view must move; clears the request.
  std::optional<double> TakeTopWanted();

  // What the toolkit measured: a row's height (0 until known), the view's height, and its top
  // in pixels from the first row's top.
  void SetRowHeight(int pixels);
  int row_height() const { return row_height_; }
  void SetHeight(int pixels);
  int height() const { return height_; }
  void SetTop(double pixels) { top_ = pixels; }
  double top() const { return top_; }
  // The scroll bar is an overlay indicator that is faded out (not drawn at all).
  void SetScrollBarHidden(bool hidden) { scroll_bar_hidden_ = hidden; }

  // The range every line needs: all rows, and never less than the view.
  double RangeWanted() const;
  // The range to set now, or none: when it is set already, or when a new one would change
  // nothing drawn (see the note in the source).
  std::optional<double> RangeToSet() const;
  // The widget set the range, with the view's height as the page and a row's as the step.
  void RangeSet(double upper);

  // The rows that the view's top and height cover: [first, end).
  std::pair<unsigned, unsigned> RowsInView() const;
  // The widget drew the rows [first, end) with the selection as it stands.
  void Drawn(unsigned first, unsigned end);
  // What was drawn no longer stands (a new font, the widget out of sight).
  void ForgetDrawn();
  // The rows drawn last show the lines in view as they stand now, and the selection.
  bool DrawnRowsCurrent() const;

 private:
  bool RangeMayWait() const;
  std::optional<double> TopFor(unsigned row) const;

  std::size_t cap_;
  std::deque<std::string> lines_;
  bool pending_ = false;
  int selected_ = -1;
  std::optional<unsigned> row_wanted_;
  int row_height_ = 0;
  int height_ = 0;
  double top_ = 0.0;
  bool scroll_bar_hidden_ = false;
  double range_set_ = 0.0;
  int page_set_ = 0;
  int row_height_set_ = 0;
  // Lines drawn last, from drawn_first_, and the selection then; drawn_selected_ is -2 when
  // nothing drawn stands.
  unsigned drawn_first_ = 0;
  std::vector<std::string> drawn_;
  int drawn_selected_ = -2;
};

}  // namespace corvent::app
