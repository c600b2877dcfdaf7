// The activity log's rows: one widget that draws every row itself, so a new line changes what
// it draws and never its size. It is scrollable: the scrolled window around it hands it its
// adjustments, whose range its owner sets.
#pragma once

#include <gtk/gtk.h>

namespace corvent::app {

// What the rows widget calls back, on the main thread, until it is detached.
class LogRowsOwner {
 public:
  virtual void RowsAllocated(int width, int height) = 0;
  virtual void RowsSnapshot(GtkSnapshot* snapshot, int width) = 0;
  virtual void RowsStyleChanged() = 0;
  // The vertical adjustment's value changed.
  virtual void RowsScrolled() = 0;

 protected:
  ~LogRowsOwner() = default;
};

// A new rows widget, its reference owned by the caller (not floating); the owner must outlive
// it or detach first.
GtkWidget* NewLogRows(LogRowsOwner* owner);
// No more callbacks: the toolkit may still allocate or draw the widget while it takes the
// window apart.
void DetachLogRows(GtkWidget* rows);
// The adjustments the scrolled window handed over, or null before it did.
GtkAdjustment* LogRowsHorizontal(GtkWidget* rows);
GtkAdjustment* LogRowsVertical(GtkWidget* rows);

}  // namespace corvent::app
