#include "app/activity_log_view.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>

namespace corvent::app {

// The rows' drawing area: a scrollable widget whose size never depends on the lines, so the
// scrolled window hands it the vertical adjustment and the log sets the adjustment's range.
struct LogRows {
  GtkWidget parent;
  GtkAdjustment* adjustments[2];  // horizontal, vertical
  ActivityLogView* owner;
};
struct LogRowsClass {
  GtkWidgetClass parent_class;
};

struct LogRowsAccess {
  static void Allocated(ActivityLogView* owner, int width, int height) {
    owner->Allocated(width, height);
  }
  static void Draw(ActivityLogView* owner, GtkSnapshot* snapshot, int width) {
    owner->Draw(snapshot, width);
  }
  static void StyleChanged(ActivityLogView* owner) { owner->StyleChanged(); }
  static void Scrolled(ActivityLogView* owner) {
    if (owner->range_behind_) owner->UpdateRange(false);
  }
};

namespace {

enum : guint { kPropHadjustment = 1, kPropVadjustment, kPropHscrollPolicy, kPropVscrollPolicy };

// Windows' highlight colours, as the list showed its selected row before.
constexpr GdkRGBA kSelectedBackground{0.0f, 0.0f, 128.0f / 255.0f, 1.0f};
constexpr GdkRGBA kSelectedText{1.0f, 1.0f, 1.0f, 1.0f};
constexpr int kTextInset = 2;

GtkWidgetClass* rows_parent_class = nullptr;

LogRows* AsRows(gpointer object) { return reinterpret_cast<LogRows*>(object); }

void OnAdjustmentValue(GtkAdjustment*, gpointer widget) {
  if (auto* owner = AsRows(widget)->owner) LogRowsAccess::Scrolled(owner);
  gtk_widget_queue_draw(GTK_WIDGET(widget));
}

void ReleaseAdjustment(LogRows* rows, GtkAdjustment*& slot) {
  if (!slot) return;
  g_signal_handlers_disconnect_by_func(slot, reinterpret_cast<gpointer>(&OnAdjustmentValue), rows);
  g_clear_object(&slot);
}

void SetAdjustment(LogRows* rows, int which, GtkAdjustment* adjustment) {
  GtkAdjustment*& slot = rows->adjustments[which];
  if (adjustment == slot && adjustment) return;
  ReleaseAdjustment(rows, slot);
  slot = adjustment ? adjustment : gtk_adjustment_new(0, 0, 0, 0, 0, 0);
  g_object_ref_sink(slot);
  g_signal_connect(slot, "value-changed", G_CALLBACK(&OnAdjustmentValue), rows);
  gtk_widget_queue_allocate(GTK_WIDGET(rows));
}

void RowsSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* property) {
  switch (id) {
    case kPropHadjustment:
    case kPropVadjustment:
      SetAdjustment(AsRows(object), id == kPropHadjustment ? 0 : 1,
                    GTK_ADJUSTMENT(g_value_get_object(value)));
      break;
    case kPropHscrollPolicy:
    case kPropVscrollPolicy:
      break;  // rows are always their natural height: nothing to choose
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
  }
}

void RowsGetProperty(GObject* object, guint id, GValue* value, GParamSpec* property) {
  switch (id) {
    case kPropHadjustment:
    case kPropVadjustment:
      g_value_set_object(value, AsRows(object)->adjustments[id == kPropHadjustment ? 0 : 1]);
      break;
    case kPropHscrollPolicy:
    case kPropVscrollPolicy:
      g_value_set_enum(value, GTK_SCROLL_NATURAL);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
  }
}

void RowsDispose(GObject* object) {
  auto* rows = AsRows(object);
  for (GtkAdjustment*& slot : rows->adjustments) ReleaseAdjustment(rows, slot);
  rows->owner = nullptr;
  G_OBJECT_CLASS(rows_parent_class)->dispose(object);
}

// The scrolled window around the rows gets its size from the panel, never from the lines.
void RowsMeasure(GtkWidget*, GtkOrientation, int, int* minimum, int* natural, int*, int*) {
  *minimum = 0;
  *natural = 0;
}

void RowsSizeAllocate(GtkWidget* widget, int width, int height, int) {
  if (auto* owner = AsRows(widget)->owner) LogRowsAccess::Allocated(owner, width, height);
}

void RowsCssChanged(GtkWidget* widget, GtkCssStyleChange* change) {
  rows_parent_class->css_changed(widget, change);
  if (auto* owner = AsRows(widget)->owner) LogRowsAccess::StyleChanged(owner);
}

void RowsSnapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  if (auto* owner = AsRows(widget)->owner) {
    LogRowsAccess::Draw(owner, snapshot, gtk_widget_get_width(widget));
  }
}

