/*
 * Turns caught exceptions into a class name and a message, writes reports to the journal and shows
 * them in modal error boxes. A report goes to standard error before its box is attempted, so it is
 * kept even when no box can open. Each box is a local of the call that shows it and is listed in
 * g_open_boxes while its nested loop runs. Closing functions only ask those loops to quit; each
 * call then unwinds and removes its own entry.
 */
#include "window/failure_report.h"

#include <cxxabi.h>
#include <gtkmm.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/failure.h"
#include "common/time_stamp.h"
#include "window/activity_log_lines.h"

namespace corvent::app {

// The pointer must hold an exception, since rethrowing a null one is undefined. Types with a name
// of their own to report are tried before std::exception, which could otherwise catch them first.
FailureInfo DescribeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& f) {
    return {f.class_name(), f.what()};
  } catch (const Glib::Error& e) {
    return {"Glib::Error", e.what()};
  } catch (const std::exception& e) {
    int status = 0;
    // The demangler allocates with malloc, hence free as the deleter. A std::out_of_range is
    // reported by that name instead of "St12out_of_range"; if demangling fails, the raw name is
    // used.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    return {status == 0 && name ? name.get() : typeid(e).name(), e.what()};
  } catch (...) {
    return {"unknown", "Unknown failure"};
  }
}

void WriteFailureToStderr(std::string_view what, std::string_view text) {
  std::string line(what);
  line.append(": ").append(text);
  WriteJournalLine(line);
}

namespace {

struct OpenBox {
  std::string title, text;
  Glib::RefPtr<Glib::MainLoop> loop;
  std::unique_ptr<Gtk::MessageDialog> dialog;
};
// Each box runs a loop nested in the one below it. A handler failing on every tick, or a flood
// of failing requests, would otherwise stack boxes without end until the stack runs out; past
// this many the failure goes to standard error alone.
std::vector<OpenBox*> g_open_boxes;
bool g_closing = false;

void RunBox(Gtk::Window* parent, const std::string& title, const std::string& text) {
  // Without a display the report lives on standard error alone.
  if (g_closing || gdk_display_get_default() == nullptr) return;
  if (g_open_boxes.size() >= static_cast<std::size_t>(kMaxOpenBoxes)) return;
  OpenBox box;
  box.title = title;
  box.text = text;
  box.loop = Glib::MainLoop::create(false);
  box.dialog = std::make_unique<Gtk::MessageDialog>(
      DisplayText(text), false, Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, true);
  auto& dialog = *box.dialog;
  dialog.set_title(DisplayText(title));
  dialog.set_deletable(false);
  if (parent) dialog.set_transient_for(*parent);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-error");
  icon->set_pixel_size(48);
  dialog.get_message_area()->prepend(*icon);
  // Any response ends the box, whatever its id. The handler may hold a reference to box because
  // box owns the dialog and so outlives it.
  dialog.signal_response().connect([&box](int) { box.loop->quit(); });

  // With nested boxes on one parent, the inner one finds it already insensitive and leaves it so;
  // only the box that disabled the parent enables it again.
  const bool was_sensitive = parent && parent->get_sensitive();
  if (parent) parent->set_sensitive(false);
  g_open_boxes.push_back(&box);
  dialog.present();
  // Blocks here while events go on. If an older box is answered first, its loop returns only after
  // the loops nested inside it have returned, so entries leave newest first.
  box.loop->run();
  g_open_boxes.erase(std::find(g_open_boxes.begin(), g_open_boxes.end(), &box));
  dialog.hide();
  if (parent && was_sensitive) parent->set_sensitive(true);
}

}  // namespace

void ShowErrorBox(Gtk::Window* parent, const std::string& title, const std::string& message) {
  const std::string text = ErrorBoxText(message);
  WriteFailureToStderr("error", text);
  RunBox(parent, title, text);
}

void ShowLastChanceReport(const std::string& text) {
  WriteFailureToStderr("Application Error", text);
  RunBox(nullptr, "Application Error", text);
}

// The flag is set before the loops are asked to quit, so a failure raised while they unwind opens
// no new box. Nothing here clears it again.
void CloseAllBoxes() {
  g_closing = true;
  for (OpenBox* box : g_open_boxes) box->loop->quit();
}

// Leaves g_closing alone, so later failures still get a box. Quitting only marks a loop; entries
// are erased later, in RunBox, which keeps this iteration valid.
void DismissOpenBoxes() {
  for (OpenBox* box : g_open_boxes) box->loop->quit();
}

std::vector<std::pair<std::string, std::string>> OpenBoxes() {
  std::vector<std::pair<std::string, std::string>> boxes;
  for (OpenBox* box : g_open_boxes) boxes.emplace_back(box->title, box->text);
  return boxes;
}

int OpenBoxCount() { return static_cast<int>(g_open_boxes.size()); }

}  // namespace corvent::app
