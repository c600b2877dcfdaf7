#include "app/activity_log_view.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvent::app {

// A list model whose items are row slots: position p shows line p of the log, whatever line
// that is now. A new line on top is then one more slot at the bottom (none at the cap) and
// new text in the rows in view, rather than a row built on top and one dropped at the end
// of the rows the list keeps.
// The interface base comes first: it must be added before the type's class is set up.
class LogListModel : public Gio::ListModel, public Glib::Object {
 public:
  static Glib::RefPtr<LogListModel> create(std::size_t cap) {
    return Glib::make_refptr_for_instance<LogListModel>(new LogListModel(cap));
  }
  ~LogListModel() override {
    for (GObject* slot : slots_) {
      if (slot) g_object_unref(slot);
    }
  }

  void AddOnTop(std::string line) {
    lines_.AddOnTop(std::move(line));
    waiting_ = true;
  }
  // Announces the slots of the lines added since the last call, if the log grew; false when
  // no line was added since.
  bool Publish() {
    if (!waiting_) return false;
    waiting_ = false;
    const auto count = static_cast<guint>(lines_.size());
    if (count != published_) {
      const guint before = published_;
      published_ = count;
      items_changed(before, 0, count - before);
    }
    return true;
  }
  const ActivityLogLines& lines() const { return lines_; }

 protected:
  explicit LogListModel(std::size_t cap)
      : Glib::ObjectBase(typeid(LogListModel)), Gio::ListModel(), Glib::Object(), lines_(cap) {}

  GType get_item_type_vfunc() override { return G_TYPE_OBJECT; }
  guint get_n_items_vfunc() override { return published_; }
  gpointer get_item_vfunc(guint position) override {
    if (position >= published_) return nullptr;
    // One slot object per position, made the first time a row there is bound and kept.
    if (position >= slots_.size()) slots_.resize(position + 1, nullptr);
    if (!slots_[position]) slots_[position] = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    return g_object_ref(slots_[position]);
  }

 private:
  ActivityLogLines lines_;
  guint published_ = 0;
  bool waiting_ = false;
  std::vector<GObject*> slots_;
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
  factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
    if (auto* text = dynamic_cast<Gtk::Inscription*>(item->get_child())) {
      bound_[item->gobj()] = text;
      BindRow(item->gobj(), *text);
    }
  });
  factory->signal_unbind().connect(
      [this](const Glib::RefPtr<Gtk::ListItem>& item) { bound_.erase(item->gobj()); });
  list_ = Gtk::make_managed<Gtk::ListView>(selection_, factory);
  list_->add_css_class("activity-log");
  set_child(*list_);

  // Rows outside the view are brought up to date only when they can come into view.
  auto adjustment = get_vadjustment();
  adjustment->signal_value_changed().connect([this] { RebindRows(true); });
  adjustment->property_page_size().signal_changed().connect([this] { RebindRows(true); });
}

ActivityLogView::~ActivityLogView() {
  if (tick_ != 0) remove_tick_callback(tick_);
  // The list unbinds its rows as it goes, into bound_: let it go while bound_ is still here.
  unset_child();
  list_ = nullptr;
}

void ActivityLogView::AddLine(std::string line) {
  model_->AddOnTop(std::move(line));
  if (tick_ == 0) tick_ = add_tick_callback([this](const auto&) { return OnTick(); });
}

bool ActivityLogView::OnTick() {
  // New lines only add slots at the bottom, so the list's layout keeps its view on the top
  // row: nothing is left for a later frame, and the frame clock rests until the next line.
  Show();
  tick_ = 0;
  return false;
}

bool ActivityLogView::Show() {
  if (!model_->Publish()) return false;
  if (selection_->get_selected() != 0) selection_->set_selected(0);
  ScrollToTop();
  RebindRows(false);
  shown_.emit();
  return true;
}

void ActivityLogView::ScrollToTop() {
  auto adjustment = get_vadjustment();
  if (adjustment && adjustment->get_value() == adjustment->get_lower()) return;
  list_->activate_action("list.scroll-to-item", Glib::Variant<guint32>::create(0));
  if (adjustment) adjustment->set_value(adjustment->get_lower());
}

void ActivityLogView::BindRow(GtkListItem* item, Gtk::Inscription& text) {
  const guint position = gtk_list_item_get_position(item);
  if (position >= model_->lines().size()) return;
  const std::string shown = LogRowText(model_->lines().at(position));
  // Runs of the same line (a device answering 06 to every poll) leave the row as it is.
  const char* now = gtk_inscription_get_text(text.gobj());
  if (now && shown == now) return;
  text.set_text(shown);
}

void ActivityLogView::RebindRows(bool all) {
  if (all && !stale_rows_) return;
  // The view is at the top whenever lines come in, so the rows in view are the first ones.
  guint in_view = G_MAXUINT;
  if (!all) {
    // Rows are one line each, all of one height; rows not yet laid out have none.
    int row_height = 0;
    for (auto it = bound_.begin(); it != bound_.end() && row_height <= 0; ++it) {
      row_height = it->second->get_height();
    }
    const double page = get_vadjustment()->get_page_size();
    if (row_height > 0 && page > 0) in_view = static_cast<guint>(std::ceil(page / row_height)) + 1;
  }
  bool skipped = false;
  for (const auto& [item, text] : bound_) {
    if (gtk_list_item_get_position(item) < in_view) {
      BindRow(item, *text);
    } else {
      skipped = true;
    }
  }
  stale_rows_ = skipped;
}

std::vector<std::pair<unsigned, std::string>> ActivityLogView::ShownRows() const {
  std::vector<std::pair<unsigned, std::string>> rows;
  for (const auto& [item, text] : bound_) {
    double x = 0, top = 0;
    auto& widget = const_cast<Gtk::Inscription&>(*text);
    if (!text->get_mapped() ||
        !widget.translate_coordinates(const_cast<ActivityLogView&>(*this), 0, 0, x, top)) {
      continue;
    }
    if (top + text->get_height() <= 0 || top >= get_height()) continue;
    rows.emplace_back(gtk_list_item_get_position(item), text->get_text());
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

const ActivityLogLines& ActivityLogView::lines() const { return model_->lines(); }

int ActivityLogView::selected() const {
  const_cast<ActivityLogView*>(this)->Show();
  const guint position = selection_->get_selected();
  return position == GTK_INVALID_LIST_POSITION ? -1 : static_cast<int>(position);
}

void ActivityLogView::Select(int position) {
  selection_->set_selected(position < 0 ? GTK_INVALID_LIST_POSITION : static_cast<guint>(position));
}

}  // namespace corvent::app
