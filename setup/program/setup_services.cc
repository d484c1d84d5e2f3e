/*
 * Adapts the setup core's string table, error catalogues, settings and analytics to the interfaces
 * the window's controller calls. The text class holds no state of its own: constructing one loads
 * the shared tables, which has to come before the lookups, and the methods forward to them. The
 * analytics class goes through the manager for install reports, errors and the session's end,
 * while page views use an event builder and the run-on-startup report a telemetry message.
 */
#include "setup/program/setup_services.h"

#include "analytics/events/analytics.h"
#include "analytics/events/event_builder.h"
#include "analytics/protocol/telemetry_client_run_on_startup.pb.h"
#include "setup/bootstrap/analytics_peer.h"
#include "setup/error_catalogue.h"
#include "setup/service_settings.h"
#include "setup/settings.h"
#include "setup/string_table.h"

namespace Wickstart {

std::vector<ui::LanguageEntry> ProgramLanguages() {
  std::vector<ui::LanguageEntry> languages;
  for (const std::string& locale : GetStringTable().LocaleNames()) {
    // The locale name stands in for both names until a record is found, so a locale without one is
    // still listed under its own name.
    ui::LanguageEntry entry{locale, locale, locale, GetLocaleFallbackFont(locale)};
    if (const StringTableLocale* record = FindStringTableLocale(locale)) {
      entry.display_name = record->native_name;
      entry.accessible_name = record->english_name;
    }
    languages.push_back(entry);
  }
  return languages;
}

SetupTextServices::SetupTextServices(const std::string& locale) {
  // The static's initializer runs once even when several threads construct at the same time; the
  // others wait until the tables are loaded.
  static const bool loaded = [] {
    LoadStringTable();
    InitErrorCatalogues();
    return true;
  }();
  (void)loaded;
  if (!locale.empty()) SelectLocale(locale);
}

// The namespace is spelled out because the bare name would find this member and call itself
// without end.
std::string SetupTextServices::TranslateText(const std::string& text) { return Wickstart::TranslateText(text); }

std::string SetupTextServices::LookupString(const std::string& key) { return Wickstart::LookupString(key); }

std::string SetupTextServices::FormatString(const std::string& key, const std::vector<TextArgument>& arguments) {
  std::vector<FormatArgument> args(arguments.begin(), arguments.end());
  return GetStringTable().Format(key, args);
}

std::string SetupTextServices::FormatByteSize(uint64_t bytes) { return Wickstart::FormatByteSize(bytes); }

std::string SetupTextServices::CurrentLocale() { return GetStringTable().CurrentLocaleName(); }

// Both sides switch together; with only one switched, error messages and screen texts could be in
// different languages.
void SetupTextServices::SelectLocale(const std::string& locale) {
  SelectStringTableLocale(locale);
  SetErrorCatalogueLocale(locale);
}

std::string SetupTextServices::LocaleFallbackFont(const std::string& locale) { return GetLocaleFallbackFont(locale); }

std::vector<ui::LanguageEntry> SetupTextServices::Languages() { return ProgramLanguages(); }

bool SetupTextServices::IsPyrelleTool() { return Settings::Instance().Get().is_tool; }

std::string SetupTextServices::RedirectServiceUrl() { return GetServiceSettings().redirect_service_url; }

void SetupAnalyticsSink::SendInstallReport(const std::string& step, const std::string& page, int32_t retail_agent_build,
                                           int32_t beta_agent_build) {
  // Asked for on each call rather than kept, so reports get through as soon as a manager exists.
  if (tza::analytics::Analytics* front = tza::analytics::Analytics::Instance()) {
    front->SendInstallReport(step, page, retail_agent_build, beta_agent_build);
  }
}

void SetupAnalyticsSink::ReportErrorString(int32_t type, const std::string& text, const std::string& additional_info) {
  if (tza::analytics::Analytics* front = tza::analytics::Analytics::Instance()) {
    front->ReportErrorString(type, text, additional_info);
  }
}

void SetupAnalyticsSink::StopSession() {
  if (tza::analytics::Analytics* front = tza::analytics::Analytics::Instance()) front->StopSession();
}

void SetupAnalyticsSink::SendPageView(const std::string& page) {
  using namespace tza::analytics;
  EventBuilder()
      .AddSinkByType("GA")
      .SetEventType("pageview")
      .SetString({"pageview", page})
      .SetHeader(Analytics::SnapshotSessionInfo())
      .SetInt64(KeyInt64Pair::MakeTimestamp())
      .SetCustomVariables(CustomVariables());
}

void SetupAnalyticsSink::SendRunOnStartup(bool checked_value, bool default_checked_value) {
  Halvorn::Telemetry::App::Wickstart::ClientRunOnStartup message;
  message.set_checked_value(checked_value);
  message.set_default_checked_value(default_checked_value);
  // Taken from the same session snapshot that a page view carries as its header.
  message.set_client_id(tza::analytics::Analytics::SnapshotSessionInfo().client_id);
  SendTelemetryMessage("", message);
}

}  // namespace Wickstart
