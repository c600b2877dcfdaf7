// ListBox1: the activity log list. Newest line on top, selected and in view after every
// addition; rows clip at the right edge, the list never scrolls sideways.
#pragma once

#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <string>

#include "app/activity_log_lines.h"

namespace Gtk {
class ListView;
class SingleSelection;
}  // namespace Gtk

namespace corvent::app {

class LogListModel;

class ActivityLogView : public Gtk::ScrolledWindow {
 public:
  explicit ActivityLogView(std::size_t cap = ActivityLogLines::kCap);
  ~ActivityLogView() override;

  void AddLine(std::string line);

  const ActivityLogLines& lines() const;
  // Position of the selected line, or -1.
  int selected() const;
  void Select(int position);

 private:
  Glib::RefPtr<LogListModel> model_;
  Glib::RefPtr<Gtk::SingleSelection> selection_;
  void ScrollToTop();

  Gtk::ListView* list_;
  bool scroll_pending_ = false;
};

}  // namespace corvent::app
