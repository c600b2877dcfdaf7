// The command line: what each option changes in the window's description, and what is refused.
#include "launcher/command_line.h"

#include <gtest/gtest.h>

namespace corvent::app {
namespace {

using Action = CommandLine::Action;

WindowDescription Compiled() {
  WindowDescription d;
  d.home_url = "http://resv-server:9922/resv_statuses/check_resv";
  d.serial_device = "/dev/ttyS2";
  d.device_address = "192.0.2.201";
  d.http_port = 80;
  // No option sets this path; it is filled in so that the comparisons show it coming through the
  // parse unchanged.
  d.settings_path = "/opt/corvent/Corvent.ini";
  return d;
}

// Takes the options alone and puts the program's name in front, since the parser skips the first
// entry; without it the first option would be lost.
CommandLine Parse(std::vector<std::string> options) {
  options.insert(options.begin(), "corvent");
  return ParseCommandLine(options, Compiled());
}

// Compares field by field, with EXPECT, so that one run reports each field that differs. A field
// added to WindowDescription is checked by these tests only once it has a line here.
void ExpectSame(const WindowDescription& a, const WindowDescription& b) {
  EXPECT_EQ(a.home_url, b.home_url);
  EXPECT_EQ(a.serial_device, b.serial_device);
  EXPECT_EQ(a.device_address, b.device_address);
  EXPECT_EQ(a.device_port, b.device_port);
  EXPECT_EQ(a.http_port, b.http_port);
  EXPECT_EQ(a.allow_from, b.allow_from);
  EXPECT_EQ(a.page_origins, b.page_origins);
  EXPECT_EQ(a.dispense_origins, b.dispense_origins);
  EXPECT_EQ(a.settings_path, b.settings_path);
  EXPECT_EQ(a.timer1_interval_ms, b.timer1_interval_ms);
  EXPECT_EQ(a.timer2_interval_ms, b.timer2_interval_ms);
  EXPECT_EQ(a.rg_kind_item_index, b.rg_kind_item_index);
  EXPECT_EQ(a.metrics_file, b.metrics_file);
}

// Three ways of giving no option: the program's name alone, a list without even that, and a bare
// "--", which ends the options and leaves nothing after it.
TEST(CommandLine, NoOptionsRunsWithTheCompiledValues) {
  for (const auto& args : {std::vector<std::string>{"corvent"}, std::vector<std::string>{},
                           std::vector<std::string>{"corvent", "--"}}) {
    // Calls the parser directly, because Parse would put a name into the empty list.
    const CommandLine line = ParseCommandLine(args, Compiled());
    EXPECT_EQ(line.action, Action::kRun);
    ExpectSame(line.description, Compiled());
  }
}

// Each case pairs its options with the change they should make. That change is applied by hand to
// a fresh compiled description and the whole is compared, so a side effect on another field fails
// too.
TEST(CommandLine, EachOptionReplacesItsValueAndNothingElse) {
  const struct {
    std::vector<std::string> options;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*apply)(WindowDescription&);
  } cases[] = {
      {{"--home-url", "https://resv.example.lan:8443/resv_statuses/check_resv?k=1#top"},
       [](WindowDescription& d) {
         // Port, path, query and fragment all have to come through; the address is checked but not
         // rewritten.
         d.home_url = "https://resv.example.lan:8443/resv_statuses/check_resv?k=1#top";
       }},
      {{"--home-url=HTTP://198.51.100.5/"},
       [](WindowDescription& d) { d.home_url = "HTTP://198.51.100.5/"; }},
      // Taken byte for byte, as the browser is given it.
      {{"--home-url",
        "http://resv/ch\xE9"
        "ck in"},
       [](WindowDescription& d) {
         // The literal is split because a hex escape takes in as many hex digits as follow:
         // unsplit, the "c" after \xE9 would become part of the escape.
         d.home_url =
             "http://resv/ch\xE9"
             "ck in";
       }},
      {{"--serial-device", "/dev/ttyUSB0"},
       [](WindowDescription& d) { d.serial_device = "/dev/ttyUSB0"; }},
      {{"--device-address=dispenser.lan"},
       [](WindowDescription& d) { d.device_address = "dispenser.lan"; }},
      {{"--http-port", "8080"}, [](WindowDescription& d) { d.http_port = 8080; }},
      {{"--http-port=1"}, [](WindowDescription& d) { d.http_port = 1; }},
      {{"--http-port", "65535"}, [](WindowDescription& d) { d.http_port = 65535; }},
      {{"--http-port", "0000080"}, [](WindowDescription& d) { d.http_port = 80; }},
      // The last of a repeated option counts.
      {{"--http-port", "81", "--http-port", "82"}, [](WindowDescription& d) { d.http_port = 82; }},
      {{"--allow-from", "192.0.2.10,2001:db8::/32"},
       [](WindowDescription& d) {
         // The expected ranges come from the same parser the command line uses, so this case
         // checks that the result reaches the right field, not how addresses are read.
         d.allow_from = command_server::ParseAllowList("192.0.2.10,2001:db8::/32").ranges;
       }},
      {{"--allow-pages", "HTTPS://Resv2.example.lan:443/,http://[::1]:9922"},
       [](WindowDescription& d) {
         // Origins are stored in a normal form, unlike the home address: scheme and host in lower
         // case, without the closing slash and without port 443, the default for https. Port 9922
         // is not a default and stays.
         d.page_origins = {"https://resv2.example.lan", "http://[::1]:9922"};
       }},
      {{"--allow-dispense=http://resv2.example.lan:9922"},
       [](WindowDescription& d) { d.dispense_origins = {"http://resv2.example.lan:9922"}; }},
      {{"--metrics-file", "/run/corvent-metrics/corvent.prom"},
       [](WindowDescription& d) { d.metrics_file = "/run/corvent-metrics/corvent.prom"; }},
      {{"--home-url", "http://a/", "--serial-device", "/dev/ttyS0", "--device-address",
        "203.0.113.3", "--http-port", "8000"},
       [](WindowDescription& d) {
         // Four options at once, to show that they do not disturb one another.
         d.home_url = "http://a/";
         d.serial_device = "/dev/ttyS0";
         d.device_address = "203.0.113.3";
         d.http_port = 8000;
       }},
  };
  for (const auto& c : cases) {
    // Names the case by its first option only; cases that start with the same option are told
    // apart by the values in the failure.
    SCOPED_TRACE(c.options.front());
    const CommandLine line = Parse(c.options);
    // A refused line has no description worth comparing, so the test stops here and prints the
    // refusal.
    ASSERT_EQ(line.action, Action::kRun) << line.text;
    WindowDescription expected = Compiled();
    c.apply(expected);
    ExpectSame(line.description, expected);
  }
}

// The cases sit on the edges of each rule: ports 0 and 65536 lie just outside the range, and
// "/run/corvent-metrics/.prom" has the suffix but no name. In "--http-port -1" GLib takes "-1" as
// the option's value, so the port is refused rather than an unknown option.
TEST(CommandLine, RefusesBadValuesWithOneLineNamingOptionValueAndFault) {
  const struct {
    std::vector<std::string> options;
    // The complete text, not a part of it. Some wording comes from elsewhere, from GLib for a
    // missing argument and from the list parsers for addresses and origins, so a change there
    // shows up here.
    const char* line;
  } cases[] = {
      {{"--bogus"}, "\"--bogus\": unknown option"},
      {{"--bogus=1", "--http-port", "8080"}, "\"--bogus=1\": unknown option"},
      {{"-x"}, "\"-x\": unknown option"},
      {{"kiosk"}, "\"kiosk\": unexpected argument; the program takes options only"},
      {{"--", "--http-port"},
       "\"--http-port\": unexpected argument; the program takes options only"},
      {{"--http-port", "81", "--", "8080"},
       "\"8080\": unexpected argument; the program takes options only"},
      {{"--http-port"}, "Missing argument for --http-port"},
      {{"--metrics-file", "corvent.prom"},
       "--metrics-file \"corvent.prom\": not an absolute path of a .prom file (such as "
       "/run/corvent-metrics/corvent.prom)"},
      {{"--metrics-file", "/run/corvent-metrics/corvent.txt"},
       "--metrics-file \"/run/corvent-metrics/corvent.txt\": not an absolute path of a .prom file "
       "(such as /run/corvent-metrics/corvent.prom)"},
      {{"--metrics-file", "/run/corvent-metrics/.prom"},
       "--metrics-file \"/run/corvent-metrics/.prom\": not an absolute path of a .prom file (such "
       "as /run/corvent-metrics/corvent.prom)"},
      {{"--metrics-file="},
       "--metrics-file \"\": not an absolute path of a .prom file (such as "
       "/run/corvent-metrics/corvent.prom)"},
      {{"--http-port", "0"}, "--http-port \"0\": not a port number from 1 to 65535"},
      {{"--http-port", "99999"}, "--http-port \"99999\": not a port number from 1 to 65535"},
      {{"--http-port", "65536"}, "--http-port \"65536\": not a port number from 1 to 65535"},
      {{"--http-port", "8o"}, "--http-port \"8o\": not a port number from 1 to 65535"},
      {{"--http-port="}, "--http-port \"\": not a port number from 1 to 65535"},
      {{"--http-port", "-1"}, "--http-port \"-1\": not a port number from 1 to 65535"},
      {{"--http-port", " 80"}, "--http-port \" 80\": not a port number from 1 to 65535"},
      {{"--http-port", "99999999999999999999"},
       "--http-port \"99999999999999999999\": not a port number from 1 to 65535"},
      {{"--home-url", ""}, "--home-url \"\": empty; the kiosk needs an http or https address"},
      {{"--home-url", "ftp://resv/"}, "--home-url \"ftp://resv/\": not an http or https address"},
      {{"--home-url", "file:///etc/passwd"},
       "--home-url \"file:///etc/passwd\": not an http or https address"},
      {{"--home-url", "resv-server:9922/x"},
       "--home-url \"resv-server:9922/x\": not an http or https address"},
      {{"--home-url", "/resv_statuses/check_resv"},
       "--home-url \"/resv_statuses/check_resv\": not an http or https address"},
      {{"--home-url", "http://"},
       "--home-url \"http://\": not an address with a host and a valid port"},
      {{"--home-url", "http:/resv"},
       "--home-url \"http:/resv\": not an address with a host and a valid port"},
      {{"--home-url", "http://resv:99999/"},
       "--home-url \"http://resv:99999/\": not an address with a host and a valid port"},
      {{"--home-url", "gopher://a\nb\"\\"},
       "--home-url \"gopher://a\\x0ab\\\"\\\\\": not an http or https address"},
      {{"--serial-device", "ttyS2"},
       "--serial-device \"ttyS2\": not an absolute path (such as /dev/ttyS2)"},
      {{"--serial-device", "./ttyS2"},
       "--serial-device \"./ttyS2\": not an absolute path (such as /dev/ttyS2)"},
      {{"--serial-device="}, "--serial-device \"\": not an absolute path (such as /dev/ttyS2)"},
      {{"--device-address", ""}, "--device-address \"\": empty"},
      {{"--allow-from", ""},
       "--allow-from \"\": empty; give addresses such as 192.0.2.10 or 192.0.2.0/24, joined by "
       "commas"},
      {{"--allow-from", "resv-server"},
       "--allow-from \"resv-server\": \"resv-server\" is not an IPv4 or IPv6 address"},
      {{"--allow-pages", "https://resv2.example.lan/check_in"},
       "--allow-pages \"https://resv2.example.lan/check_in\": "
       "\"https://resv2.example.lan/check_in\" "
       "is not an http or https origin (such as http://resv2.example.lan:9922)"},
      {{"--allow-dispense", "http://a.example,file:///x"},
       "--allow-dispense \"http://a.example,file:///x\": \"file:///x\" is not an http or https "
       "origin (such as http://resv2.example.lan:9922)"},
      // The first bad value is named; nothing is applied.
      {{"--http-port", "8080", "--serial-device", "tty"},
       "--serial-device \"tty\": not an absolute path (such as /dev/ttyS2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CommandLine line = Parse(c.options);
    EXPECT_EQ(line.action, Action::kRefuse);
    EXPECT_EQ(line.text, c.line);
    // The caller adds the line end itself, so the text must not hold one even when the value does:
    // the line feed in the gopher address has to appear as \x0a.
    EXPECT_EQ(line.text.find('\n'), std::string::npos);
  }
}

// Searches for fragments instead of comparing the whole text, because GLib decides the layout of
// the help.
TEST(CommandLine, HelpNamesEveryOptionWithItsCompiledDefault) {
  // Both spellings must work, as GLib's own help option is switched off and the program defines
  // its own.
  for (const char* option : {"--help", "-h"}) {
    // Help is shown whatever the other options hold.
    const CommandLine line = Parse({"--http-port", "0", option});
    // After a refusal the text would hold no help, and each search below would fail for the same
    // reason, so the test ends here.
    ASSERT_EQ(line.action, Action::kShowHelp) << option;
    // The part after the equals sign is the argument description given with the option; the two
    // flags at the front have none.
    for (const char* expected :
         {"--help", "--version", "--home-url=URL", "--serial-device=PATH",
          "--device-address=ADDRESS", "--http-port=N", "--allow-from=ADDRESSES",
          "--allow-pages=ORIGINS", "--allow-dispense=ORIGINS", "--metrics-file=PATH",
          "(default: http://resv-server:9922/resv_statuses/check_resv)", "(default: /dev/ttyS2)",
          "(default: 192.0.2.201)", "(default: 80)", "/etc/default/corvent"}) {
      EXPECT_NE(line.text.find(expected), std::string::npos) << expected << " in\n" << line.text;
    }
  }
  // A second description with another port shows that the printed default follows the one passed
  // in and is not a fixed text.
  WindowDescription other = Compiled();
  other.http_port = 8081;
  // Goes past Parse, which would supply the usual compiled values instead of these.
  const CommandLine line = ParseCommandLine({"corvent", "--help"}, other);
  EXPECT_NE(line.text.find("(default: 8081)"), std::string::npos) << line.text;
}

TEST(CommandLine, VersionIsTheNameAndTheVersion) {
  const CommandLine line = Parse({"--version"});
  EXPECT_EQ(line.action, Action::kShowVersion);
  // The test has to be built with the same CORVENT_VERSION as the parser, a string literal in
  // both. The line end belongs to the text because main writes it out as it stands.
  EXPECT_EQ(line.text, "corvent " CORVENT_VERSION "\n");
}

}  // namespace
}  // namespace corvent::app
