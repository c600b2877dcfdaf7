// ListBox1: the activity log list. Newest line on top, selected and in view at every drawn
// frame; rows clip at the right edge, the list never scrolls sideways.
#pragma once

#include <gtkmm/scrolledwindow.h>
#include <sigc++/signal.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/activity_log_lines.h"

namespace Gtk {
class Inscription;
class ListItem;
class ListView;
class SingleSelection;
}  // namespace Gtk

namespace corvent::app {

class LogListModel;

class ActivityLogView : public Gtk::ScrolledWindow {
 public:
  explicit ActivityLogView(std::size_t cap = ActivityLogLines::kCap);
  ~ActivityLogView() override;

  // Takes the line at once; the list shows it at its next frame, together with every other
  // line added before that frame.
  void AddLine(std::string line);

  const ActivityLogLines& lines() const;
  // Position of the selected line, or -1. Shows the lines still waiting for a frame first,
  // so it answers for the log as it stands.
  int selected() const;
  void Select(int position);

  // The rows in view: the position of each and the text it shows.
  std::vector<std::pair<unsigned, std::string>> ShownRows() const;

  // Emitted once the lines added since the last frame are in the list, before that frame's
  // layout and drawing.
  sigc::signal<void()>& signal_shown() { return shown_; }

 private:
  // Puts the waiting lines into the list, selects the top line and brings it into view;
  // false when no line was waiting.
  bool Show();
  bool OnTick();
  void ScrollToTop();
  void BindRow(GtkListItem* item, Gtk::Inscription& text);
  void RebindRows(bool all);

  Glib::RefPtr<LogListModel> model_;
  Glib::RefPtr<Gtk::SingleSelection> selection_;
  Gtk::ListView* list_;
  // The rows the list has built: each shows the line at its position, so new lines on top
  // re-bind them instead of building new rows.
  std::unordered_map<GtkListItem*, Gtk::Inscription*> bound_;
  // Rows outside the view that still show the lines from before the last addition.
  bool stale_rows_ = false;
  guint tick_ = 0;
  sigc::signal<void()> shown_;
};

}  // namespace corvent::app
