/*
 * Works out what a change to the log asks of the widget: a redraw, a new scroll range or a moved
 * view. AddLine stores a line and marks it pending; Flush selects the top line and notes row 0 as
 * wanted, which TakeTopWanted turns into a scroll position from the last sizes measured. What the
 * widget has done comes back through RangeSet and Drawn, and later answers are found by comparing
 * against those records.
 */
#include "window/activity_log_model.h"

#include <algorithm>
#include <cmath>

namespace corvent::app {

bool ActivityLogModel::AddLine(std::string line) {
  lines_.push_front(std::move(line));
  pending_ = true;
  if (lines_.size() > cap_) {
    lines_.pop_back();
    return true;
  }
  return false;
}

// Tuning: see bench/README.md, "No frame for an unchanged log".
bool ActivityLogModel::PendingChangesDrawing() const {
  // Tests row 0 because that is the row Flush will select and ask for.
  return !(selected_ == 0 && !TopFor(0) && DrawnRowsCurrent() && !RangeToSet());
}

bool ActivityLogModel::Flush() {
  if (!pending_) return false;
  pending_ = false;
  selected_ = 0;
  row_wanted_ = 0;
  return true;
}

bool ActivityLogModel::Select(int position) {
  // A position outside the lines becomes -1, so it clears the selection.
  const int chosen =
      position >= 0 && static_cast<std::size_t>(position) < lines_.size() ? position : -1;
  if (chosen == selected_) return false;
  selected_ = chosen;
  return true;
}

std::optional<double> ActivityLogModel::TopFor(unsigned row) const {
  if (row_height_ <= 0) return std::nullopt;
  const double row_top = static_cast<double>(row) * row_height_;
  if (row_top < top_) return row_top;
  // With rows 20 high and a view of 100 at top 0, row 5 ends at 120, so the top must go to 20; row
  // 2 needs no move.
  if (height_ > 0 && row_top + row_height_ > top_ + height_) return row_top + row_height_ - height_;
  return std::nullopt;
}

std::optional<double> ActivityLogModel::TakeTopWanted() {
  const std::optional<unsigned> row = row_wanted_;
  // Cleared even when no move is needed, so an old request cannot pull the view back later.
  row_wanted_.reset();
  return row ? TopFor(*row) : std::nullopt;
}

void ActivityLogModel::SetRowHeight(int pixels) { row_height_ = std::max(pixels, 0); }

void ActivityLogModel::SetHeight(int pixels) { height_ = std::max(pixels, 0); }

double ActivityLogModel::RangeWanted() const {
  return std::max(static_cast<double>(height_), static_cast<double>(lines_.size()) * row_height_);
}

std::optional<double> ActivityLogModel::RangeToSet() const {
  if (height_ <= 0 || row_height_ <= 0) return std::nullopt;
  const double wanted = RangeWanted();
  if (wanted == range_set_ && page_set_ == height_ && row_height_set_ == row_height_) {
    return std::nullopt;
  }
  if (RangeMayWait()) return std::nullopt;
  return wanted;
}

void ActivityLogModel::RangeSet(double upper) {
  range_set_ = upper;
  page_set_ = height_;
  row_height_set_ = row_height_;
}

// Tuning: see bench/README.md, "Log range kept back at the top".
// Tuning: see bench/README.md, "Log range kept back while the bar is faded".
bool ActivityLogModel::RangeMayWait() const {
  if (height_ <= 0 || row_height_ <= 0 || top_ > 0.0) return false;
  // A new page or step is always set, and so is a range the view must move in.
  if (page_set_ != height_ || row_height_set_ != row_height_) return false;
  if (row_wanted_ && TopFor(*row_wanted_)) return false;
  const double page = height_;
  // The slider's length is the page squared over the range: a page of 100 falls below one pixel
  // once the range passes 10000.
  const auto slider_at_minimum = [&](double range) { return page * page / range < 1.0; };
  return (scroll_bar_hidden_ && range_set_ > page) ||
         (slider_at_minimum(range_set_) && slider_at_minimum(RangeWanted()));
}

std::pair<unsigned, unsigned> ActivityLogModel::RowsInView() const {
  if (height_ <= 0 || row_height_ <= 0) return {0, 0};
  // Rows partly in view count: top 30, height 100 and rows 20 high give [1, 7).
  const auto first = static_cast<unsigned>(std::max(0.0, std::floor(top_ / row_height_)));
  const auto end = static_cast<unsigned>(std::max(0.0, std::ceil((top_ + height_) / row_height_)));
  const auto count = static_cast<unsigned>(lines_.size());
  return {std::min(first, count), std::min(end, count)};
}

void ActivityLogModel::Drawn(unsigned first, unsigned end) {
  drawn_first_ = first;
  // Copies the text, since a line added on top shifts every index; the caller's rows must lie
  // within the lines.
  drawn_.assign(lines_.begin() + first, lines_.begin() + end);
  drawn_selected_ = selected_;
}

void ActivityLogModel::ForgetDrawn() {
  drawn_.clear();
  // No selection is ever -2, so DrawnRowsCurrent stays false until the next Drawn.
  drawn_selected_ = -2;
}

bool ActivityLogModel::DrawnRowsCurrent() const {
  const auto [first, end] = RowsInView();
  if (drawn_selected_ != selected_ || drawn_.size() != end - first) return false;
  if (!drawn_.empty() && drawn_first_ != first) return false;
  return std::equal(drawn_.begin(), drawn_.end(), lines_.begin() + first);
}

}  // namespace corvent::app