void RowsClassInit(gpointer klass, gpointer) {
  rows_parent_class = GTK_WIDGET_CLASS(g_type_class_peek_parent(klass));
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = &RowsSetProperty;
  object_class->get_property = &RowsGetProperty;
  object_class->dispose = &RowsDispose;
  g_object_class_override_property(object_class, kPropHadjustment, "hadjustment");
  g_object_class_override_property(object_class, kPropVadjustment, "vadjustment");
  g_object_class_override_property(object_class, kPropHscrollPolicy, "hscroll-policy");
  g_object_class_override_property(object_class, kPropVscrollPolicy, "vscroll-policy");
  auto* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->measure = &RowsMeasure;
  widget_class->size_allocate = &RowsSizeAllocate;
  widget_class->snapshot = &RowsSnapshot;
  widget_class->css_changed = &RowsCssChanged;
  // The theme's list look: its background and text colour.
  gtk_widget_class_set_css_name(widget_class, "listview");
  gtk_widget_class_set_accessible_role(widget_class, GTK_ACCESSIBLE_ROLE_LIST);
}

void RowsInit(GTypeInstance* instance, gpointer) {
  auto* rows = AsRows(instance);
  rows->adjustments[0] = nullptr;
  rows->adjustments[1] = nullptr;
  rows->owner = nullptr;
  gtk_widget_set_overflow(GTK_WIDGET(instance), GTK_OVERFLOW_HIDDEN);
  gtk_widget_set_focusable(GTK_WIDGET(instance), TRUE);
}

GType LogRowsType() {
  static const GType type = [] {
    const GType rows = g_type_register_static_simple(
        GTK_TYPE_WIDGET, "CorventLogRows", sizeof(LogRowsClass), &RowsClassInit, sizeof(LogRows),
        &RowsInit, static_cast<GTypeFlags>(0));
    const GInterfaceInfo scrollable{nullptr, nullptr, nullptr};
    g_type_add_interface_static(rows, GTK_TYPE_SCROLLABLE, &scrollable);
    return rows;
  }();
  return type;
}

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

ActivityLogView::ActivityLogView(std::size_t cap) : lines_(cap) {
  set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  set_has_frame(true);
  // Held until this is destroyed: the toolkit may dispose of its children first.
  rows_ = GTK_WIDGET(g_object_ref_sink(g_object_new(LogRowsType(), nullptr)));
  AsRows(rows_)->owner = this;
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
    bar_shown_ = bar->property_opacity().signal_changed().connect([this] {
      if (range_behind_ && !ScrollBarHidden()) UpdateRange(false);
    });
  }
}

ActivityLogView::~ActivityLogView() {
  // The toolkit changes the scroll bar's opacity while it takes the window apart, after this.
  bar_shown_.disconnect();
  if (tick_ != 0) remove_tick_callback(tick_);
  AsRows(rows_)->owner = nullptr;
  if (gobj() && get_child()) unset_child();
  g_clear_object(&rows_);
}

void ActivityLogView::AddLine(std::string line) {
  lines_.AddOnTop(std::move(line));
  // A line that changes nothing drawn asks for no frame: a device answering every poll alike
  // would otherwise cost a frame cycle, with its X round trips, every second.
  if (tick_ == 0 && selected_ == 0 && gtk_widget_get_mapped(rows_) && DrawnRowsCurrent() &&
      HoldRange()) {
    shown_.emit();
    return;
  }
  waiting_ = true;
  if (tick_ == 0) {
    tick_ = add_tick_callback([this](const auto&) {
      tick_ = 0;
      Show();
      return false;
    });
  }
}

