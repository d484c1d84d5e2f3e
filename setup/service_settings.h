#pragma once

// Where the services this build talks to are, whom it trusts, and how long it waits: the
// resource "SERVICES.JSON". Every host defaults to a name that cannot resolve, so nothing
// leaves the machine unless a build names real services.
//
// Tests point them at loopback: with TESSALINE_SANDBOX set, the JSON file named by
// CORVALE_SERVICES overrides any member it holds (outside the sandbox it is ignored, so a
// stray environment cannot redirect downloads or replace the trust store).

#include <string>

namespace Wickstart {

struct ServiceSettings {
  // The patch service: "http://" + region + "." + domain + ":" + port (1119; tests use free
  // ports on loopback).
  std::string patch_service_domain = "patch.tessaline.invalid";
  long patch_service_port = 1119;
  // Base URL of the redirect service that answers the region lookup ("/geoip").
  std::string redirect_service_url = "http://redirect.tessaline.invalid";
  // The platform's web domain (the document host of web-analytics hits).
  std::string web_domain = "www.tessaline.invalid";
  // Collector base URLs.
  std::string business_intelligence_url = "http://bi.analytics.invalid:3724";
  std::string web_analytics_url = "http://mp.analytics.invalid";
  std::string telemetry_url = "https://telemetry.analytics.invalid";
  // PEM bundle for HTTPS collectors; empty: the system's.
  std::string collector_trust_store_file;
  // PEM bundle of the roots that code signatures must chain to; empty: no signature is trusted.
  std::string code_signature_trust_store_file;
  // The organisation (O=) the signer certificate of a program to be started must name.
  std::string expected_signer_organization = "Halvorn";
  // Network waits, in milliseconds, where a peer might otherwise hold the program for ever.
  long connect_timeout_ms = 10000;
  long transfer_timeout_ms = 30000;
  long shutdown_budget_ms = 5000;
  // The whole region lookup at the redirect service; after it the default region is used.
  long region_lookup_timeout_ms = 3000;
  // The pace of the agent client's polls of running jobs, in percent of their intervals (tests
  // and the demo shorten it).
  long agent_poll_percent = 100;
  // How long a started agent is given to answer its first handshake.
  long agent_launch_wait_ms = 30001;
};

// The settings: the built-in resource, then the test override. Read once; safe from any thread.
ServiceSettings GetServiceSettings();

// Reads a settings document over `base`: members present with the right kind replace the
// field, others are logged and ignored. False when the text is no JSON object.
bool ReadServiceSettings(const std::string& text, ServiceSettings& base);

// Reads the settings afresh: the resource, then the override (what GetServiceSettings keeps).
ServiceSettings LoadServiceSettings();

// Replaces the process-wide settings (tests).
void SetServiceSettings(const ServiceSettings& settings);

// Hands the code-signature trust settings (trust store, expected signer organisation) to the
// process library, which checks every program before it is started. Called at start-up.
void ApplyTrustSettings(const ServiceSettings& settings);

// Hands the collectors' addresses, their trust store and the network waits to the analytics
// library. Called at start-up, before the analytics manager is made.
void ApplyAnalyticsSettings(const ServiceSettings& settings);

// Hands the network waits (connect, whole exchange, the goodbye's budget) and the poll pace to
// the agent client. Called at start-up.
void ApplyAgentSettings(const ServiceSettings& settings);

}  // namespace Wickstart
