/*
 * Registers a GTK widget type through the C object system and passes its layout, drawing, style
 * and scroll events to a LogRowsOwner. It implements the scrollable interface, so a scrolled
 * window hands over its adjustments as properties; each one is referenced and watched until it is
 * replaced or the widget is disposed of. The owner is a plain pointer, set by NewLogRows and
 * cleared by DetachLogRows or dispose, so callbacks test it before use.
 */
#include "window/activity_log_row.h"

namespace corvent::app {
namespace {

struct LogRows {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent type.
  GtkWidget parent;
  GtkAdjustment* adjustments[2];  // horizontal, vertical
  LogRowsOwner* owner;
};
struct LogRowsClass {
  GtkWidgetClass parent_class;
};

// Ids start at 1 because GObject reserves property id 0.
enum : guint { kPropHadjustment = 1, kPropVadjustment, kPropHscrollPolicy, kPropVscrollPolicy };

// Filled in by RowsClassInit, so that dispose and the style handler can chain up to GtkWidget.
GtkWidgetClass* rows_parent_class = nullptr;

LogRows* AsRows(gpointer object) { return reinterpret_cast<LogRows*>(object); }

void OnAdjustmentValue(GtkAdjustment*, gpointer widget) {
  // The owner hears of the move first, so the draw queued next uses the new position.
  if (LogRowsOwner* owner = AsRows(widget)->owner) owner->RowsScrolled();
  gtk_widget_queue_draw(GTK_WIDGET(widget));
}

void ReleaseAdjustment(LogRows* rows, GtkAdjustment*& slot) {
  if (!slot) return;
  // Others may keep the adjustment alive after this reference goes, so the handler must be cut
  // first or it would be called with a widget that no longer exists.
  g_signal_handlers_disconnect_by_func(slot, reinterpret_cast<gpointer>(&OnAdjustmentValue), rows);
  g_clear_object(&slot);
}

void SetAdjustment(LogRows* rows, int which, GtkAdjustment* adjustment) {
  GtkAdjustment*& slot = rows->adjustments[which];
  // Setting the same adjustment again is a no-op, but null always goes on and puts a fresh, empty
  // adjustment in the slot.
  if (adjustment == slot && adjustment) return;
  ReleaseAdjustment(rows, slot);
  slot = adjustment ? adjustment : gtk_adjustment_new(0, 0, 0, 0, 0, 0);
  // Takes over the floating reference of a new adjustment, or adds one to an adjustment held
  // elsewhere; either way ReleaseAdjustment has exactly one to drop.
  g_object_ref_sink(slot);
  g_signal_connect(slot, "value-changed", G_CALLBACK(&OnAdjustmentValue), rows);
  // The allocation that follows reaches the owner's RowsAllocated, which configures the
  // adjustments.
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
  // Releasing leaves each slot null, so a repeated dispose, which GObject permits, finds nothing
  // more to release.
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
  if (LogRowsOwner* owner = AsRows(widget)->owner) owner->RowsAllocated(width, height);
}

void RowsCssChanged(GtkWidget* widget, GtkCssStyleChange* change) {
  // The parent class goes first, so the owner reacts once the widget has taken in the change.
  rows_parent_class->css_changed(widget, change);
  if (LogRowsOwner* owner = AsRows(widget)->owner) owner->RowsStyleChanged();
}

void RowsSnapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  if (LogRowsOwner* owner = AsRows(widget)->owner) {
    owner->RowsSnapshot(snapshot, gtk_widget_get_width(widget));
  }
}

void RowsClassInit(gpointer klass, gpointer) {
  rows_parent_class = GTK_WIDGET_CLASS(g_type_class_peek_parent(klass));
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = &RowsSetProperty;
  object_class->get_property = &RowsGetProperty;
  object_class->dispose = &RowsDispose;
  // The scrollable interface declares these four properties; overriding them ties each to the id
  // that the setter and getter switch on.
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
  // Rows at the view's edges are drawn whole, and long lines at full width; this clips both to the
  // widget.
  gtk_widget_set_overflow(GTK_WIDGET(instance), GTK_OVERFLOW_HIDDEN);
  // Key presses arrive only while the widget has the focus, which the view grabs on a click.
  gtk_widget_set_focusable(GTK_WIDGET(instance), TRUE);
}

GType LogRowsType() {
  // The static runs the registration once, on first use; GObject refuses a second type of the same
  // name.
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

}  // namespace

GtkWidget* NewLogRows(LogRowsOwner* owner) {
  GtkWidget* rows = GTK_WIDGET(g_object_ref_sink(g_object_new(LogRowsType(), nullptr)));
  // Set after construction, so anything called back while the object is being built finds no
  // owner.
  AsRows(rows)->owner = owner;
  return rows;
}

void DetachLogRows(GtkWidget* rows) { AsRows(rows)->owner = nullptr; }

GtkAdjustment* LogRowsHorizontal(GtkWidget* rows) { return AsRows(rows)->adjustments[0]; }

GtkAdjustment* LogRowsVertical(GtkWidget* rows) { return AsRows(rows)->adjustments[1]; }

}  // namespace corvent::app
