#include "app/support/diagnostics/redact.h"

#include <gtest/gtest.h>

namespace quillery::diagnostics {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(RedactLogLine, Table) {
  const Case cases[] = {
      {"GET /3/search?api_key=abc123&page=2 done",
       "GET <root>/<redacted>"},  // the path pass is greedy once the key is gone
      {"url=https://api.test/3/x?api_key=abc123&page=2", "url=https://api.test/3/x?api_key=<redacted>&page=2"},
      {"https://omdb.test/?apikey=SECRET&t=x", "https://omdb.test/?apikey=<redacted>&t=x"},
      {"https://api.test/?API_KEY=SECRET)", "https://api.test/?API_KEY=<redacted>)"},
      {"proxy http://bob:hunter2@proxy.test:8080 failed", "proxy http://<redacted>@proxy.test:8080 failed"},
      // "'" stays unencoded in a serialised user name or password.
      {"proxy http://o'neil:it's@proxy.test:8080 failed", "proxy http://<redacted>@proxy.test:8080 failed"},
      {"proxy 'http://bob:pw@proxy.test' failed", "proxy 'http://<redacted>@proxy.test' failed"},
      // A raw "@" typed in a password: the host starts after the last one.
      {"proxy http://bob:p@ss@proxy.test failed", "proxy http://<redacted>@proxy.test failed"},
      // A key value right before a credentialed URL.
      {"q?apikey=SECREThttps://bob:pa&ss@proxy.test x", "q?apikey=<redacted>@proxy.test x"},
      {"q?api_key=K&next=https://bob:pw@h.test/", "q?api_key=<redacted>&next=https://<redacted>@h.test/"},
      {"copy \\\\server\\share\\a.mkv done", "copy <unc>/<redacted>"},
      {"open c:/Media/a.mkv", "open <drive:C>/<redacted>"},
      {"D:\\x", "<drive:D>/<redacted>"},
      {"scanning /Volumes/Media/Movies/a.mkv", "scanning /Volumes/Media/<redacted>"},
      {"/Users/me/a.mkv", "<root>/<redacted>"},
      {"path=/tmp/x", "path=<root>/<redacted>"},
      {"read \"/tmp/a b.nfo\" failed", "read \"<root>/<redacted>\" failed"},
      {"moved /a/b to /c/d", "moved <root>/<redacted>"},
      {"relative movies/a.mkv and 3/4 stay", "relative movies/a.mkv and 3/4 stay"},
      {"fetch https://img.test/t/p/w500/x.jpg", "fetch https://img.test/t/p/w500/x.jpg"},
      {"ab:/x is no drive", "ab:<root>/<redacted>"},  // but a path after a colon
      {"first\n/second/line", "first\n<root>/<redacted>"},  // a line break counts as white space
      {"xy z and éc:/z", "xy z and éc:<root>/<redacted>"},  // a letter before the drive letter: no boundary
      {"line\n /second/x", "line\n <root>/<redacted>"},
      {"nothing to mask", "nothing to mask"},
      // A key name inside a userinfo, its value running past the "@".
      {"G5://api_key=K@EY tail", "G5://<redacted> tail"},
      {"x https://u:p@api_key=K&z=1", "x https://<redacted>@api_key=<redacted>&z=1"},
      // Quotes and backticks typed raw in a proxy password.
      {"proxy http://bob:pa\"ss@proxy.test failed", "proxy http://<redacted>@proxy.test failed"},
      {"proxy http://bob:pa`ss@proxy.test failed", "proxy http://<redacted>@proxy.test failed"},
      {"proxy \"http://bob:p\"w@proxy.test\" failed", "proxy \"http://<redacted>@proxy.test\" failed"},
      // Paths right after a colon; a URL's authority is none.
      {"undo local-applied:/home/me/a.mkv", "undo local-applied:<root>/<redacted>"},
      {"open file:///home/me/a.mkv", "open file://<root>/<redacted>"},
      {"open file:///Volumes/Disk/a.mkv", "open file:///Volumes/Disk/<redacted>"},
      {"open FILE://nas/share/a.mkv", "open FILE:<unc>/<redacted>"},
      {"GET https://h.test/x/y failed, wrote /home/me/a", "GET https://h.test/x/y failed, wrote <root>/<redacted>"},
      {"bad \xff byte /Users/caf\xe9/a.mkv", "bad \xEF\xBF\xBD byte <root>/<redacted>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_log_line(c.in), c.out) << "input: " << c.in;
  }
}

TEST(RedactToVolume, Table) {
  const Case cases[] = {
      {"C:", "<relative>"},          {"c:\\x", "<drive:C>"},
      {"\\\\", "<unc>"},             {"/Volumes", "<root>"},
      {"/Volumes/", "/Volumes/"},    {"/Volumes/Media", "/Volumes/Media"},
      {"/Volumes/Media/a/b", "/Volumes/Media"},
      {"/", "<root>"},               {"", "<relative>"},
      {"movies/a", "<relative>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_to_volume(c.in), c.out) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace quillery::diagnostics
