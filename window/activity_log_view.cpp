/*
 * Joins the rows widget to the log model: it measures the font, reports sizes and scroll moves to
 * the model, and draws the rows the model places in view. Added lines go into the model at once,
 * while one tick callback gathers them into a single Frame, which flushes, sets the range and then
 * moves the view. Clicks and keys flush first, so the positions they work out already count the
 * waiting lines. The layouts of the rows last drawn are kept and matched by text at the next
 * drawing.
 */
#include "window/activity_log_view.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>

#include "window/activity_log_lines.h"

namespace corvent::app {
namespace {

// Windows' highlight colours, as the list showed its selected row before.
constexpr GdkRGBA kSelectedBackground{0.0f, 0.0f, 128.0f / 255.0f, 1.0f};
constexpr GdkRGBA kSelectedText{1.0f, 1.0f, 1.0f, 1.0f};
constexpr int kTextInset = 2;

GdkRGBA TextColour(GtkWidget* widget) {
  GdkRGBA colour{0.0f, 0.0f, 0.0f, 1.0f};
#if GTK_CHECK_VERSION(4, 10, 0)
  gtk_widget_get_color(widget, &colour);
#else
  gtk_style_context_get_color(gtk_widget_get_style_context(widget), &colour);
#endif
  return colour;
}

}  // namespace

ActivityLogView::ActivityLogView(std::size_t cap) : model_(cap) {
  set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  set_has_frame(true);
  // Held until this is destroyed: the toolkit may dispose of its children first.
  rows_ = NewLogRows(this);
  gtk_widget_add_css_class(rows_, "activity-log");
  // The scrolled window hands the rows its adjustments.
  gtk_scrolled_window_set_child(gobj(), rows_);

  auto* click = gtk_gesture_click_new();
  g_signal_connect(click, "pressed",
                   G_CALLBACK(+[](GtkGestureClick*, int, double, double y, gpointer self) {
                     static_cast<ActivityLogView*>(self)->Pressed(y);
                   }),
                   this);
  gtk_widget_add_controller(rows_, GTK_EVENT_CONTROLLER(click));
  auto* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType,
                                  gpointer self) -> gboolean {
                     return static_cast<ActivityLogView*>(self)->KeyPressed(keyval);
                   }),
                   this);
  gtk_widget_add_controller(rows_, keys);
  // The overlay indicator fading in shows the slider: the range must be right by then.
  if (Gtk::Widget* bar = get_vscrollbar()) {
    model_.SetScrollBarHidden(bar->get_opacity() <= 0.0);
    bar_shown_ = bar->property_opacity().signal_changed().connect([this, bar] {
      model_.SetScrollBarHidden(bar->get_opacity() <= 0.0);
      if (model_.RangeToSet()) RequestFrame();
    });
  }
}

ActivityLogView::~ActivityLogView() {
  // The toolkit changes the scroll bar's opacity while it takes the window apart, after this.
  bar_shown_.disconnect();
  if (tick_ != 0) remove_tick_callback(tick_);
  // Detached before the child is taken out, so nothing the removal sets off calls into this
  // half-destroyed object.
  DetachLogRows(rows_);
  if (gobj() && get_child()) unset_child();
  g_clear_object(&rows_);
}

void ActivityLogView::AddLine(std::string line) {
  model_.AddLine(std::move(line));
  // Asked after the model has the line, since the answer compares the rows drawn with the lines as
  // they now stand. If a tick is already waiting, the line simply joins that frame.
  if (tick_ == 0 && gtk_widget_get_mapped(rows_) && !model_.PendingChangesDrawing()) {
    Frame();  // nothing to draw: no frame cycle
    return;
  }
  RequestFrame();
}

// A tick already requested stays in place; when it runs it finds no pending lines and does not
// emit the signal again.
void ActivityLogView::Flush() { Frame(); }

void ActivityLogView::RequestFrame() {
  if (tick_ != 0) return;
  tick_ = add_tick_callback([this](const auto&) {
    // Cleared before Frame runs, so a scroll move made inside it can request another frame;
    // returning false removes this callback.
    tick_ = 0;
    Frame();
    return false;
  });
}

