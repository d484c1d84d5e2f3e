// Renders every screen of the resources in every locale, with the widget states worth a look,
// to PNG files:
//
//   render-screens OUTDIR [--locale xxXX]
//
// OUTDIR/<locale>/<screen>.png is the screen as the program first shows it (with sample
// texts); OUTDIR/<locale>/<screen>-<state>.png the other looks (hover, pressed, focus,
// disabled, warnings, progress).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "setup/string_table.h"
#include "testing/render-screens/screen_samples.h"

int main(int argc, char** argv) {
  std::string out, only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--locale") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strncmp(argv[i], "--locale=", 9) == 0) {
      only = argv[i] + 9;
    } else if (out.empty() && argv[i][0] != '-') {
      out = argv[i];
    } else {
      out.clear();
      break;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: render-screens OUTDIR [--locale xxXX]\n");
    return 2;
  }
  render_screens::InstallProgramHooks();
  std::vector<std::string> locales = Wickstart::GetStringTable().LocaleNames();
  if (!only.empty()) {
    if (!Wickstart::GetStringTable().FindLocale(only) || Wickstart::GetStringTable().FindLocale(only)->name != only) {
      std::fprintf(stderr, "render-screens: no locale %s\n", only.c_str());
      return 2;
    }
    locales = {only};
  }
  mkdir(out.c_str(), 0755);
  int written = 0, failed = 0;
  for (const std::string& locale : locales) {
    render_screens::SelectLocale(locale);
    const std::string dir = out + "/" + locale;
    mkdir(dir.c_str(), 0755);
    for (const std::string& name : render_screens::ScreenNames()) {
      for (const render_screens::Variant& variant : render_screens::Variants(name)) {
        auto screen = render_screens::LoadSampleScreen(name);
        variant.apply(*screen);
        auto frame = render_screens::Render(*screen);
        const std::string path = dir + "/" + name + (variant.suffix.empty() ? "" : "-" + variant.suffix) + ".png";
        if (frame->ok() && frame->SavePng(path)) {
          ++written;
        } else {
          std::fprintf(stderr, "render-screens: cannot write %s\n", path.c_str());
          ++failed;
        }
      }
    }
  }
  std::printf("%d images written to %s\n", written, out.c_str());
  return failed == 0 ? 0 : 1;
}