bool ActivityLogView::Show() {
  if (!waiting_) return false;
  waiting_ = false;
  selected_ = 0;
  UpdateRange(true);
  ScrollToRow(0);
  // A new line changes the drawn rows only if a text in view or the selection moved: a
  // device answering 06 to every poll leaves them as they are.
  if (!DrawnRowsCurrent()) gtk_widget_queue_draw(rows_);
  shown_.emit();
  return true;
}

bool ActivityLogView::DrawnRowsCurrent() {
  const auto [first, end] = RowsInView();
  if (drawn_selected_ != selected_ || drawn_.size() != end - first) return false;
  for (unsigned row = first; row < end; ++row) {
    const DrawnRow& drawn = drawn_[row - first];
    if (drawn.position != row || drawn.text != LogRowText(lines_.at(row))) return false;
  }
  return true;
}

void ActivityLogView::StyleChanged() {
  // The font decides the rows' height and their laid-out text.
  row_height_ = 0;
  drawn_.clear();
  UpdateRange(false);
  gtk_widget_queue_draw(rows_);
}

int ActivityLogView::RowHeight() {
  if (row_height_ <= 0) {
    // One line of the list's font: the height a text row of it has always had.
    auto layout = Glib::wrap(gtk_widget_create_pango_layout(rows_, "Xg"));
    int width = 0;
    layout->get_pixel_size(width, row_height_);
    row_height_ = std::max(row_height_, 1);
  }
  return row_height_;
}

double ActivityLogView::RangeFor(std::size_t lines) {
  return std::max(static_cast<double>(height_), static_cast<double>(lines) * RowHeight());
}

// A new range makes the scroll bar lay itself out again, and any layout in the window costs X
// round trips for the whole window. Viewed from the top, once the slider is shorter than a
// pixel in proportion (it is then drawn at its minimum length, the trough being no longer than
// the view), a longer range changes nothing drawn. Nor does it while the scroll bar is an
// overlay indicator at rest, not drawn at all, once the range lets the view move: a finger's
// drag then still moves it. The range is set when the view moves, before the move is drawn,
// or as the indicator fades in.
bool ActivityLogView::HoldRange() {
  GtkAdjustment* vertical = Vertical();
  if (!vertical || height_ <= 0 || gtk_adjustment_get_value(vertical) > 0.0) return false;
  const double page = height_;
  const double upper = RangeFor(lines_.size());
  const double current = gtk_adjustment_get_upper(vertical);
  const auto slider_at_minimum = [&](double range) { return page * page / range < 1.0; };
  if (!(ScrollBarHidden() && current > page) &&
      !(slider_at_minimum(current) && slider_at_minimum(upper))) {
    return false;
  }
  range_behind_ = upper != current;
  return true;
}

void ActivityLogView::UpdateRange(bool lazy) {
  GtkAdjustment* vertical = Vertical();
  if (!vertical || height_ <= 0) return;
  if (lazy && HoldRange()) return;
  range_behind_ = false;
  const double page = height_;
  const double upper = RangeFor(lines_.size());
  const double value = gtk_adjustment_get_value(vertical);
  gtk_adjustment_configure(vertical, std::clamp(value, 0.0, upper - page), 0.0, upper, RowHeight(),
                           page, page);
}

bool ActivityLogView::ScrollBarHidden() {
  Gtk::Widget* bar = get_vscrollbar();
  return bar && bar->get_opacity() <= 0.0;
}

void ActivityLogView::Allocated(int width, int height) {
  height_ = height;
  if (GtkAdjustment* horizontal = AsRows(rows_)->adjustments[0]) {
    gtk_adjustment_configure(horizontal, 0.0, 0.0, width, 1.0, width, width);
  }
  UpdateRange(false);
}

GtkAdjustment* ActivityLogView::Vertical() const { return AsRows(rows_)->adjustments[1]; }

double ActivityLogView::ViewTop() const {
  GtkAdjustment* vertical = Vertical();
  return vertical ? gtk_adjustment_get_value(vertical) : 0.0;
}

