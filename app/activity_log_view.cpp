#include "app/activity_log_view.h"

#include <gtkmm.h>

namespace corvent::app {

// A list model over the capped lines, so the toolkit only ever builds rows for what is in
// view and an addition costs the same at any log size.
// The interface base comes first: it must be added before the type's class is set up.
class LogListModel : public Gio::ListModel, public Glib::Object {
 public:
  static Glib::RefPtr<LogListModel> create(std::size_t cap) {
    return Glib::make_refptr_for_instance<LogListModel>(new LogListModel(cap));
  }

  void AddOnTop(std::string line) {
    const bool dropped = lines_.AddOnTop(std::move(line));
    items_changed(0, 0, 1);
    if (dropped) items_changed(static_cast<guint>(lines_.size()), 1, 0);
  }
  const ActivityLogLines& lines() const { return lines_; }

 protected:
  explicit LogListModel(std::size_t cap)
      : Glib::ObjectBase(typeid(LogListModel)), Gio::ListModel(), Glib::Object(), lines_(cap) {}

  GType get_item_type_vfunc() override { return GTK_TYPE_STRING_OBJECT; }
  guint get_n_items_vfunc() override { return static_cast<guint>(lines_.size()); }
  gpointer get_item_vfunc(guint position) override {
    if (position >= lines_.size()) return nullptr;
    return gtk_string_object_new(LogRowText(lines_.at(position)).c_str());
  }

 private:
  ActivityLogLines lines_;
};

ActivityLogView::ActivityLogView(std::size_t cap) : model_(LogListModel::create(cap)) {
  set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  set_has_frame(true);
  selection_ = Gtk::SingleSelection::create(model_);
  selection_->set_autoselect(false);
  selection_->set_can_unselect(true);

  auto factory = Gtk::SignalListItemFactory::create();
  factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* text = Gtk::make_managed<Gtk::Inscription>();
    text->set_text_overflow(Gtk::Inscription::Overflow::CLIP);
    text->set_min_lines(1);
    text->set_nat_lines(1);
    text->set_xalign(0.0f);
    item->set_child(*text);
  });
  factory->signal_bind().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* text = dynamic_cast<Gtk::Inscription*>(item->get_child());
    auto str = std::dynamic_pointer_cast<Gtk::StringObject>(item->get_item());
    if (text && str) text->set_text(str->get_string());
  });
  list_ = Gtk::make_managed<Gtk::ListView>(selection_, factory);
  list_->add_css_class("activity-log");
  set_child(*list_);
}

ActivityLogView::~ActivityLogView() = default;

void ActivityLogView::AddLine(std::string line) {
  model_->AddOnTop(std::move(line));
  selection_->set_selected(0);
  ScrollToTop();
  // The list keeps its view anchored to the row that was on top, so once it lays itself out
  // again a line inserted above that row would be out of view: bring the top back after the
  // next layout too.
  if (!scroll_pending_) {
    scroll_pending_ = true;
    add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
      ScrollToTop();
      scroll_pending_ = false;
      return false;
    });
  }
}

void ActivityLogView::ScrollToTop() {
  list_->activate_action("list.scroll-to-item", Glib::Variant<guint32>::create(0));
  if (auto adjustment = get_vadjustment()) adjustment->set_value(adjustment->get_lower());
}

const ActivityLogLines& ActivityLogView::lines() const { return model_->lines(); }

int ActivityLogView::selected() const {
  const guint position = selection_->get_selected();
  return position == GTK_INVALID_LIST_POSITION ? -1 : static_cast<int>(position);
}

void ActivityLogView::Select(int position) {
  selection_->set_selected(position < 0 ? GTK_INVALID_LIST_POSITION
                                        : static_cast<guint>(position));
}

}  // namespace corvent::app
