#pragma once

// What the window's controller reads of the setup core: the texts (string table, resource map,
// error catalogues), the languages of the language screen, the embedded settings, the redirect
// service's address; and where its analytics reports go.

#include <memory>
#include <string>
#include <vector>

#include "ui/controller/controller_links.h"

namespace Wickstart {

// The languages of the string table in its order: the locale, its native name shown, its
// English name for screen readers, and its face.
std::vector<ui::LanguageEntry> ProgramLanguages();

class SetupTextServices : public SetupServices {
 public:
  // Loads the string table and the error catalogues (once per process) and selects the locale
  // (empty: keeps the string table's).
  explicit SetupTextServices(const std::string& locale = std::string());

  std::string TranslateText(const std::string& text) override;
  std::string LookupString(const std::string& key) override;
  std::string FormatString(const std::string& key, const std::vector<TextArgument>& arguments) override;
  std::string FormatByteSize(uint64_t bytes) override;
  std::string CurrentLocale() override;
  void SelectLocale(const std::string& locale) override;
  std::string LocaleFallbackFont(const std::string& locale) override;
  std::vector<ui::LanguageEntry> Languages() override;
  bool IsPyrelleTool() override;
  std::string RedirectServiceUrl() override;
};

// The controller's reports through the run's analytics (nothing while no analytics manager
// exists, or while analytics is switched off).
class SetupAnalyticsSink : public AnalyticsSink {
 public:
  void SendInstallReport(const std::string& step, const std::string& page, int32_t retail_agent_build,
                         int32_t beta_agent_build) override;
  void ReportErrorString(int32_t type, const std::string& text, const std::string& additional_info) override;
  void StopSession() override;
  void SendPageView(const std::string& page) override;
  void SendRunOnStartup(bool checked_value, bool default_checked_value) override;
};

}  // namespace Wickstart