void ActivityLogView::Frame() {
  MeasureRowHeight();
  const bool lines = model_.Flush();
  // Comes after Flush, whose wanted row can stop the range from waiting, and before the move
  // below, because an adjustment clamps its value to the range it has.
  ApplyRange();
  if (const auto top = model_.TakeTopWanted()) {
    if (GtkAdjustment* vertical = LogRowsVertical(rows_)) {
      gtk_adjustment_set_value(vertical, *top);
    }
  }
  // A frame asked for by a key or by the scroll bar brings no lines, so it ends here without a
  // signal.
  if (!lines) return;
  // A device answering 06 to every poll leaves the drawn rows as they are.
  if (!model_.DrawnRowsCurrent()) gtk_widget_queue_draw(rows_);
  shown_.emit();
}

void ActivityLogView::ApplyRange() {
  GtkAdjustment* vertical = LogRowsVertical(rows_);
  const std::optional<double> upper = vertical ? model_.RangeToSet() : std::nullopt;
  if (!upper) return;
  const double page = model_.height();
  const double value = gtk_adjustment_get_value(vertical);
  // Noted first: a value clamped to the new range calls back as a move.
  model_.RangeSet(*upper);
  // The range is never less than the page, so the clamp's bounds stay in order: 30 rows of 20 in a
  // page of 100 give a range of 600 and a value of at most 500.
  gtk_adjustment_configure(vertical, std::clamp(value, 0.0, *upper - page), 0.0, *upper,
                           model_.row_height(), page, page);
}

void ActivityLogView::MeasureRowHeight() {
  if (model_.row_height() > 0) return;
  // One line of the list's font: the height a text row of it has always had.
  auto layout = Glib::wrap(gtk_widget_create_pango_layout(rows_, "Xg"));
  int width = 0, height = 0;
  layout->get_pixel_size(width, height);
  // At least 1, because 0 means not measured yet and the height is used as a divisor.
  model_.SetRowHeight(std::max(height, 1));
}

void ActivityLogView::RowsStyleChanged() {
  // The font decides the rows' height and their laid-out text.
  model_.SetRowHeight(0);
  model_.ForgetDrawn();
  drawn_.clear();
  RequestFrame();
  gtk_widget_queue_draw(rows_);
}

void ActivityLogView::RowsAllocated(int width, int height) {
  if (GtkAdjustment* horizontal = LogRowsHorizontal(rows_)) {
    // Range and page are both the width, which leaves nothing to scroll sideways.
    gtk_adjustment_configure(horizontal, 0.0, 0.0, width, 1.0, width, width);
  }
  MeasureRowHeight();
  // Both heights must be known before ApplyRange: the model gives no range while either is 0.
  model_.SetHeight(height);
  ApplyRange();
}

void ActivityLogView::RowsScrolled() {
  // The model learns the view's top only here, whether the user, Frame or a clamped range moved
  // it.
  model_.SetTop(gtk_adjustment_get_value(LogRowsVertical(rows_)));
  // A range kept back is set before the move is drawn.
  if (model_.RangeToSet()) RequestFrame();
}