std::pair<unsigned, unsigned> ActivityLogView::RowsInView() {
  if (!Vertical() || height_ <= 0) return {0, 0};
  const double top = ViewTop();
  const int row_height = RowHeight();
  const auto first = static_cast<unsigned>(std::max(0.0, std::floor(top / row_height)));
  const auto end = static_cast<unsigned>(std::max(0.0, std::ceil((top + height_) / row_height)));
  const auto count = static_cast<unsigned>(lines_.size());
  return {std::min(first, count), std::min(end, count)};
}

void ActivityLogView::Draw(GtkSnapshot* snapshot, int width) {
  const auto [first, end] = RowsInView();
  const double top = ViewTop();
  const int row_height = RowHeight();
  const GdkRGBA text_colour = TextColour(rows_);
  std::vector<DrawnRow> drawn;
  drawn.reserve(end - first);
  for (unsigned row = first; row < end; ++row) {
    std::string text = LogRowText(lines_.at(row));
    // Rows that moved down keep their laid-out text.
    Glib::RefPtr<Pango::Layout> layout;
    for (auto& before : drawn_) {
      if (before.layout && before.text == text) {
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
    const float y = static_cast<float>(row * static_cast<double>(row_height) - top);
    const bool selected = static_cast<int>(row) == selected_;
    if (selected) {
      const graphene_rect_t band =
          GRAPHENE_RECT_INIT(0.0f, y, static_cast<float>(width), static_cast<float>(row_height));
      gtk_snapshot_append_color(snapshot, &kSelectedBackground, &band);
    }
    gtk_snapshot_save(snapshot);
    const graphene_point_t at =
        GRAPHENE_POINT_INIT(kTextInset, y + static_cast<float>(row_height - text_height) / 2.0f);
    gtk_snapshot_translate(snapshot, &at);
    gtk_snapshot_append_layout(snapshot, layout->gobj(), selected ? &kSelectedText : &text_colour);
    gtk_snapshot_restore(snapshot);
    drawn.push_back({row, std::move(text), std::move(layout)});
  }
  drawn_ = std::move(drawn);
  drawn_selected_ = selected_;
}

void ActivityLogView::ScrollToRow(unsigned row) {
  GtkAdjustment* vertical = Vertical();
  if (!vertical) return;
  const double row_top = static_cast<double>(row) * RowHeight();
  const double value = gtk_adjustment_get_value(vertical);
  const double page = gtk_adjustment_get_page_size(vertical);
  double target = value;
  if (row_top < value) {
    target = row_top;
  } else if (page > 0 && row_top + RowHeight() > value + page) {
    target = row_top + RowHeight() - page;
  }
  if (target == value) return;
  // A range kept back would hold the view short of rows added since.
  if (range_behind_) UpdateRange(false);
  gtk_adjustment_set_value(vertical, target);
}

void ActivityLogView::Pressed(double y) {
  Show();
  gtk_widget_grab_focus(rows_);
  const double top = ViewTop();
  const double row = std::floor((y + top) / RowHeight());
  if (row >= 0 && row < static_cast<double>(lines_.size())) Select(static_cast<int>(row));
}

bool ActivityLogView::KeyPressed(guint keyval) {
  Show();
  const int count = static_cast<int>(lines_.size());
  if (count == 0) return false;
  const int page_rows = std::max(1, height_ / RowHeight() - 1);
  int row = std::max(selected_, 0);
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
      return false;
  }
  row = std::clamp(row, 0, count - 1);
  Select(row);
  ScrollToRow(static_cast<unsigned>(row));
  return true;
}

std::vector<std::pair<unsigned, std::string>> ActivityLogView::ShownRows() const {
  std::vector<std::pair<unsigned, std::string>> rows;
  if (!gtk_widget_get_mapped(rows_)) return rows;
  for (const DrawnRow& row : drawn_) rows.emplace_back(row.position, row.text);
  return rows;
}

int ActivityLogView::selected() const {
  const_cast<ActivityLogView*>(this)->Show();
  return selected_;
}

void ActivityLogView::Select(int position) {
  const int chosen =
      position >= 0 && static_cast<std::size_t>(position) < lines_.size() ? position : -1;
  if (chosen == selected_) return;
  selected_ = chosen;
  gtk_widget_queue_draw(rows_);
}

}  // namespace corvent::app
