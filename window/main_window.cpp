/*
 * Builds the kiosk's window, wires its components to the controller, and takes them apart again in
 * a fixed order. Buttons, timers and channels call handlers that forward to kiosk_, which acts
 * back on the window through view methods such as AddLogLine and Navigate. HTTP requests go
 * another way: their handler gets only the queue's poster and the controller, never the window.
 * The controller is started once every component exists, and stopped before the first is
 * destroyed. Several methods test a component's pointer before use, because components come and go
 * one at a time.
 */
#include "window/main_window.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <new>

#include "command_server/http_server.h"
#include "command_server/limits.h"
#include "command_server/peer_gate.h"
#include "common/failure.h"
#include "dispenser/frames.h"
#include "dispenser/serial_channel.h"
#include "dispenser/tcp_channel.h"
#include "settings/ini_file_storage.h"
#include "window/activity_log_lines.h"
#include "window/activity_log_view.h"
#include "window/failure_report.h"
#include "window/layout.h"
#include "window/panel.h"
#include "window/web_browser.h"

namespace corvent::app {
namespace {

// Zeroing the buttons' minimum size and padding lets the panel give them the design's exact size.
constexpr const char* kStyle = R"css(
window.corvent { background-color: #f0f0f0; }
window.corvent * { font-family: "MS Sans Serif", Sans; font-size: 8pt; }
window.corvent button { min-height: 0; min-width: 0; padding: 0; margin: 0; }
window.corvent .panel { background-color: #f0f0f0; }
)css";

double ScreenFontDpi() {
  auto settings = Gtk::Settings::get_default();
  if (!settings) return layout::kDesignDpi;
  const int xft_dpi = settings->property_gtk_xft_dpi().get_value();  // 1024ths of a dpi
  // 98304 in the setting means 96 dpi. GTK uses -1 for its default, so values not above zero fall
  // back to the design's resolution.
  return xft_dpi > 0 ? xft_dpi / 1024.0 : layout::kDesignDpi;
}

}  // namespace

// Sharing a group makes the two buttons exclusive: activating one clears the other.
RadioGroup::RadioGroup(const std::string& first, const std::string& second, int item_index) {
  set_name("rgKind");
  items_[0].set_label(DisplayText(first));
  items_[1].set_label(DisplayText(second));
  items_[1].set_group(items_[0]);
  append(items_[0]);
  append(items_[1]);
  SetItemIndex(item_index);
}

// Returns -1 when neither button is active.
int RadioGroup::ItemIndex() const {
  for (int i = 0; i < 2; ++i)
    if (items_[i].get_active()) return i;
  return -1;
}

// An index other than 0 or 1 clears both buttons, after which ItemIndex returns -1.
void RadioGroup::SetItemIndex(int index) {
  for (int i = 0; i < 2; ++i) items_[i].set_active(i == index);
}

// title_ is set before anything else because ShowFailure uses it as the box title, and a serial
// port failure calls that while construction is still under way.
TfrmCorvent::TfrmCorvent(const WindowDescription& description)
    : title_(ProgramTitle(ProgramFileName())) {
  try {
    // The window's own settings.
    set_title("Corvent");
    set_decorated(false);
    add_css_class("corvent");
    // Computed before the panel, which is given the factor. At 120 dpi it is 1.25, and the
    // design's 1150 by 515 becomes 1438 by 644.
    scale_ = layout::ScaleFactor(ScreenFontDpi());
    set_default_size(layout::Scaled(layout::kNormalClientWidth, scale_),
                     layout::Scaled(layout::kNormalClientHeight, scale_));
    auto css = Gtk::CssProvider::create();
    css->load_from_data(kStyle);
    Gtk::StyleContext::add_provider_for_display(get_display(), css,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Created ahead of the HTTP server, which is given the queue's poster and its backlog
    // function.
    queue_ = std::make_unique<MainThreadQueue>(
        [this](std::exception_ptr failure) { ShowFailure(failure); });

    // Components, each given its stored settings, in the design's order.
    WebBrowser1 = std::make_unique<WebBrowser>(
        kiosk::PagePolicy(DisplayText(description.home_url), description.page_origins,
                          description.dispense_origins),
        description.web_memory_limit_mib, description.web_memory_poll);
    Panel1 = std::make_unique<Panel>(scale_);
    ListBox1 = std::make_unique<ActivityLogView>();
    ListBox1->set_name("ListBox1");
    Button1 = std::make_unique<Gtk::Button>("Button1");
    Button1->set_visible(false);
    Button1->signal_clicked().connect(sigc::mem_fun(*this, &TfrmCorvent::Button1Click));
    Button2 = std::make_unique<Gtk::Button>("HOME");
    Button2->set_name("Button2");
    Button2->signal_clicked().connect(sigc::mem_fun(*this, &TfrmCorvent::Button2Click));
    rgKind = std::make_unique<RadioGroup>("com3", description.device_address,
                                          description.rg_kind_item_index);
    rgKind->set_visible(false);
    edURL = std::make_unique<Gtk::Entry>();
    edURL->set_text(DisplayText(description.home_url));
    edURL->set_visible(false);
    // The view recovers by the same path as a press of HOME.
    WebBrowser1->SetGoHome([this] {
      // The test matters during destruction, where Button2 goes before the browser that holds this
      // callback.
      if (Button2) Click(*Button2);
    });

    ApdComPort1 = std::make_unique<dispenser::SerialChannel>(description.serial_device);
    ApdComPort1->SetOnTriggerAvail(std::bind_front(&TfrmCorvent::ApdComPort1TriggerAvail, this));
    Timer1 = std::make_unique<Timer>(description.timer1_interval_ms,
                                     std::bind_front(&TfrmCorvent::Timer1Timer, this));
    ApdComPortx = std::make_unique<dispenser::TcpChannel>(description.device_address,
                                                          description.device_port);
    ApdComPortx->SetOnTriggerAvail(std::bind_front(&TfrmCorvent::ApdComPortxTriggerAvail, this));
    // The controller takes raw pointers to both channels, so they must exist by now. The handlers
    // wired above do nothing while kiosk_ is still empty.
    kiosk_ = std::make_unique<kiosk::KioskController>(*this, ApdComPort1.get(), ApdComPortx.get(),
                                                      DisplayText(description.home_url));
    // The request handler binds the poster and the controller's pointer at this point, so both
    // must already exist. The window's own pointer is kept out of it because the handler runs on
    // connection threads.
    IdHTTPServer1 = std::make_unique<command_server::HttpServer>(
        description.http_port,
        std::bind_front(&TfrmCorvent::IdHTTPServer1CommandGet, queue_->poster(), kiosk_.get()),
        [backlog = queue_->backlog()] {
          // True as soon as either limit is reached, so a few large requests count as much as many
          // small ones.
          const MainThreadQueue::Waiting waiting = backlog();
          return waiting.tasks >= command_server::kMaxRequestsAwaitingMainThread ||
                 waiting.bytes >= command_server::kMaxLogBytesAwaitingMainThread;
        });
    // A room card is only for the kiosk's own page and the peers the site names.
    IdHTTPServer1->SetPeerCheck(
        [gate = std::make_shared<command_server::PeerGate>(description.allow_from)](
            int socket, const sockaddr& peer, socklen_t length) {
          return gate->Admits(socket, peer, length);
        });
    JvAppEvents1 = std::make_unique<AppEvents>();
    JvFormStorage1 = std::make_unique<FormStorage>();
    JvAppIniFileStorage1 = std::make_unique<settings::IniFileStorage>(description.settings_path);
    Timer2 = std::make_unique<Timer>(description.timer2_interval_ms,
                                     std::bind_front(&TfrmCorvent::Timer2Timer, this));

    // Layout: the browser fills what the bottom panel leaves.
    client_ = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL);
    WebBrowser1->widget().set_vexpand(true);
    WebBrowser1->widget().set_hexpand(true);
    client_->append(WebBrowser1->widget());
    // Right-aligned children stack in the order they are added: the log takes the right edge, and
    // rgKind would stand to its left if it were shown.
    Panel1->AddRightAligned(*ListBox1, layout::kLogWidth);
    Panel1->AddAt(*Button1, layout::kButton1Left, layout::kButton1Top, layout::kHomeWidth,
                  layout::kHomeHeight);
    Panel1->AddAt(*Button2, layout::kHomeLeft, layout::kHomeTop, layout::kHomeWidth,
                  layout::kHomeHeight);
    Panel1->AddRightAligned(*rgKind, layout::kRgKindWidth);
    Panel1->AddAt(*edURL, layout::kEdUrlLeft, layout::kEdUrlTop, layout::kEdUrlWidth,
                  layout::kEdUrlHeight);
    client_->append(*Panel1);
    set_child(*client_);

    // Components finish loading, in the design's order.
    try {
      // Only a Failure is tolerated here; other exceptions reach the outer handler and end
      // construction. The error box holds up start-up until it is closed, so the server is
      // activated only after that.
      ApdComPort1->SetOpen(true);
    } catch (const Failure&) {
      // Start-up goes on with the channel closed.
      ShowFailure(std::current_exception());
    }
    IdHTTPServer1->Activate();
    JvAppIniFileStorage1->Load();
  } catch (...) {
    // A constructor that throws never gets its destructor run. Left to themselves, the members
    // would go in reverse order of declaration, with the controller destroyed before the server
    // whose handler points to it.
    DestroyComponents();
    throw;
  }
  // Starts the controller, now that all the components it may reach are built and loaded.
  FormCreate();

  signal_close_request().connect(
      [this] {
        // Ending the run is the caller's; the window itself is never just hidden.
        if (on_close_request_) on_close_request_();
        // Returning true stops the default handler, which would destroy the window; the false
        // below connects this handler ahead of that one.
        return true;
      },
      false);
  // The controller decides which of the start-up events goes home; each goes the way of a
  // click of HOME.
  signal_map().connect([this] {
    if (kiosk_ && kiosk_->HomeWhenShown()) Click(*Button2);
  });
  property_is_active().signal_changed().connect([this] {
    // The property also changes when the window loses focus, so is_active is tested first and the
    // controller is asked only on activation.
    if (is_active() && kiosk_ &&
        kiosk_->HomeWhenActivated(WebBrowser1 && WebBrowser1->State() == PageState::kLoading)) {
      FormActivate();
    }
  });
}

TfrmCorvent::~TfrmCorvent() { DestroyComponents(); }

// Serves both the destructor and a constructor that failed midway, so each step must cope with
// components that were never created. The controller is stopped first. The server goes before
// queue_ and kiosk_, which its handler uses, and the queue goes before the controller, so waiting
// tasks are discarded while it still exists.
void TfrmCorvent::DestroyComponents() {
  if (kiosk_) kiosk_->Stop();
  // Controls first, the last-created first, then the other components likewise.
  if (Panel1) {
    // The panel keeps raw pointers to its children, so each is taken out before it is destroyed;
    // otherwise the panel's destructor would unparent widgets that no longer exist.
    for (Gtk::Widget* control :
         {static_cast<Gtk::Widget*>(edURL.get()), static_cast<Gtk::Widget*>(rgKind.get()),
          static_cast<Gtk::Widget*>(Button2.get()), static_cast<Gtk::Widget*>(Button1.get()),
          static_cast<Gtk::Widget*>(ListBox1.get())}) {
      if (control) Panel1->Remove(*control);
    }
  }
  edURL.reset();
  rgKind.reset();
  Button2.reset();
  Button1.reset();
  ListBox1.reset();
  // The panel may exist without a parent when construction failed before it was appended, hence
  // the test.
  if (client_ && Panel1 && Panel1->get_parent()) client_->remove(*Panel1);
  Panel1.reset();
  WebBrowser1.reset();
  if (client_) {
    unset_child();
    client_.reset();
  }

  Timer2.reset();
  JvAppIniFileStorage1.reset();  // writes the settings file back
  JvFormStorage1.reset();
  JvAppEvents1.reset();
  if (IdHTTPServer1) {
    // Caught here so that the remaining components are still released; an exception leaving a
    // destructor would end the program. It goes to the journal alone, with no box opened during
    // shutdown.
    try {
      IdHTTPServer1->Deactivate();
    } catch (const std::exception& e) {
      WriteFailureToStderr("shutdown", e.what());
    }
    IdHTTPServer1.reset();
  }
  ApdComPortx.reset();
  Timer1.reset();
  ApdComPort1.reset();
  queue_.reset();  // discards tasks still queued
  kiosk_.reset();
}

// Only the message is shown; the class name is dropped. While a box is open this call does not
// return, and the window, being the box's parent, is insensitive.
void TfrmCorvent::ShowFailure(std::exception_ptr failure) {
  const FailureInfo info = DescribeFailure(failure);
  ShowErrorBox(this, title_, info.message);
}

void TfrmCorvent::AddLogLine(const std::string& text) {
  if (!ListBox1) return;
  try {
    ListBox1->AddLine(text);
  } catch (const std::bad_alloc&) {
    // Translated so that running out of memory is reported with a class name and a message of its
    // own.
    throw Failure("EOutOfResources", "Unable to insert a line");
  }
}

void TfrmCorvent::Navigate(const std::string& url) {
  if (WebBrowser1) WebBrowser1->Navigate(url);
}

// -1 stands both for no button chosen and for a group already destroyed.
int TfrmCorvent::ChannelChoice() const { return rgKind ? rgKind->ItemIndex() : -1; }

// Parts whose component is gone keep the snapshot's initial values, so this can be called at any
// stage of the window's life.
kiosk::StatusSnapshot TfrmCorvent::Snapshot() const {
  kiosk::StatusSnapshot s;
  if (kiosk_) {
    s.activity = kiosk_->activity();
    s.counters = kiosk_->metrics();
  }
  s.line_up = ApdComPort1 && ApdComPort1->WritesWork();
  if (WebBrowser1) {
    // Must follow the copy of the controller's metrics above, which replaces the counters as a
    // whole and would overwrite this one.
    s.counters.pages_refused = WebBrowser1->PagesRefused();
    s.home_page = WebBrowser1->State();
    s.home_out_of_service = WebBrowser1->OutOfService();
    s.web_process_ends = WebBrowser1->WebProcessEnds();
  }
  s.open_boxes = OpenBoxCount();
  return s;
}

void TfrmCorvent::Click(Gtk::Button& button) {
  // Emitting the signal itself ignores visibility and sensitivity, as the design requires.
  g_signal_emit_by_name(button.gobj(), "clicked");
}

// The handlers forward to the controller, the one guard of every event: it shows its own
// failures in the error box.
void TfrmCorvent::Button1Click() {
  if (kiosk_) kiosk_->RoomCard();
}

void TfrmCorvent::FormCreate() {
  if (kiosk_) kiosk_->Start();
}

void TfrmCorvent::ApdComPort1TriggerAvail(dispenser::DispenserChannel& cp, std::uint16_t count) {
  if (kiosk_) kiosk_->SerialData(cp, count);
}

void TfrmCorvent::Timer1Timer() {
  if (kiosk_) kiosk_->PollTick();
}

void TfrmCorvent::Button2Click() {
  if (kiosk_) kiosk_->GoHome();
}

void TfrmCorvent::ApdComPortxTriggerAvail(dispenser::DispenserChannel& cp, std::uint16_t count) {
  if (kiosk_) kiosk_->TcpData(cp, count);
}

// Static, so it has no window to touch. The controller's pointer is not tested: DestroyComponents
// deactivates and destroys the server before it destroys the controller.
void TfrmCorvent::IdHTTPServer1CommandGet(const MainThreadQueue::Poster& queue,
                                          kiosk::KioskController* kiosk,
                                          const command_server::RequestInfo& request,
                                          command_server::ResponseInfo& response) {
  kiosk->CommandGet(queue, request, response);
}

// Going through Click emits the button's signal, so the timer reaches GoHome by way of
// Button2Click, as a user's press does.
void TfrmCorvent::Timer2Timer() { Click(*Button2); }

void TfrmCorvent::FormActivate() { Click(*Button2); }

void TfrmCorvent::ShowKiosk() {
  // Cover the whole monitor even where nothing manages windows: size to the monitor, and ask
  // for full screen where a window manager or kiosk compositor is there to honour it.
  auto monitors = get_display()->get_monitors();
  if (monitors && monitors->get_n_items() > 0) {
    // Only the first monitor in the list is measured; with none listed, the scaled design size
    // from the constructor stays.
    auto monitor = std::dynamic_pointer_cast<Gdk::Monitor>(monitors->get_object(0));
    if (monitor) {
      Gdk::Rectangle geometry;
      monitor->get_geometry(geometry);
      set_default_size(geometry.get_width(), geometry.get_height());
    }
  }
  fullscreen();
  // Presenting maps the window, which fires the map handler connected in the constructor and so
  // may send the view home.
  present();
}

}  // namespace corvent::app