void ActivityLogView::RowsSnapshot(GtkSnapshot* snapshot, int width) {
  MeasureRowHeight();
  const auto [first, end] = model_.RowsInView();
  const double top = model_.top();
  const int row_height = model_.row_height();
  const int selected = model_.selected();
  const GdkRGBA text_colour = TextColour(rows_);
  std::vector<DrawnRow> drawn;
  drawn.reserve(end - first);
  for (unsigned row = first; row < end; ++row) {
    std::string text = LogRowText(model_.at(row));
    // Rows that moved down keep their laid-out text: part of the drawn rows' decision (header).
    Glib::RefPtr<Pango::Layout> layout;
    for (auto& before : drawn_) {
      if (before.layout && before.text == text) {
        // Moving the layout out empties the old entry, so two rows with the same text never share
        // one layout.
        layout = std::move(before.layout);
        break;
      }
    }
    if (!layout) {
      layout = Glib::wrap(gtk_widget_create_pango_layout(rows_, nullptr));
      layout->set_single_paragraph_mode(true);
      layout->set_text(text);
    }
    int text_width = 0, text_height = 0;
    layout->get_pixel_size(text_width, text_height);
    // Worked out in double and narrowed last, as the offset from the top is small even far down
    // the log: row 7 of height 20 with the top at 130 lands at 10.
    const float y = static_cast<float>(row * static_cast<double>(row_height) - top);
    const bool is_selected = static_cast<int>(row) == selected;
    if (is_selected) {
      const graphene_rect_t band =
          GRAPHENE_RECT_INIT(0.0f, y, static_cast<float>(width), static_cast<float>(row_height));
      gtk_snapshot_append_color(snapshot, &kSelectedBackground, &band);
    }
    // Saved and restored for each row, so one row's translation does not add to the next.
    gtk_snapshot_save(snapshot);
    // Centres the text in its row: 16 high in a row of 20 starts 2 pixels down, and text taller
    // than the row overhangs equally above and below.
    const graphene_point_t at =
        GRAPHENE_POINT_INIT(kTextInset, y + static_cast<float>(row_height - text_height) / 2.0f);
    gtk_snapshot_translate(snapshot, &at);
    gtk_snapshot_append_layout(snapshot, layout->gobj(),
                               is_selected ? &kSelectedText : &text_colour);
    gtk_snapshot_restore(snapshot);
    drawn.push_back({row, std::move(text), std::move(layout)});
  }
  // Keeps just this drawing's rows, so layouts of lines that left the view are let go.
  drawn_ = std::move(drawn);
  model_.Drawn(first, end);
}

void ActivityLogView::Pressed(double y) {
  // Flushing can move the view and measures the row height if needed, so it must come before the
  // division below.
  Flush();
  gtk_widget_grab_focus(rows_);
  // A press at y 25 with the top at 130 and rows 20 high gives 7.75, so row 7; a press below the
  // last line selects nothing new.
  const double row = std::floor((y + model_.top()) / model_.row_height());
  if (row >= 0 && row < static_cast<double>(model_.size())) Select(static_cast<int>(row));
}

bool ActivityLogView::KeyPressed(guint keyval) {
  Flush();
  const int count = static_cast<int>(model_.size());
  if (count == 0) return false;
  // One row less than fits, so a row stays in sight across a page step: a view of 100 with rows of
  // 20 moves by 4, and a tiny view still moves by 1.
  const int page_rows = std::max(1, model_.height() / model_.row_height() - 1);
  // With nothing selected, the step counts from the top row, so Down goes to row 1.
  int row = std::max(model_.selected(), 0);
  switch (keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      row -= 1;
      break;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      row += 1;
      break;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      row -= page_rows;
      break;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      row += page_rows;
      break;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      row = 0;
      break;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      row = count - 1;
      break;
    default:
      // Tells the toolkit the key was not handled, so it can go on to other handlers.
      return false;
  }
  row = std::clamp(row, 0, count - 1);
  Select(row);
  // Asked for even if the selection did not change, so a key also brings back a selected row that
  // was scrolled out of view.
  model_.BringIntoView(static_cast<unsigned>(row));
  RequestFrame();
  return true;
}

std::vector<std::pair<unsigned, std::string>> ActivityLogView::ShownRows() const {
  std::vector<std::pair<unsigned, std::string>> rows;
  // The record of drawn rows outlives the widget's time on screen, so an unmapped widget has to
  // report none.
  if (!gtk_widget_get_mapped(rows_)) return rows;
  for (const DrawnRow& row : drawn_) rows.emplace_back(row.position, row.text);
  return rows;
}

void ActivityLogView::Select(int position) {
  // Changes only the selection; the view stays where it is unless the caller also asks for the row
  // in view.
  if (model_.Select(position)) gtk_widget_queue_draw(rows_);
}

}  // namespace corvent::app
